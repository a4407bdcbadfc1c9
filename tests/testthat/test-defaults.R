# What a fit does by default for a user who knows little about causal forests:
# it estimates a propensity score, checks overlap, runs several chains and
# judges their convergence, and reads off the usual estimands.

d <- simulate_causal(80, seed = 5)

tiny <- function(...) {
  args <- list(y = d$y, z = d$z, x_control = d$x, n_trees_mu = 10, n_trees_tau = 5,
               n_draws = 30, n_burn = 10, chains = 2, cores = 1, seed = 2)
  over <- list(...)
  args[names(over)] <- over
  suppressWarnings(do.call(orvex, args))
}

test_that("the propensity score is estimated unless given or declined", {
  default <- tiny()
  expect_identical(default$pihat_method, "bart")
  expect_identical(tiny(pihat = "bart")$pihat, default$pihat)
  # The tree ensemble splits a factor of many levels into sets of levels, as
  # the outcome model does; a main-effects design would be too wide for 80
  # units.
  many <- d$x
  many$g <- factor(rep_len(sprintf("g%02d", 1:20), 80))
  wide <- tiny(x_control = many)
  expect_identical(wide$pihat_method, "bart")
  expect_true("g" %in% wide$pihat_model$recipe$cat)

  forest <- tiny(pihat = "ranger")
  expect_identical(forest$pihat_method, "ranger")
  expect_length(forest$pihat, 80L)
  expect_true(all(forest$pihat > 0 & forest$pihat < 1))
  expect_true("pihat" %in% forest$recipe_mu$cont)
  # Seeded from the fit's seed: the same seed, the same scores.
  expect_identical(tiny(pihat = "ranger")$pihat, forest$pihat)
  expect_false(identical(tiny(pihat = "ranger", seed = 3)$pihat, forest$pihat))

  logistic <- tiny(pihat = "glm")
  expect_identical(logistic$pihat_method, "glm")
  expect_equal(logistic$pihat,
               unname(fitted(glm(d$z ~ ., family = binomial(), data = d$x))))

  none <- tiny(pihat = FALSE)
  expect_identical(none$pihat_method, "none")
  expect_null(none$pihat)
  expect_false("pihat" %in% none$recipe_mu$cont)

  given <- tiny(pihat = d$pihat)
  expect_identical(given$pihat_method, "user")
  expect_identical(given$pihat, d$pihat)

  printed <- capture.output(print(forest), print(suppressWarnings(summary(forest))))
  expect_match(printed, "Propensity score: probability forest (ranger), out-of-bag", fixed = TRUE,
               all = FALSE)
  expect_match(capture.output(print(none)), "Propensity score: none", all = FALSE)
})

test_that("new units are scored by the fit's own logistic regression, which keeps no training data", {
  fit <- tiny(pihat = "glm")
  model <- fit$pihat_model
  expect_identical(environment(model$terms), baseenv())
  expect_lt(as.numeric(object.size(model)), 20000)
  expect_equal(orvex:::score_units(model, d$x), fit$pihat, tolerance = 1e-12)
  # The training units as new data: the scores, and so the prognostic fit, of
  # the training units.
  expect_equal(predict(fit, newdata = d$x, type = "mu"), predict(fit, type = "mu"), tolerance = 1e-12)
  new <- d$x[c(5, 1, 9), ]
  mine <- rep(0.3, 3)
  expect_false(isTRUE(all.equal(predict(fit, new, type = "mu", pihat = mine),
                                predict(fit, new, type = "mu"))))
  expect_error(predict(fit, new[, -1], type = "mu"), paste0("`newdata` lacks the column `", names(d$x)[1]))
  unseen <- new
  unseen$region <- factor(c("r01", "r99", "r02"))
  expect_error(predict(fit, unseen, type = "mu"), "column `region` of `newdata` has levels not seen in fitting: r99")
  # A forest is not kept: its fits need the scores of new units.
  expect_null(tiny(pihat = "ranger")$pihat_model)
  expect_error(predict(tiny(pihat = "ranger"), new, type = "mu"), "`pihat` is needed")
})

