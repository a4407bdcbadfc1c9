# Binary outcomes: the probit causal model's latent updates with both
# ensembles, and what orvex() and its readers make of a 0/1 outcome.

# List-form arguments of a probit causal fit in which every unit has the same
# input, controls first: whatever the trees, a unit's latent mean is then
# offset + f (control) or offset + f + t (treated), f and t each a sum of one
# leaf value per tree, so the posterior of (f, t) has a closed-form prior.
same_input_args <- function(y, z, trees, leaf_sd, offset, adaptive = FALSE, n_draws = 6000L) {
  n <- length(y)
  n_tau <- if (adaptive) n else sum(z)
  list(y = as.numeric(y), z = as.integer(z), x_cont_mu = matrix(0.25, 1L, n),
       x_cat_mu = matrix(0L, 1, 1), x_cont_tau = matrix(0.25, 1L, n_tau), x_cat_tau = matrix(0L, 1, 1),
       unif_cuts_mu = TRUE, unif_cuts_tau = TRUE, levels_mu = NULL, levels_tau = NULL,
       graph_mu = logical(0), graph_tau = logical(0), cut_type = c(0L, 0L), edges_mu = NULL,
       edges_tau = NULL, sparse = FALSE, a_u = 0.5, b_u = 1, mu0 = c(0, 0), leaf_sd = leaf_sd,
       lambda = 1, nu = 1, n_trees_mu = trees[1L], n_trees_tau = trees[2L], n_draws = n_draws,
       n_burn = 200L, thin = 1L, verbose = FALSE, print_every = 100L, probit = TRUE,
       probit_offset = offset, pack_draws = 100L, adaptive_coding = adaptive)
}

# Per draw, the latent control mean's tree part (f, plus b_0 t under adaptive
# coding) and the effect ((b_1 - b_0) t, as the stored trees give it).
same_input_draws <- function(run, args) {
  read <- function(ensemble, trees, n_units) {
    packed <- orvex:::packed_chain(run[[ensemble]], args$n_draws, trees)
    enc <- list(cont = matrix(0.25, 1L, 2L), cat = matrix(0L, 0L, 2L), n = 2L)
    orvex:::predict_draws(list(packed), enc, NULL, ensemble == "tau", 0, 1)[, 1L]
  }
  mu <- read("mu", args$n_trees_mu)
  tau <- read("tau", args$n_trees_tau)
  if (isTRUE(args$adaptive_coding)) {
    b <- run$coding[args$n_burn + seq_len(args$n_draws), , drop = FALSE]
    mu <- mu + b[, 1L] / (b[, 2L] - b[, 1L]) * tau
  }
  list(mu = mu, tau = tau)
}

test_that("the latent updates with both ensembles sample the exact posterior of the probit causal model", {
  skip_statistics_if_sanitized()
  # Reference: importance sampling from the prior of (f, t, b_0, b_1), each
  # draw weighted by the probit likelihood of the 0/1 outcomes.
  cases <- list(
    list(n0 = 20, ones0 = 6, n1 = 16, ones1 = 11, trees = c(2L, 2L), leaf_sd = c(0.5, 0.4),
         offset = -0.3, adaptive = FALSE),
    list(n0 = 12, ones0 = 1, n1 = 10, ones1 = 4, trees = c(1L, 2L), leaf_sd = c(0.8, 0.5),
         offset = -1, adaptive = FALSE),
    list(n0 = 18, ones0 = 9, n1 = 14, ones1 = 12, trees = c(2L, 1L), leaf_sd = c(0.5, 0.7),
         offset = 0.2, adaptive = TRUE))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    z <- rep(0:1, c(cs$n0, cs$n1))
    y <- c(rep(0:1, c(cs$n0 - cs$ones0, cs$ones0)), rep(0:1, c(cs$n1 - cs$ones1, cs$ones1)))
    args <- same_input_args(y, z, cs$trees, cs$leaf_sd, cs$offset, cs$adaptive)
    set.seed(k)
    d <- same_input_draws(orvex:::native_fit(args), args)
    rd <- stats::pnorm(cs$offset + d$mu + d$tau) - stats::pnorm(cs$offset + d$mu)

    set.seed(100 + k)
    m <- 1e6
    f <- stats::rnorm(m, 0, sqrt(cs$trees[1L]) * cs$leaf_sd[1L])
    t <- stats::rnorm(m, 0, sqrt(cs$trees[2L]) * cs$leaf_sd[2L])
    b0 <- if (cs$adaptive) stats::rnorm(m, 0, sqrt(0.5)) else 0
    b1 <- if (cs$adaptive) stats::rnorm(m, 0, sqrt(0.5)) else 1
    eta0 <- cs$offset + f + b0 * t
    eta1 <- cs$offset + f + b1 * t
    log_lik <- cs$ones0 * stats::pnorm(eta0, log.p = TRUE) +
      (cs$n0 - cs$ones0) * stats::pnorm(eta0, lower.tail = FALSE, log.p = TRUE) +
      cs$ones1 * stats::pnorm(eta1, log.p = TRUE) +
      (cs$n1 - cs$ones1) * stats::pnorm(eta1, lower.tail = FALSE, log.p = TRUE)
    w <- exp(log_lik - max(log_lik))
    w <- w / sum(w)
    reference <- list(mu = eta0 - cs$offset, tau = eta1 - eta0,
                      rd = stats::pnorm(eta1) - stats::pnorm(eta0))
    sampled <- list(mu = d$mu, tau = d$tau, rd = rd)
    for (name in names(reference)) {
      x <- reference[[name]]
      exact_mean <- sum(w * x)
      exact_sd <- sqrt(sum(w * (x - exact_mean)^2))
      label <- paste("case", k, name)
      expect_lt(abs(mean(sampled[[name]]) - exact_mean), 4 * posterior::mcse_mean(sampled[[name]]),
                label = label)
      expect_lt(abs(stats::sd(sampled[[name]]) / exact_sd - 1), 0.1, label = label)
    }
  }
})

