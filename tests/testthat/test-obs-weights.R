# Observation weights in the likelihood (obs_weights), as orvex() users give
# them; the sampler's side is calibrated in test-fit.R.

weighted_design <- function(n = 80, seed = 4) {
  set.seed(seed)
  x <- data.frame(a = stats::runif(n), b = stats::rnorm(n))
  z <- stats::rbinom(n, 1, 0.5)
  w <- sample(c(0.5, 1, 4), n, TRUE)
  y <- x$a + z * (1 + x$b) + stats::rnorm(n, sd = 0.5 / sqrt(w))
  list(x = x, z = z, w = w, y = y)
}

weighted_fit <- function(d, n_draws = 40, ...) {
  orvex(d$y, d$z, d$x, pihat = FALSE, n_trees_mu = 20, n_trees_tau = 10, n_draws = n_draws, n_burn = 30,
        chains = 2, cores = 1, seed = 3, ...)
}

test_that("observation weights of 1 are no weights, others change the fit and survive extend()", {
  d <- weighted_design()
  plain <- weighted_fit(d)
  expect_identical(weighted_fit(d, obs_weights = rep(1, 80))$trees_tau, plain$trees_tau)
  fit <- weighted_fit(d, obs_weights = d$w)
  expect_false(identical(fit$trees_tau, plain$trees_tau))
  expect_identical(fit$obs_weights, d$w)
  expect_match(paste(utils::capture.output(print(fit)), collapse = "\n"),
               "Observation weights in the likelihood: 0.5 to 4", fixed = TRUE)
  expect_identical(predict(extend(fit, 20), type = "tau"), predict(weighted_fit(d, n_draws = 60, obs_weights = d$w),
                                                                   type = "tau"))
  # The weights are in the likelihood, not in the averages: without
  # `weights` the summary's ATE is the plain average of the unit effects.
  s <- suppressWarnings(summary(fit))
  expect_equal(s$effects["ATE", "mean"], mean(predict(fit, type = "tau")))
})

test_that("bad observation weights are refused, naming the argument", {
  d <- weighted_design(n = 40)
  bad <- list(
    list(d$w[-1], "`obs_weights` has length 39 but `y` has length 40."),
    list(replace(d$w, 2, -1), "`obs_weights` must lie in [0, Inf]."),
    list(replace(d$w, 2, NA), "`obs_weights` contains missing or non-finite values."),
    list(rep(0, 40), "`obs_weights` must not all be 0."),
    list(as.character(d$w), "`obs_weights` must be a numeric vector."))
  for (case in bad) {
    expect_error(weighted_fit(d, obs_weights = case[[1]]), case[[2]], fixed = TRUE)
  }
  binary <- as.integer(d$y > stats::median(d$y))
  expect_error(orvex(binary, d$z, d$x, pihat = FALSE, obs_weights = d$w),
               "`obs_weights` cannot be used with a binary outcome", fixed = TRUE)
})
