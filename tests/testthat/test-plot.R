# Plots that explain themselves: the text each panel draws (titles, legends,
# the named averages) is read back from the recorded display list.

drawn_text <- function(draw) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  draw()
  texts <- function(x) {
    if (is.list(x) || is.pairlist(x)) unlist(lapply(as.list(x), texts), use.names = FALSE)
    else if (is.character(x)) x
  }
  texts(grDevices::recordPlot()[[1]])
}

# Names the missing pieces when one is not drawn.
expect_drawn <- function(text, wanted) expect_identical(setdiff(wanted, text), character(0))

d <- simulate_causal(80, seed = 3)
fit <- small_fit(d, pihat = d$pihat, chains = 2)

test_that("the fit's panels carry legends and name the ATT and ATE", {
  with_scores <- fit
  with_scores$pihat <- replace(d$pihat, 1:2, c(0.005, 0.995))
  text <- drawn_text(function() plot(with_scores))
  effects <- suppressWarnings(summary(fit))$effects
  expect_drawn(text, c("Residual sd by chain", "chain 1", "chain 2", "end of burn-in",
                          "Per-unit effects", "treated unit", "control unit", "95% interval",
                          paste("ATT", format(effects["ATT", "mean"], digits = 3)),
                          paste("ATE", format(effects["ATE", "mean"], digits = 3)),
                          "Overlap of treated and controls",
                          sprintf("treated (%d units)", sum(d$z)),
                          sprintf("control (%d units)", sum(1 - d$z)),
                          "0.01 and 0.99 (2 units outside)"))
  expect_drawn(drawn_text(function() plot(fit, which = 2, level = 0.8)), "80% interval")
})

test_that("the overlap panel needs propensity scores kept in the fit", {
  no_scores <- fit
  no_scores$pihat <- NULL
  text <- drawn_text(function() plot(no_scores))
  expect_drawn(text, c("Residual sd by chain", "Per-unit effects"))
  expect_false("Overlap of treated and controls" %in% text)
  cases <- list(
    list(list(which = 3), "the fit has no propensity scores"),
    list(list(which = 4), "`which` must be among 1, 2 and 3"),
    list(list(which = 2, level = 95), "`level` must be a single number")
  )
  for (case in cases) {
    expect_error(do.call(plot, c(list(no_scores), case[[1]])), case[[2]], info = case[[2]])
  }
})

test_that("a trace of many chains keeps its legend short", {
  many <- small_fit(d, chains = 10, n_draws = 5, n_burn = 5)
  text <- drawn_text(function() plot(many, which = 1))
  expect_drawn(text, c("chain 7", "chains 8-10", "end of burn-in"))
  expect_false("chain 9" %in% text)
})

test_that("importance and effect curves plot with titles, labels and bands", {
  imp <- variable_importance(fit, type = "splits")
  expect_drawn(drawn_text(function() plot(imp, ensemble = c("mu", "tau"))),
                  c("Prognostic (mu)", "Effect (tau)", "pihat", "region",
                    "share of splits"))
  expect_false("Prognostic (mu)" %in% drawn_text(function() plot(imp, ensemble = "tau")))
  expect_error(plot(imp, ensemble = "sigma"), "`ensemble` must be among")
  effect <- variable_importance(fit)
  text <- drawn_text(function() plot(effect))
  expect_drawn(text, c("Effect (tau)", "region", "explained share of the effect lost without it",
                       "dotted line: no loss"))
  expect_false("Prognostic (mu)" %in% text)
  expect_error(plot(effect, ensemble = "mu"), "use variable_importance\\(type = \"splits\"\\)")
  expect_drawn(drawn_text(function() plot(effect_curve(fit, "x2", n_grid = 5, level = 0.9))),
                  c("Effect against x2", "posterior mean", "90% interval"))
  expect_drawn(drawn_text(function() plot(effect_curve(fit, "region"))),
                  c("Effect by region", levels(d$x$region)))
})

test_that("a summary tree plots every leaf's rule and units, and the explained share", {
  tree <- effect_tree(fit, level = 0.9)
  r2 <- 100 * tree$r2
  expect_drawn(drawn_text(function() plot(tree)),
               c(sprintf("Effect by subgroup: the leaves explain %.0f%% (%.0f-%.0f%%) of its variation",
                         r2[["mean"]], r2[["lower"]], r2[["upper"]]),
                 paste0(tree$leaves$rule, "  (", tree$leaves$units, " units)"),
                 "dot: posterior mean, bar: 90% interval, dashed line: average effect over all units"))
})
