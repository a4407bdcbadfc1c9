# Outcomes at the edges of double arithmetic: standardised without overflow,
# or refused, never reported as NaN.

test_that("outcomes near the largest doubles give the estimates of the unscaled outcome, scaled", {
  set.seed(8)
  n <- 40
  x <- data.frame(a = runif(n), b = factor(sample(c("p", "q"), n, TRUE)))
  z <- rep(0:1, length.out = n)
  y <- x$a + z * (1 + x$a) + rnorm(n, sd = 0.2)
  fit <- function(y) {
    orvex(y, z, x, pihat = FALSE, n_trees_mu = 4, n_trees_tau = 2, n_draws = 20, n_burn = 10,
          chains = 2, cores = 1, seed = 3, progress = FALSE)
  }
  estimates <- function(f) {
    s <- suppressWarnings(summary(f))
    list(effects = s$effects, sigma = s$sigma, tau = predict(f, x[1:5, ]),
         y = predict(f, x[1:5, ], type = "y", z = z[1:5]), fitted = fitted(f))
  }
  plain <- estimates(fit(y))
  scaled <- function(e, by) lapply(e, function(v) v * by)
  # A power of two scales every number exactly: the same fit, bit for bit.
  expect_identical(estimates(fit(y * 2^660)), scaled(plain, 2^660))
  expect_identical(estimates(fit(y * 2^-700)), scaled(plain, 2^-700))
  # Other factors change the standardised outcome in its last bits only.
  huge <- estimates(fit(y * 1e200))
  expect_false(anyNA(unlist(huge)))
  expect_equal(huge, scaled(plain, 1e200), tolerance = 1e-8)
  expect_error(fit(y * 1e305), "`y` has values as large as .*beyond 1e301.*divide `y`")
  expect_error(fit(rep(1e300, n)), "`y` is constant")
})
