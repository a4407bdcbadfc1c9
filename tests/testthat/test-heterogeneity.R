# Summaries of the effect's heterogeneity: the working functions on small
# hand-made draws matrices whose answer is known, then the exported
# functions on small fits.

# Draws x units effects: 2 in the units with a > 0.5, 0 elsewhere, plus
# noise of its own in every draw; b plays no part.
pattern_draws <- function(n_draws = 60, n = 80, noise = 0.3, seed = 1) {
  set.seed(seed)
  x <- data.frame(a = (seq_len(n) - 0.5) / n, b = runif(n))
  pattern <- 2 * (x$a > 0.5)
  tau <- matrix(pattern, n_draws, n, byrow = TRUE) + rnorm(n_draws * n, sd = noise)
  list(x = x, tau = tau, pattern = pattern)
}

test_that("explained shares count each draw against its own spread", {
  tau <- rbind(c(1, 2, 3, 4), c(1, 1, 5, 5), c(2, 2, 2, 2))
  groups <- orvex:::group_fit(tau, c("lo", "lo", "hi", "hi"))
  expect_equal(groups[1, ], c(1.5, 1.5, 3.5, 3.5))
  # Draw 1: within-group sum of squares 1 of a total 5; draw 2 is all
  # between groups; draw 3 has no spread and counts as explaining nothing.
  expect_equal(orvex:::explained_share(tau, groups), c(0.8, 1, 0))
  # A constant draw that rounding leaves a little uneven is still flat.
  flat <- matrix(0.1 + c(0, 1, 0, 1) * 1e-17 + 3 * 0.1 - 0.3, 1)
  expect_equal(orvex:::explained_share(flat, flat * 0), 0)
  design <- cbind(1, c(1, 2, 3, 4))
  expect_equal(orvex:::explained_share(tau[1:2, ], orvex:::linear_fit(tau[1:2, ], design)),
               c(1, 0.8))
  expect_equal(orvex:::spread_draws(tau), apply(tau, 1, sd))
})

test_that("draws that share a pattern agree, draws of pure noise do not", {
  shared <- pattern_draws()
  noise <- pattern_draws(noise = 1)
  noise$tau <- noise$tau - matrix(noise$pattern, nrow(noise$tau), ncol(noise$tau), byrow = TRUE)
  agree <- function(tau) mean(orvex:::agreement_draws(tau, colMeans(tau)))
  expect_gt(agree(shared$tau), 0.9)
  expect_lt(agree(noise$tau), 0.1)
  # The same pattern at each draw's own scale, as under adaptive coding, and
  # a draw of it reversed.
  factor <- seq(0.05, 3, length.out = nrow(shared$tau))
  scaled <- shared$tau * factor
  expect_gt(agree(scaled), 0.9)
  expect_equal(orvex:::agreement_draws(scaled, colMeans(scaled)),
               orvex:::agreement_draws(shared$tau, colMeans(scaled)))
  expect_identical(orvex:::agreement_draws(-scaled[1:2, ], colMeans(scaled)), c(0, 0))
  out <- orvex:::heterogeneity_of_draws(shared$tau, rep(0.5, nrow(shared$tau)), 0.5,
                                        c(0.025, 0.975))
  expect_true(out$heterogeneous)
  expect_equal(out$relative[["mean"]], mean(apply(shared$tau, 1, sd)) / 0.5)
  expect_false(orvex:::heterogeneity_of_draws(noise$tau, rep(1, nrow(noise$tau)), 0.5,
                                              c(0.025, 0.975))$heterogeneous)
})

test_that("the summary tree finds the moderator and reads each leaf from the draws", {
  d <- pattern_draws()
  tree <- orvex:::tree_of_draws(d$tau, d$x, max_depth = 2, min_units = 5, probs = c(0.025, 0.975))
  expect_identical(sort(tree$leaves$rule), c("a < 0.5", "a >= 0.5"))
  high <- tree$leaves$leaf[tree$leaves$rule == "a >= 0.5"]
  expect_identical(which(tree$unit_leaf == high), which(d$x$a > 0.5))
  expect_equal(tree$draws[, high], rowMeans(d$tau[, d$x$a > 0.5]))
  expect_equal(tree$leaves$units, c(40L, 40L))
  expect_equal(tree$r2_draws, orvex:::explained_share(d$tau, orvex:::group_fit(d$tau, d$x$a > 0.5)))
  # Without covariates the tree is one leaf that explains nothing.
  root <- orvex:::tree_of_draws(d$tau, d$x[0], 2, 5, c(0.025, 0.975))
  expect_identical(root$leaves$rule, "all units")
  expect_equal(root$r2_draws, rep(0, nrow(d$tau)))
})

test_that("withholding a moderator costs explained share, withholding noise nothing", {
  d <- pattern_draws()
  share <- orvex:::tree_share(d$tau, colMeans(d$tau), 2, 5)
  drops <- orvex:::withheld_drop(d$x, share)
  expect_identical(colnames(drops), c("a", "b"))
  expect_gt(min(drops[, "a"]), 0.5)
  expect_lt(mean(drops[, "b"]), 0.02)
  linear <- orvex:::withheld_drop(d$x, orvex:::linear_share(d$tau))
  expect_gt(mean(linear[, "a"]), mean(linear[, "b"]))
})