test_that("the score is an input of a continuous fit's effect trees unless kept out, and readers follow", {
  binary_y <- as.numeric(d$y > stats::median(d$y))
  cases <- list(
    list(args = list(), pihat_in = "both"),
    list(args = list(pihat_in = "control"), pihat_in = "control"),
    list(args = list(y = binary_y), pihat_in = "control"),
    list(args = list(y = binary_y, pihat_in = "both"), pihat_in = "both"),
    list(args = list(groups = rep(1:4, 20)), pihat_in = "control"),
    list(args = list(pihat = FALSE), pihat_in = NULL))
  for (i in seq_along(cases)) {
    fit <- do.call(tiny, cases[[i]]$args)
    expect_identical(fit$pihat_in, cases[[i]]$pihat_in, info = i)
    expect_identical("pihat" %in% fit$recipe_tau$cont, identical(cases[[i]]$pihat_in, "both"), info = i)
  }

  fit <- tiny()
  # The training units as new data: the fit's own scores, so its own effects;
  # other scores move the effect.
  expect_equal(predict(fit, newdata = d$x), predict(fit), tolerance = 1e-12)
  new <- d$x[c(5, 1, 9), ]
  expect_false(isTRUE(all.equal(predict(fit, new, pihat = c(0.1, 0.5, 0.9)), predict(fit, new))))
  # Summaries describe the effect by the covariates, not by the score.
  expect_false("pihat" %in% variable_importance(fit)$input)
  expect_error(effect_curve(fit, "pihat"), "`variable` must be an input of the effect ensemble")
  expect_equal(effect_curve(fit, "x1", grid = 0.2)$mean, effect_curve(fit, "x1", newdata = d$x, grid = 0.2)$mean,
               tolerance = 1e-12)
  # A forest's scores are not kept: effects of new units need them when the
  # effect trees split on the score, and not otherwise.
  forest <- tiny(pihat = "ranger")
  expect_error(predict(forest, new), "`pihat` is needed")
  expect_error(effect_curve(forest, "x1", newdata = new), "cannot be computed for `newdata`")
  expect_identical(dim(predict(forest, new, pihat = c(0.1, 0.5, 0.9))), c(60L, 3L))
  expect_identical(dim(predict(tiny(pihat = "ranger", pihat_in = "control"), new)), c(60L, 3L))

  expect_error(tiny(pihat_in = "moderate"), "`pihat_in` must be NULL, \"control\" or \"both\"")
  expect_error(tiny(pihat_in = c("control", "both")), "`pihat_in` must be NULL")
  expect_error(tiny(pihat = FALSE, pihat_in = "both"), "needs propensity scores, but `pihat` is FALSE")
  expect_error(tiny(x_moderate = cbind(d$x, pihat = 0.5)), "`x_moderate` already has a column named `pihat`")
  expect_identical(tiny(x_moderate = cbind(d$x, pihat = 0.5), pihat_in = "control")$pihat_in, "control")
})

test_that("scores without overlap are refused and scores outside the band warn with counts", {
  expect_error(tiny(pihat = d$z), "`pihat` is 0 or 1 for every unit")
  expect_error(tiny(pihat = d$z == 1), "`pihat` must be")
  expect_error(tiny(pihat = "forest"), "`pihat` must be a numeric vector of scores, \"bart\", \"ranger\"")
  expect_error(tiny(pihat = TRUE), "`pihat` must be")

  treated <- which(d$z == 1)
  controls <- which(d$z == 0)
  scores <- rep(0.5, 80)
  scores[treated[1:2]] <- 0.001
  scores[controls[1]] <- 0
  scores[controls[2]] <- 0.995
  expect_warning(orvex(d$y, d$z, d$x, pihat = scores, n_trees_mu = 5, n_trees_tau = 3, n_draws = 5,
                       n_burn = 5, chains = 1, seed = 1),
                 paste0("put 4 of 80 units outside \\[0.01, 0.99\\]: 3 below 0.01 \\(2 treated, 1 control\\), ",
                        "1 above 0.99 \\(0 treated, 1 control\\)"))
})