# A small confounded binary design: the risk under control follows x1, the
# effect x2, and treatment is likelier where the risk is high.
binary_design <- function(n = 200, seed = 1) {
  set.seed(seed)
  x <- data.frame(x1 = stats::rnorm(n), x2 = stats::runif(n), g = factor(sample(c("a", "b"), n, TRUE)))
  mu <- -0.3 + 0.8 * x$x1
  z <- stats::rbinom(n, 1, stats::pnorm(0.4 * x$x1))
  y <- stats::rbinom(n, 1, stats::pnorm(mu + z * (0.3 + 0.6 * x$x2)))
  list(x = x, z = z, y = y)
}

small_binary_fit <- function(d, y = d$y, n_draws = 60, ...) {
  orvex(y, d$z, d$x, pihat = FALSE, n_trees_mu = 20, n_trees_tau = 10, n_draws = n_draws, n_burn = 40,
        chains = 2, cores = 1, seed = 7, ...)
}

test_that("a 0/1 outcome gets the probit model: risk differences, probabilities, a seed's bits, extend()", {
  d <- binary_design()
  fit <- small_binary_fit(d)
  expect_identical(fit$outcome, "binary")
  expect_equal(fit$y_mean, stats::qnorm(mean(d$y)))
  # The same outcome as logical or as a factor is the same fit.
  as_factor <- factor(ifelse(d$y == 1, "died", "alive"), levels = c("alive", "died"))
  for (other in list(d$y == 1, as_factor)) {
    expect_identical(predict(small_binary_fit(d, y = other), type = "tau"), predict(fit, type = "tau"))
  }
  expect_match(paste(utils::capture.output(print(small_binary_fit(d, y = as_factor))), collapse = "\n"),
               "Outcome: binary (event: y = died, ", fixed = TRUE)

  p0 <- predict(fit, type = "mu")
  p1 <- predict(fit, type = "y", z = rep(1, 200))
  rd <- predict(fit, type = "tau")
  expect_true(all(p0 > 0 & p0 < 1 & p1 > 0 & p1 < 1))
  expect_equal(rd, p1 - p0)
  expect_equal(unname(fitted(fit)), unname(colMeans(predict(fit, type = "y"))))
  expect_true(all(fitted(fit) > 0 & fitted(fit) < 1))
  latent <- predict(fit, type = "tau", scale = "latent")
  expect_equal(rd, stats::pnorm(predict(fit, type = "mu", scale = "latent") + latent) - p0)

  s <- suppressWarnings(summary(fit))
  expect_null(s$sigma)
  expect_identical(rownames(s$diagnostics), c("ATT", "ATE", "ATC"))
  expect_equal(s$effects["ATE", "mean"], mean(rowMeans(rd)))
  expect_equal(s$effects["ATT", "mean"], mean(rowMeans(rd[, d$z == 1])))
  expect_equal(s$marginal["risk ratio", "mean"], mean(rowMeans(p1) / rowMeans(p0)))
  odds <- function(p) p / (1 - p)
  expect_equal(s$marginal["odds ratio", "mean"], mean(odds(rowMeans(p1)) / odds(rowMeans(p0))))
  expect_equal(coef(fit)[["ATE"]], s$effects["ATE", "mean"])
  draws <- as_draws(fit)
  expect_identical(posterior::variables(draws), c("ATT", "ATE", "ATC", "risk_ratio", "odds_ratio"))
  printed <- paste(utils::capture.output(print(s)), collapse = "\n")
  expect_match(printed, "risk differences", fixed = TRUE)
  expect_match(printed, "risk ratio", fixed = TRUE)
  expect_false(grepl("Residual sd", printed, fixed = TRUE))

  # Weighted and subgroup averages are risk differences too.
  w <- seq_len(200) / 200
  weighted <- suppressWarnings(summary(small_binary_fit(d, weights = w), by = "g"))
  expect_equal(weighted$effects["weighted ATE", "mean"], mean(rd %*% (w / sum(w))))
  in_a <- d$x$g == "a"
  expect_equal(weighted$subgroups$mean[weighted$subgroups$group == "g = a" &
                                         weighted$subgroups$estimand == "ATE"],
               mean(rowMeans(rd[, in_a])))
  expect_equal(as.vector(effect_draws(fit, subset = in_a)), rowMeans(rd[, in_a]))

  set.seed(99)
  again <- small_binary_fit(d)
  expect_identical(again$trees_tau, fit$trees_tau)
  expect_identical(predict(extend(fit, 30), type = "tau"),
                   predict(small_binary_fit(d, n_draws = 90), type = "tau"))
})

