# Posterior mean and quantiles of the per-draw weighted sample average,
# through .Call.

test_that("the weighted average weighs each observation's fit", {
  probs <- c(0.2, 0.5, 0.9)
  cases <- list(
    list(weights = c(1, 0, 3, 0.5), is_tau = TRUE),
    list(weights = c(2, -1, 0.5, 1), is_tau = FALSE),
    # weights beyond the observations are not read
    list(weights = c(1, 0, 3, 0.5, 1e6, NaN), is_tau = FALSE)
  )
  for (case in cases) {
    w <- case$weights[1:4]
    averages <- 3 * drop(stored_sums %*% w) / sum(w) + if (case$is_tau) 0 else 10
    out <- read_stored("weighted", weights = case$weights, is_tau = case$is_tau,
                       y_mean = 10, y_sd = 3, probs = probs)
    label <- paste("weights", paste(case$weights, collapse = " "))
    expect_null(out$error, label = label)
    expect_equal(out$value, list(mean = mean(averages),
                                 quantiles = unname(quantile(averages, probs, type = 5))),
                 label = label)
  }
})

test_that("equal weights give the unweighted average", {
  for (is_tau in c(FALSE, TRUE)) {
    args <- list(is_tau = is_tau, y_mean = -2, y_sd = 1.5, probs = c(0.25, 0.75))
    plain <- do.call(read_stored, c("satt", args))
    weighted <- do.call(read_stored, c("weighted", args, list(weights = rep(2.5, 4))))
    expect_equal(weighted$value, plain$value, label = paste("is_tau", is_tau))
    expect_identical(weighted$console, plain$console)
  }
})

test_that("too few weights, or weights summing to 0, stop after the sizes line", {
  cases <- list(
    list(weights = c(1, 1, 1), error = "Index out of bounds: [index=3; extent=3]."),
    list(weights = numeric(0), error = "Index out of bounds: [index=0; extent=0]."),
    list(weights = c(1, -1, 0.5, -0.5, 9),
         error = "weights: the first 4 weights sum to 0, so the weighted average is undefined")
  )
  for (case in cases) {
    out <- read_stored("weighted", weights = case$weights)
    expect_null(out$value)
    expect_identical(out$error, case$error)
    expect_identical(out$console, sizes_line(3, 3))
  }
})