test_that("summary reports ATT, ATE, ATC, subgroups and posterior diagnostics", {
  fit <- tiny(pihat = d$pihat)
  s <- suppressWarnings(summary(fit, by = "region", subset = d$x$x3))
  expect_identical(rownames(s$effects), c("ATT", "ATE", "ATC"))
  tau <- predict(fit, type = "tau")
  draws <- posterior::as_draws_array(fit)
  # The native average routine and the draws of the R layer agree.
  for (v in c("ATT", "ATE", "ATC")) {
    units <- switch(v, ATT = d$z == 1, ATE = rep(TRUE, 80), ATC = d$z == 0)
    expect_equal(as.vector(draws[, , v]), rowMeans(tau[, units]), tolerance = 1e-12)
    expect_equal(s$effects[v, "mean"], mean(rowMeans(tau[, units])), tolerance = 1e-10)
  }
  expect_identical(dim(draws), c(30L, 2L, 4L))
  expect_identical(posterior::variables(draws), c("ATT", "ATE", "ATC", "sigma"))

  diag <- s$diagnostics
  expect_identical(rownames(diag), c("ATT", "ATE", "ATC", "sigma"))
  expect_equal(diag["ATE", "rhat"], posterior::rhat(posterior::extract_variable_matrix(draws, "ATE")))
  expect_equal(diag["sigma", "ess_tail"],
               posterior::ess_tail(posterior::extract_variable_matrix(draws, "sigma")))

  sub <- s$subgroups
  expect_identical(unique(sub$group), c("subset", paste0("region = ", levels(d$x$region))[
    levels(d$x$region) %in% d$x$region]))
  first <- sub[sub$group == "region = r01" & sub$estimand == "ATE", ]
  expect_identical(first$units, sum(d$x$region == "r01"))
  expect_equal(first$mean, mean(rowMeans(tau[, d$x$region == "r01", drop = FALSE])), tolerance = 1e-10)
  att_subset <- sub[sub$group == "subset" & sub$estimand == "ATT", ]
  expect_identical(att_subset$units, sum(d$x$x3 & d$z == 1))
  expect_identical(suppressWarnings(summary(fit, by = d$x$region))$subgroups$group[1], "by = r01")
  expect_output(print(s), "Subgroups:")
  expect_output(print(s), "rank-normalised split R-hat")

  expect_error(summary(fit, by = "nope"), "`by` names `nope`")
  expect_error(summary(fit, by = d$x$region[-1]), "`by` must have one value per training unit")
  expect_error(summary(fit, subset = rep(TRUE, 3)), "`subset` must be a logical vector with one value")
  expect_error(summary(fit, subset = d$z == 2), "`subset` selects no unit")
})

test_that("short or disagreeing chains warn with the extend() call that fixes them", {
  ok <- data.frame(rhat = c(1.001, 1.005), ess_bulk = c(900, 450), ess_tail = c(800, 700),
                   row.names = c("ATT", "sigma"))
  fit <- list(n_burn = 500L, n_draws = 1000L, chains = 4L)
  expect_silent(orvex:::warn_convergence(ok, fit))
  cases <- list(
    # ESS 120 of 400 after 1,000 draws: 1,000 * 400 / 120 * 1.25 - 1,000 = 3,167 more.
    list(cell = c("ATT", "ess_bulk"), value = 120,
         message = "effective sample size \\(bulk or tail\\) below 400 for ATT \\(120\\).*extend\\(fit, n_draws = 3200\\)"),
    list(cell = c("sigma", "ess_tail"), value = 390, message = "for sigma \\(390\\).*n_draws = 1000\\)"),
    # R-hat alone: as many draws again.
    list(cell = c("sigma", "rhat"), value = 1.02, message = "R-hat above 1.01 for sigma \\(1.02\\)\\..*n_draws = 1000\\)"))
  for (case in cases) {
    bad <- ok
    bad[case$cell[1], case$cell[2]] <- case$value
    expect_warning(orvex:::warn_convergence(bad, fit), case$message)
  }
  expect_warning(orvex:::warn_convergence(bad, list(n_burn = 10L, n_draws = 50L, chains = 2L)),
                 "n_draws = 100\\).*, or fit 4 chains\\.$")
  expect_warning(summary(tiny(pihat = d$pihat)), "the chains may not have converged")
})

