# Statistical checks on simulated data with known effects. Every fit is
# seeded, so the figures are the same on every run; the bounds allow for the
# sampling error of the checks themselves. ORVEX_LONG_TESTS=1 runs the
# calibration check on ten times as many replicates with full-size fits.

long_tests <- identical(Sys.getenv("ORVEX_LONG_TESTS"), "1")

# These checks are about statistics, not memory (fits with and without graphs,
# reads and averages are taken by the other tests too).
skip_statistics_if_sanitized()

rmse <- function(a, b) sqrt(mean((a - b)^2))

test_that("average and per-unit effects are recovered", {
  d <- simulate_causal(400, seed = 1, scale = 3, shift = 10)
  fit <- orvex(d$y, d$z, d$x, pihat = d$pihat, graphs = d$graphs, n_trees_mu = 100,
               n_trees_tau = 30, n_draws = 300, n_burn = 200, chains = 1, seed = 1)
  e <- suppressWarnings(summary(fit))$effects
  truth <- c(ATT = mean(d$tau[d$z == 1]), ATE = mean(d$tau))
  for (what in names(truth)) {
    expect_lte(e[what, "lower"], truth[[what]])
    expect_gte(e[what, "upper"], truth[[what]])
  }
  # posterior means explain most of the spread of the true functions
  expect_lt(rmse(colMeans(predict(fit)), d$tau), 0.5 * sd(d$tau))
  expect_lt(rmse(colMeans(predict(fit, type = "mu")), d$mu), 0.5 * sd(d$mu))
})

test_that("ATT intervals are calibrated over repeated data sets", {
  settings <- if (long_tests) {
    list(reps = 200, n_trees_mu = 200, n_trees_tau = 50, iterations = 1000)
  } else {
    list(reps = 20, n_trees_mu = 50, n_trees_tau = 20, iterations = 500)
  }
  res <- vapply(seq_len(settings$reps), function(r) {
    d <- simulate_causal(150, seed = 1000 + r, scale = 2, shift = -5)
    fit <- orvex(d$y, d$z, d$x, pihat = d$pihat, n_trees_mu = settings$n_trees_mu,
                 n_trees_tau = settings$n_trees_tau, n_draws = settings$iterations,
                 n_burn = settings$iterations, chains = 1, seed = r)
    e <- suppressWarnings(summary(fit))$effects["ATT", ]
    truth <- mean(d$tau[d$z == 1])
    c(covered = e$lower <= truth && truth <= e$upper,
      z = (e$mean - truth) / ((e$upper - e$lower) / (2 * qnorm(0.975))))
  }, numeric(2))
  # coverage consistent with 95%, and errors on the scale the intervals claim
  expect_gte(sum(res["covered", ]), qbinom(0.001, settings$reps, 0.95))
  expect_lt(sum(res["z", ]^2), qchisq(0.999, settings$reps))
  expect_gt(sum(res["z", ]^2), qchisq(0.001, settings$reps))
})

test_that("graph splits beat random subsets where the effect is smooth over the graph", {
  # 40 regions on a path, about 7 units each; the effect depends on the
  # region only and rises and falls along the path.
  runs <- expand.grid(seed = 1:3, cut_type = c(NA, 0:3))
  runs$rmse <- NA_real_
  for (k in seq_len(nrow(runs))) {
    d <- simulate_causal(300, seed = runs$seed[k], n_levels = 40, x2_effect = 0, region_effect = 1.5)
    graph <- !is.na(runs$cut_type[k])
    fit <- orvex(d$y, d$z, d$x, x_moderate = d$x["region"], pihat = d$pihat,
                 graphs = if (graph) d$graphs, cut_type = if (graph) runs$cut_type[k] else 0,
                 n_trees_mu = 50, n_trees_tau = 20, n_draws = 200, n_burn = 200, chains = 1,
                 seed = runs$seed[k])
    runs$rmse[k] <- rmse(colMeans(predict(fit)), d$tau)
  }
  subsets <- runs[is.na(runs$cut_type), ]
  graphs <- runs[!is.na(runs$cut_type), ]
  baseline <- subsets$rmse[match(graphs$seed, subsets$seed)]
  expect_true(all(graphs$rmse < 0.85 * baseline),
              label = paste(format(graphs$rmse / baseline, digits = 3), collapse = " "))
})
