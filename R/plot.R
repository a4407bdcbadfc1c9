#' Plot a Bayesian causal forest
#'
#' Two base-graphics panels: the trace of the residual standard deviation of
#' every chain over all iterations (the dashed line ends burn-in), and the
#' posterior mean and credible interval of the treatment effect of every
#' training unit, sorted by the mean (the dashed line is the ATE).
#'
#' @param x A fit from [orvex()].
#' @param which Panels to draw: 1 the trace, 2 the effects.
#' @param level Probability of the effect intervals.
#' @param ... Passed to the plotting functions.
#' @return `x`, invisibly.
#' @export
plot.orvex <- function(x, which = c(1L, 2L), level = 0.95, ...) {
  if (!is.numeric(which) || !length(which) || !all(which %in% 1:2)) abort("`which` must be among 1 and 2.")
  check_level(level)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  if (1L %in% which) {
    graphics::matplot(x$sigma, type = "l", lty = 1, col = seq_len(x$chains),
                      xlab = "iteration", ylab = "sigma", main = "Residual sd", ...)
    graphics::abline(v = x$n_burn + 0.5, lty = 2)
  }
  if (2L %in% which) {
    s <- predict(x, type = "tau", summary = TRUE, level = level)
    o <- order(s$mean)
    i <- seq_along(o)
    graphics::plot(i, s$mean[o], ylim = range(s$lower, s$upper), pch = 20, cex = 0.5,
                   xlab = "unit (sorted by estimated effect)", ylab = "treatment effect",
                   main = "Per-unit effects", ...)
    graphics::segments(i, s$lower[o], i, s$upper[o], col = grDevices::gray(0.6))
    graphics::points(i, s$mean[o], pch = 20, cex = 0.5)
    graphics::abline(h = mean(s$mean), lty = 2)
  }
  invisible(x)
}
