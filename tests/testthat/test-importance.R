# Variable importance as shares of splits over kept draws (the effect
# importance is tested with the other summaries of the effect, in
# test-heterogeneity.R) and effect curves (the average effect against one
# covariate, through predict()).

test_that("shares of splits use the kept draws of every chain only", {
  # Two burn-in iterations with counts that would dominate, then two kept
  # iterations (thin 2 keeps iterations 3 and 5) in each of two chains. The
  # draw of chain 2 at iteration 5 has no split at all and is left out.
  counts <- array(0, c(5, 3, 2), dimnames = list(NULL, c("a", "b", "c"), c("chain1", "chain2")))
  counts[1:2, "c", ] <- 100
  counts[3, , 1] <- c(1, 3, 0)
  counts[5, , 1] <- c(2, 2, 0)
  counts[3, , 2] <- c(3, 0, 1)
  counts[4, , 2] <- c(50, 0, 0)
  tau <- counts[, 1:2, ]
  tau[] <- 0
  fit <- structure(list(format_version = 1L, n_burn = 2L, n_draws = 2L, thin = 2L, chains = 2L,
                        varcount_mu = counts, varcount_tau = tau), class = "orvex")
  imp <- variable_importance(fit, type = "splits", level = 0.5)
  mu <- imp[imp$ensemble == "mu", ]
  expect_identical(mu$input, c("a", "b", "c"))
  expect_equal(mu$share, c(mean(c(0.25, 0.5, 0.75)), mean(c(0.75, 0.5, 0)), mean(c(0, 0, 0.25))))
  expect_equal(mu$splits, c(6, 5, 1) / 4)
  expect_equal(mu$lower[1], quantile(c(0.25, 0.5, 0.75), 0.25, type = 5, names = FALSE))
  # An ensemble without any split has no shares.
  expect_true(all(is.na(imp$share[imp$ensemble == "tau"])))
  expect_identical(imp$splits[imp$ensemble == "tau"], c(0, 0))
  expect_error(variable_importance(list()), "`object` must be a fit made by orvex()")
  expect_error(variable_importance(fit, type = "splits", level = 2), "`level` must be a single number")
})

test_that("the input that drives the effect takes the largest share of effect splits", {
  d <- simulate_causal(300, seed = 5, x2_effect = 3, region_effect = 0)
  fit <- small_fit(d, n_draws = 100, n_burn = 100)
  imp <- variable_importance(fit, type = "splits")
  tau <- imp[imp$ensemble == "tau", ]
  expect_identical(tau$input[1], "x2")
  expect_true(all(tau$lower <= tau$share & tau$share <= tau$upper))
  expect_equal(sum(tau$share), 1)
})

test_that("effect curves average predict() over the units, draw by draw", {
  d <- simulate_causal(200, seed = 6, x2_effect = 2, region_effect = 1)
  fit <- small_fit(d, n_draws = 60, n_burn = 60)
  # The training covariates rebuilt from the fit predict like the fit itself.
  rebuilt <- orvex:::training_covariates(fit)
  expect_equal(predict(fit, rebuilt), predict(fit))
  expect_identical(rebuilt$region, d$x$region)

  curve <- effect_curve(fit, "x2", grid = c(0.5, -0.8))
  at <- d$x
  at$x2 <- -0.8
  expect_equal(curve$value, c(-0.8, 0.5))
  expect_equal(attr(curve, "draws")[, 1], rowMeans(predict(fit, at)))
  # The effect rises by 2 per unit of x2: the curve must rise clearly.
  expect_gt(curve$mean[2] - curve$mean[1], 1)
  expect_true(all(curve$lower <= curve$mean & curve$mean <= curve$upper))

  by_region <- effect_curve(fit, "region", newdata = d$x[1:50, ])
  expect_identical(as.character(by_region$value), levels(d$x$region))
  at <- d$x[1:50, ]
  at$region <- factor("r06", levels = levels(d$x$region))
  expect_equal(by_region$mean[6], mean(predict(fit, at)))
  # The true effect of region r06 is well above that of r01.
  expect_gt(by_region$mean[6], by_region$mean[1])
})

test_that("effect curve grids default to the covariate's values or range", {
  d <- simulate_causal(100, seed = 7)
  fit <- small_fit(d, n_draws = 10, n_burn = 10)
  x1 <- effect_curve(fit, "x1", n_grid = 5)
  expect_equal(x1$value, seq(min(d$x$x1), max(d$x$x1), length.out = 5))
  # A logical input takes its two values, not a grid between them.
  expect_equal(effect_curve(fit, "x3")$value, c(0, 1))
  expect_identical(levels(effect_curve(fit, "region", grid = c("r03", "r01"))$value),
                   levels(d$x$region))
  cases <- list(
    list(list(variable = "pihat"), "`variable` must be an input of the effect ensemble: `x1`"),
    list(list(variable = c("x1", "x2")), "`variable` must be the name of one covariate"),
    list(list(variable = "region", grid = c("r01", "zz")), "not among them: zz"),
    list(list(variable = "x1", grid = c(0, NA)), "`grid` must be finite numbers"),
    list(list(variable = "x1", n_grid = 1), "`n_grid` must be a whole number >= 2"),
    list(list(variable = "x1", newdata = d$x[c("x2", "x3")]), "`newdata` lacks the column `x1`")
  )
  for (case in cases) {
    expect_error(do.call(effect_curve, c(list(fit), case[[1]])), case[[2]], info = case[[2]])
  }
})
