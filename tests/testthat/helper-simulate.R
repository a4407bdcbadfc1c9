# Simulated causal data with known effects, for the tests of the R interface
# and the statistical checks.

# Adjacency matrix of a path through the levels, in their order.
path_graph <- function(lev) {
  k <- length(lev)
  a <- matrix(0, k, k, dimnames = list(lev, lev))
  a[cbind(seq_len(k - 1L), seq_len(k - 1L) + 1L)] <- 1
  a + t(a)
}

# Confounded assignment (the propensity rises with the prognostic part), an
# effect that varies with x2 and, smoothly along a path of regions, with the
# region. The outcome, mu and tau are multiplied by `scale`, and `shift` is
# added to the outcome and mu. The session's generator is left as it was.
simulate_causal <- function(n, seed, n_levels = 12, noise = 0.5, x2_effect = 0.5,
                            region_effect = 1, scale = 1, shift = 0) {
  orvex:::with_preserved_rng({
    set.seed(seed)
    lev <- sprintf("r%02d", seq_len(n_levels))
    pos <- sample.int(n_levels, n, TRUE)
    x <- data.frame(x1 = rnorm(n), x2 = runif(n, -1, 1), x3 = rbinom(n, 1, 0.5) == 1,
                    region = factor(lev[pos], levels = lev))
    mu <- 1 + sin(pi * x$x1 / 2) + 0.5 * x$x3
    tau <- 1 + x2_effect * x$x2 + region_effect * sin(pi * (pos - 1) / (n_levels - 1))
    pihat <- stats::plogis(0.8 * (mu - mean(mu)))
    z <- stats::rbinom(n, 1, pihat)
    y <- mu + z * tau + stats::rnorm(n, sd = noise)
    list(y = shift + scale * y, z = z, x = x, tau = scale * tau, mu = shift + scale * mu, pihat = pihat,
         graphs = list(region = path_graph(lev)))
  })
}

# A fit small enough for unit tests: one chain and no propensity score unless
# asked for; arguments override the settings.
small_fit <- function(d, ...) {
  args <- list(y = d$y, z = d$z, x_control = d$x, n_trees_mu = 20, n_trees_tau = 10,
               n_draws = 40, n_burn = 20, thin = 1, chains = 1, pihat = FALSE, seed = 1)
  over <- list(...)
  args[names(over)] <- over
  do.call(orvex, args)
}