test_that("draws of any average, per-unit draws and the usual model methods", {
  fit <- tiny(pihat = d$pihat)
  tau <- predict(fit, type = "tau")
  w <- seq_len(80) / 80
  sel <- d$x$x1 > 0
  e <- effect_draws(fit, subset = sel, weights = w, name = "x1_pos")
  expect_s3_class(e, "draws_array")
  expect_identical(posterior::variables(e), "x1_pos")
  expect_equal(as.vector(e), as.vector(tau[, sel] %*% w[sel]) / sum(w[sel]), tolerance = 1e-12)
  expect_equal(as.vector(effect_draws(fit, subset = which(sel))), as.vector(rowMeans(tau[, sel])),
               tolerance = 1e-12)
  expect_error(effect_draws(fit, subset = 0), "indexes of training units between 1 and 80")
  expect_error(effect_draws(fit, weights = rep(0, 80)), "positive sum")

  units <- posterior::as_draws_df(fit, units = TRUE)
  expect_identical(posterior::variables(units)[5:6], c("tau[1]", "tau[2]"))
  expect_equal(units[["tau[7]"]], tau[, 7])
  summary_table <- posterior::summarise_draws(as_draws(fit))
  expect_identical(summary_table$variable, c("ATT", "ATE", "ATC", "sigma"))
  expect_identical(dim(posterior::as_draws_matrix(fit)), c(60L, 4L))

  y_draws <- predict(fit, type = "y")
  expect_equal(unname(fitted(fit)), colMeans(y_draws))
  expect_equal(unname(residuals(fit)), d$y - colMeans(y_draws))
  expect_identical(names(coef(fit)), c("ATT", "ATE", "ATC"))
  expect_equal(coef(fit)[["ATT"]], mean(rowMeans(tau[, d$z == 1])))
  expect_identical(nobs(fit), 80L)
})

test_that("a progress bar changes nothing drawn, in the session or in forked chains", {
  quiet <- tiny(pihat = d$pihat)
  for (cores in 1:2) {
    shown <- tiny(pihat = d$pihat, progress = TRUE, cores = cores)
    expect_identical(shown$sigma, quiet$sigma, info = cores)
    expect_identical(orvex:::draw_trees(shown, "mu"), orvex:::draw_trees(quiet, "mu"), info = cores)
  }
  # The propensity model's chain has a bar of its own.
  shown <- tiny(progress = TRUE)
  quiet <- tiny()
  expect_identical(shown$pihat, quiet$pihat)
  expect_identical(shown$sigma, quiet$sigma)
  expect_error(tiny(progress = NA), "`progress` must be TRUE or FALSE")
})

test_that("by default chains run on the machine's cores, at most one per chain", {
  withr_cores <- function(value, expr) {
    old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
    on.exit(if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
      Sys.setenv("_R_CHECK_LIMIT_CORES_" = old))
    if (is.na(value)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else Sys.setenv("_R_CHECK_LIMIT_CORES_" = value)
    expr
  }
  cores <- parallel::detectCores()
  expect_identical(withr_cores(NA, orvex:::default_cores(1L)), 1L)
  expect_identical(withr_cores(NA, orvex:::default_cores(64L)), as.integer(min(64L, cores)))
  expect_lte(withr_cores("TRUE", orvex:::default_cores(64L)), 2L)
  expect_identical(formals(orvex)$chains, 4)
})