test_that("the risk differences read from the stored trees are those of a hand computation", {
  # Trees that cannot split are single leaves: each draw's latent mean is the
  # offset plus the sum of the leaf values, the same for every unit; under
  # adaptive coding the controls' also has b_0 / (b_1 - b_0) times the stored
  # effect.
  d <- binary_design(n = 60, seed = 3)
  leaf_value <- function(tree) as.numeric(strsplit(trimws(tree), " ", fixed = TRUE)[[1L]][3L])
  for (adaptive in c(FALSE, TRUE)) {
    fit <- small_binary_fit(d, prior = orvex_prior(depth_mu = c(0, 2), depth_tau = c(0, 2),
                                                   adaptive_coding = adaptive))
    sums <- function(ensemble) {
      vapply(orvex:::draw_trees(fit, ensemble), function(trees) sum(vapply(trees, leaf_value, 0)), 0)
    }
    mu <- fit$y_mean + sums("mu")
    tau <- sums("tau")
    if (adaptive) {
      b <- orvex:::kept_coding(fit)
      mu <- mu + b[, 1L] / (b[, 2L] - b[, 1L]) * tau
    }
    by_hand <- stats::pnorm(mu + tau) - stats::pnorm(mu)
    expect_equal(predict(fit, type = "tau")[, 1L], by_hand, tolerance = 1e-6)
    expect_equal(as.vector(posterior::extract_variable(as_draws(fit), "ATE")), by_hand,
                 tolerance = 1e-6)
    expect_equal(as.vector(posterior::extract_variable(as_draws(fit), "risk_ratio")),
                 stats::pnorm(mu + tau) / stats::pnorm(mu), tolerance = 1e-6)
  }
})

test_that("the outcome's model is chosen from y or asked for, and bad outcomes are refused", {
  d <- binary_design(n = 40, seed = 2)
  continuous <- small_binary_fit(d, outcome = "continuous")
  expect_identical(continuous$outcome, "continuous")
  expect_false(is.null(suppressWarnings(summary(continuous))$sigma))
  y_num <- d$y + stats::rnorm(40)
  bad <- list(
    list(y = y_num, outcome = "binary", error = "`outcome = \"binary\"` needs a 0/1, logical or two-level factor `y`"),
    list(y = rep(1, 40), outcome = "binary", error = "`y` has only one class (every value is 1)"),
    list(y = rep(TRUE, 40), outcome = "auto", error = "`y` has only one class (every value is TRUE)"),
    list(y = replace(d$y == 1, 3, NA), outcome = "auto", error = "`y` contains missing values."),
    list(y = replace(d$y, 3, NA), outcome = "binary", error = "`y` contains missing values."),
    list(y = factor(sample(c("a", "b", "c"), 40, TRUE)), outcome = "auto",
         error = "`y` is a factor with 3 levels; a binary outcome needs exactly two"),
    list(y = y_num, outcome = "probit", error = "`outcome` must be one of \"auto\", \"continuous\" and \"binary\"."),
    list(y = as.character(d$y), outcome = "auto", error = "`y` must be a numeric vector, a logical vector or a factor of two levels."))
  for (case in bad) {
    expect_error(small_binary_fit(d, y = case$y, outcome = case$outcome), case$error, fixed = TRUE)
  }
})