test_that("rpart's conditions on a path merge into one range per covariate", {
  cases <- list(
    list(c("x2< 0.37", "x2>=-0.24"), "-0.24 <= x2 < 0.37"),
    list(c("x2>=0.1", "x2>=0.5", "age< 40"), "x2 >= 0.5 & age < 40"),
    list(c("x2< 0.5", "x2< 0.1"), "x2 < 0.1"),
    list(c("region=A1,B1,C2", "region=B1"), "region in {B1}"),
    list(c("sex=f", "age>=30"), "sex in {f} & age >= 30")
  )
  for (case in cases) {
    expect_identical(orvex:::condense_conditions(case[[1]]), case[[2]], info = case[[2]])
  }
})

het <- simulate_causal(200, seed = 5, x2_effect = 2, region_effect = 0)
het_fit <- small_fit(het, n_draws = 100, n_burn = 100, chains = 2)

test_that("the summaries of a fit read the fit's own unit effects", {
  tau <- predict(het_fit, type = "tau")
  tree <- effect_tree(het_fit, max_depth = 1, min_units = 30)
  expect_equal(nrow(tree$leaves), 2L)
  expect_true(all(tree$leaves$units >= 30))
  expect_equal(sum(tree$leaves$units), het_fit$n)
  expect_match(tree$leaves$rule, "^x2 ")
  first <- tree$unit_leaf == 1L
  expect_equal(tree$draws[, 1], rowMeans(tau[, first]))
  expect_output(print(tree), "Share of each draw's variation of the effects explained by the leaves")

  proj <- effect_projection(het_fit, ~ x2 + x3)
  expect_identical(proj$term, c("(Intercept)", "x2", "x3"))
  x <- cbind(1, het$x$x2, het$x$x3)
  expect_equal(unname(attr(proj, "draws")[7, ]), unname(stats::lm.fit(x, tau[7, ])$coefficients))
  # The effect rises by 2 per unit of x2.
  expect_gt(proj$lower[2], 1)
  expect_lt(proj$upper[2], 3)
  expect_output(print(proj), "Linear projection of the unit effects on ~x2 \\+ x3")

  imp <- variable_importance(het_fit)
  expect_identical(names(imp)[1:2], c("ensemble", "input"))
  expect_identical(unique(imp$ensemble), "tau")
  expect_identical(sort(imp$input), sort(names(het$x)))
  expect_identical(imp$input[1], "x2")
  expect_gt(imp$lower[1], imp$upper[2])
  expect_identical(imp$importance, sort(imp$importance, decreasing = TRUE))
  expect_output(print(imp), "Importance for the effect")

  verdict <- effect_heterogeneity(het_fit)
  expect_true(verdict$heterogeneous)
  expect_equal(verdict$spread_draws, apply(tau, 1, sd))
  expect_output(print(verdict), "The effect varies between units")
})

test_that("a constant effect is not declared heterogeneous", {
  flat <- simulate_causal(200, seed = 8, x2_effect = 0, region_effect = 0)
  verdict <- effect_heterogeneity(small_fit(flat, n_draws = 100, n_burn = 100, chains = 2))
  expect_false(verdict$heterogeneous)
  expect_output(print(verdict), "No clear heterogeneity")
})

test_that("bad arguments to the summaries are named", {
  cases <- list(
    list(effect_tree, list(max_depth = 0), "`max_depth` must be a whole number >= 1"),
    list(effect_tree, list(max_depth = 31), "`max_depth` must be at most 30"),
    list(effect_tree, list(min_units = 2.5), "`min_units` must be a whole number"),
    list(effect_tree, list(level = 1), "`level` must be a single number"),
    list(effect_projection, list(formula = "x2"), "`formula` must be a one-sided formula"),
    list(effect_projection, list(formula = y ~ x2), "`formula` must be a one-sided formula"),
    list(effect_projection, list(formula = ~ x2 + age), "`formula` uses `age`, not among"),
    list(effect_projection, list(formula = ~ 1), "`formula` must name at least one covariate"),
    list(effect_projection, list(formula = ~ x2 + I(2 * x2)), "linearly dependent columns"),
    list(effect_heterogeneity, list(threshold = 1), "`threshold` must be a single number between 0 and 1"),
    list(variable_importance, list(type = "gini"), "'arg' should be one of"),
    list(variable_importance, list(max_depth = "3"), "`max_depth` must be a whole number")
  )
  for (case in cases) {
    expect_error(do.call(case[[1]], c(list(het_fit), case[[2]])), case[[3]], info = case[[3]])
  }
  for (f in list(effect_tree, effect_projection, effect_heterogeneity)) {
    expect_error(f(list()), "`object` must be a fit made by orvex()")
  }
})
