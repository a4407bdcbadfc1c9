# The probit tree ensemble behind pihat = "bart": latent-variable updates in
# the package's own sampler, and the propensity scores made from it.

# The list-form fit's arguments for a probit regression of z on the inputs
# in the columns of `x_cont` (inputs x units, in [-1, 1]).
probit_args <- function(z, x_cont, n_trees, leaf_sd, n_burn, n_draws, offset) {
  n <- length(z)
  p <- nrow(x_cont)
  list(y = as.numeric(z), z = rep(1L, n), x_cont_mu = x_cont, x_cat_mu = matrix(0L, 1, 1),
       x_cont_tau = x_cont, x_cat_tau = matrix(0L, 1, 1),
       unif_cuts_mu = rep(TRUE, p), unif_cuts_tau = rep(TRUE, p),
       levels_mu = NULL, levels_tau = NULL, graph_mu = logical(0), graph_tau = logical(0),
       cut_type = c(0L, 0L), edges_mu = NULL, edges_tau = NULL, sparse = FALSE,
       a_u = 0.5, b_u = 1, mu0 = c(0, 0), leaf_sd = c(leaf_sd, 1), lambda = 1, nu = 1,
       n_trees_mu = n_trees, n_trees_tau = 0L, n_draws = n_draws, n_burn = n_burn,
       thin = 1L, verbose = FALSE, print_every = 100L, probit = TRUE,
       probit_offset = offset, pack_draws = 100L)
}

# Draws x units of the trees' sum f, from a probit run.
probit_fit_draws <- function(run, args, x_cont) {
  trees <- orvex:::packed_chain(run$mu, args$n_draws, args$n_trees_mu)
  enc <- list(cont = x_cont, cat = matrix(0L, 0L, ncol(x_cont)), n = ncol(x_cont))
  orvex:::predict_draws(list(trees), enc, NULL, FALSE, 0, 1)
}

test_that("the latent updates sample the exact posterior of a probit model", {
  skip_statistics_if_sanitized()
  # Every unit has the same input, so whatever the trees, the likelihood
  # depends on f(x) alone, whose prior is the sum of one leaf value per tree:
  # N(0, trees * leaf_sd^2). Its posterior is known up to a 1-d integral.
  cases <- data.frame(n = c(30, 12), ones = c(21, 1), trees = c(2, 1), leaf_sd = c(0.6, 1.5),
                      offset = c(0.5, -1))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    z <- rep(0:1, c(cs$n - cs$ones, cs$ones))
    x_cont <- matrix(0.25, 1L, cs$n)
    args <- probit_args(z, x_cont, cs$trees, cs$leaf_sd, 100L, 6000L, cs$offset)
    set.seed(k)
    f <- probit_fit_draws(orvex:::native_fit(args), args, x_cont)[, 1L]

    grid <- seq(-8, 8, length.out = 20001)
    log_post <- stats::dnorm(grid, 0, sqrt(cs$trees) * cs$leaf_sd, log = TRUE) +
      cs$ones * stats::pnorm(cs$offset + grid, log.p = TRUE) +
      (cs$n - cs$ones) * stats::pnorm(cs$offset + grid, lower.tail = FALSE, log.p = TRUE)
    w <- exp(log_post - max(log_post))
    w <- w / sum(w)
    mean_exact <- sum(w * grid)
    sd_exact <- sqrt(sum(w * (grid - mean_exact)^2))
    q_exact <- grid[findInterval(c(0.1, 0.9), cumsum(w)) + 1L]

    mcse <- posterior::mcse_mean(f)
    expect_lt(abs(mean(f) - mean_exact), 4 * mcse)
    expect_lt(abs(stats::sd(f) / sd_exact - 1), 0.08)
    expect_lt(max(abs(stats::quantile(f, c(0.1, 0.9), names = FALSE) - q_exact)), 0.15 * sd_exact)
  }
})

test_that("a probit fit keeps sigma at 1, is reproducible, and refuses what it cannot fit", {
  set.seed(3)
  x_cont <- matrix(runif(2 * 40, -1, 1), 2L)
  z <- rbinom(40, 1, stats::pnorm(x_cont[1L, ]))
  args <- probit_args(z, x_cont, 5L, 0.5, 5L, 10L, 0)
  set.seed(9)
  a <- orvex:::native_fit(args)
  set.seed(9)
  b <- orvex:::native_fit(args)
  expect_identical(a, b)
  expect_identical(a$sigma, rep(1, 15))

  bad <- list(
    list(change = list(y = replace(as.numeric(z), 4L, 0.5)), error = "probit fit needs a 0/1 outcome: element 4"),
    list(change = list(probit_offset = Inf), error = "probit_offset must be finite"))
  for (case in bad) {
    expect_error(orvex:::native_fit(utils::modifyList(args, case$change)), case$error, fixed = TRUE)
  }
})

test_that("pihat = \"bart\" finds a propensity with an interaction that a main-effects glm misses", {
  set.seed(5)
  n <- 400
  x <- data.frame(a = rnorm(n), b = rnorm(n), c = factor(sample(c("u", "v"), n, TRUE)))
  truth <- stats::pnorm(0.3 + 1.2 * x$a * x$b - 0.5 * (x$c == "v"))
  z <- rbinom(n, 1, truth)
  y <- x$a + z + rnorm(n)
  fit <- orvex(y, z, x, pihat = "bart", n_trees_mu = 20, n_trees_tau = 10, n_burn = 20,
               n_draws = 20, chains = 2, cores = 1, seed = 2)
  expect_identical(fit$pihat_method, "bart")
  expect_match(paste(utils::capture.output(print(fit)), collapse = "\n"),
               "Propensity score: probit tree ensemble, posterior mean", fixed = TRUE)
  rmse <- function(p) sqrt(mean((p - truth)^2))
  glm_scores <- stats::fitted(stats::glm(z ~ ., family = stats::binomial(), data = cbind(z = z, x)))
  # Measured: 0.14 against the glm's 0.27.
  expect_lt(rmse(fit$pihat), 0.18)
  expect_lt(rmse(fit$pihat), 0.6 * rmse(glm_scores))

  # The same seed gives the same scores; new units are scored by the kept
  # trees, which on the training covariates give the fit's own scores.
  again <- orvex(y, z, x, pihat = "bart", n_trees_mu = 20, n_trees_tau = 10, n_burn = 20,
                 n_draws = 20, chains = 2, cores = 1, seed = 2)
  expect_identical(again$pihat, fit$pihat)
  expect_equal(orvex:::new_unit_scores(fit, x[10:1, ]), fit$pihat[10:1], tolerance = 1e-12)
  expect_equal(predict(fit, x, type = "y", z = z), predict(fit, type = "y"), tolerance = 1e-12)
  expect_error(predict(fit, transform(x[1:3, ], c = factor("w")), type = "mu"),
               "levels not seen in fitting: w", fixed = TRUE)
  # The kept trees are checked before they score anything.
  damaged <- fit
  low <- damaged$pihat_model$trees$chunks[[1]]$values_low
  damaged$pihat_model$trees$chunks[[1]]$values_low[1] <- xor(low[1], as.raw(1))
  expect_error(predict(damaged, x[1:3, ], type = "mu"),
               "chunk 1 of chain 1 of the propensity trees do not match their checksum", fixed = TRUE)
})
