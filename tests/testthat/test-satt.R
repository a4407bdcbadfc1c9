# Posterior mean and quantiles of the per-draw sample average, through .Call.

# Draws made of one single-leaf tree each, so that with tau trees and y_sd 1
# the per-draw averages are exactly the given values.
constant_draws <- function(values) lapply(values, function(v) sprintf("1 m %s \n", v))

test_that("quantiles interpolate the per-draw averages (type 5), with infinite tails", {
  cases <- list(
    list(averages = c(3, 1, 4, 2), probs = c(0.125, 0.25, 0.5, 0.75, 0.9),
         quantiles = c(1, 1.5, 2.5, 3.5, 4)),
    list(averages = c(3, 1, 4, 2), probs = c(0, 0.5, 1), quantiles = c(1, 2.5, 4)),
    list(averages = c(3, 1, 4, 2), probs = c(-0.1, 1.1, 0.5), quantiles = c(-Inf, Inf, 2.5)),
    list(averages = 7, probs = c(0, 0.3, 0.5, 1, 1.5), quantiles = c(7, 7, 7, 7, Inf)),
    list(averages = c(3, 1, 4, 2), probs = numeric(0), quantiles = numeric(0))
  )
  for (case in cases) {
    nd <- length(case$averages)
    out <- read_stored("satt", draws = constant_draws(case$averages), is_tau = TRUE,
                       probs = case$probs)
    label <- paste("probs", paste(case$probs, collapse = " "))
    expect_null(out$error, label = label)
    expect_identical(out$value, list(mean = mean(case$averages), quantiles = case$quantiles),
                     label = label)
    expect_identical(out$console, c(sizes_line(nd, 1), progress_lines(seq_len(nd) - 1, nd)),
                     label = label)
  }
})

test_that("the averages are the row means of the predictions, on the outcome's scale", {
  probs <- c(0.1, 0.5, 0.8)
  for (is_tau in c(FALSE, TRUE)) {
    predicted <- read_stored("predict", is_tau = is_tau, y_mean = 10, y_sd = 2)$value
    averages <- rowMeans(predicted)
    out <- read_stored("satt", is_tau = is_tau, y_mean = 10, y_sd = 2, probs = probs)
    expect_equal(out$value, list(mean = mean(averages),
                                 quantiles = unname(quantile(averages, probs, type = 5))),
                 label = paste("is_tau", is_tau))
  }
})

test_that("a NaN average or probability stops after every draw has been read", {
  x_cat <- stored_x_cat
  x_cat[1, 4] <- 5L  # a level in neither set of the categorical rule
  unknown <- "[get_bn]: could not find value of categorical predictor in either left or right cutset!"
  cases <- list(
    list(name = "NA in probs", probs = c(0.5, NA), X_cat = stored_x_cat,
         console = c(sizes_line(3, 3), progress_lines(0:2, 3))),
    list(name = "unroutable observation", probs = 0.5, X_cat = x_cat,
         console = c(sizes_line(3, 3), rbind(progress_lines(0:2, 3), unknown)))
  )
  for (case in cases) {
    for (routine in c("satt", "weighted")) {
      out <- read_stored(routine, X_cat = case$X_cat, probs = case$probs)
      label <- paste(case$name, routine)
      expect_identical(out$error, "quantile(): detected NaN", label = label)
      expect_identical(out$console, as.vector(case$console), label = label)
    }
  }
})

test_that("every draw holding no trees averages to y_mean for mu trees and 0 for tau trees", {
  draws <- list(character(0), character(0), character(0))
  mu <- read_stored("satt", draws = draws, y_mean = 7, y_sd = 3, probs = c(0, 1))
  tau <- read_stored("satt", draws = draws, is_tau = TRUE, y_mean = 7, y_sd = 3, probs = c(0, 1))
  expect_identical(mu$value, list(mean = 7, quantiles = c(7, 7)))
  expect_identical(tau$value, list(mean = 0, quantiles = c(0, 0)))
})
