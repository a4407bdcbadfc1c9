#' Plot a Bayesian causal forest
#'
#' Up to three base-graphics panels, each with a legend:
#'
#' 1. Trace of the residual standard deviation, one line per chain over all
#'    iterations; the dashed vertical line ends burn-in. Chains that wander
#'    apart after burn-in have not converged. A binary outcome has no
#'    residual sd to trace: the panel traces the ATE (a risk difference)
#'    over the kept draws of each chain instead.
#' 2. Per-unit treatment effects of the training units (risk differences for
#'    a binary outcome), sorted by posterior
#'    mean, with credible intervals; treated units and controls in different
#'    colours. Horizontal lines mark the posterior mean ATT (average over the
#'    treated) and ATE (average over all units), with their values in the
#'    legend.
#' 3. Overlap: the distribution of the propensity scores of the treated units
#'    and of the controls, drawn when the fit stores its propensity scores
#'    (`fit$pihat`). Dashed lines at 0.01 and 0.99 mark scores so extreme that
#'    effects there rest on extrapolation from the other group.
#'
#' @param x A fit from [orvex()].
#' @param which Panels to draw, among 1 (trace), 2 (effects) and 3 (overlap).
#'   By default all that the fit can draw.
#' @param level Probability of the effect intervals.
#' @param ... Passed to [graphics::plot.default()] for every panel.
#' @return `x`, invisibly.
#' @seealso [variable_importance()] and [effect_curve()] for what drives the
#'   effect.
#' @export
plot.orvex <- function(x, which = NULL, level = 0.95, ...) {
  verify_fit(x)
  has_pihat <- !is.null(x[["pihat"]])
  if (is.null(which)) which <- if (has_pihat) 1:3 else 1:2
  if (!is.numeric(which) || !length(which) || !all(which %in% 1:3)) {
    abort("`which` must be among 1, 2 and 3.")
  }
  if (3L %in% which && !has_pihat) {
    abort("`which` asks for the overlap panel (3), but the fit has no propensity scores.")
  }
  check_level(level)
  which <- unique(which)
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  for (panel in which) {
    switch(panel,
           plot_trace(x, ...),
           plot_unit_effects(x, level, ...),
           plot_overlap(x[["pihat"]], x$z, ...))
  }
  invisible(x)
}

# Colours that stay apart for colour-blind readers (Okabe and Ito).
chain_colours <- function(k) {
  rep_len(c("#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2", "#D55E00", "#CC79A7",
            "#999999"), k)
}
group_colours <- c(treated = "#D55E00", control = "#0072B2")

# Room above the data for a legend: the upper limit is raised by `share` of
# the range.
with_headroom <- function(values, share) {
  r <- range(values)
  c(r[1L], r[2L] + share * diff(r))
}

plot_trace <- function(x, ...) {
  col <- chain_colours(x$chains)
  binary <- binary_outcome(x)
  if (binary) {
    values <- matrix(main_draws(x)[, , "ATE"], x$n_draws)
    graphics::matplot(kept_iterations(x), values, type = "l", lty = 1, col = col,
                      ylim = with_headroom(values, 0.3), xlab = "iteration",
                      ylab = "ATE (risk difference)", main = "ATE by chain", ...)
  } else {
    graphics::matplot(x$sigma, type = "l", lty = 1, col = col, ylim = with_headroom(x$sigma, 0.3),
                      xlab = "iteration", ylab = "residual sd", main = "Residual sd by chain", ...)
    graphics::abline(v = x$n_burn + 0.5, lty = 2)
  }
  shown <- min(x$chains, 8L)
  labels <- paste("chain", seq_len(shown))
  if (x$chains > shown) labels[shown] <- paste0("chains ", shown, "-", x$chains)
  graphics::legend("topright", c(labels, if (!binary) "end of burn-in"),
                   lty = c(rep(1, shown), if (!binary) 2),
                   col = c(col[seq_len(shown)], if (!binary) "black"), bg = "white", cex = 0.8,
                   ncol = if (shown > 4L) 2L else 1L)
}

plot_unit_effects <- function(x, level, ...) {
  draws <- predict(x, type = "tau")
  probs <- interval_probs(level)
  bounds <- apply(draws, 2L, draw_interval, probs = probs)
  est <- colMeans(draws)
  treated <- x$z == 1L
  att <- mean(rowMeans(draws[, treated, drop = FALSE]))
  ate <- mean(rowMeans(draws))
  o <- order(est)
  i <- seq_along(o)
  col <- ifelse(treated[o], group_colours[["treated"]], group_colours[["control"]])
  # Intervals fade more when there are many units, so the means stay visible.
  fade <- if (x$n > 500L) 0.15 else 0.4
  graphics::plot(i, est[o], type = "n", ylim = with_headroom(bounds, 0.35),
                 xlab = "unit (sorted by estimated effect)",
                 ylab = if (binary_outcome(x)) "risk difference" else "treatment effect",
                 main = "Per-unit effects", ...)
  # Treated units are drawn last, so that the many controls of an
  # observational study do not hide the units the ATT is about.
  layers <- list(!treated[o], treated[o])
  for (k in layers) {
    graphics::segments(i[k], bounds[1L, o[k]], i[k], bounds[2L, o[k]],
                       col = grDevices::adjustcolor(col[k], fade))
  }
  for (k in layers) {
    graphics::points(i[k], est[o[k]], pch = 20, cex = if (x$n > 500L) 0.4 else 0.7, col = col[k])
  }
  graphics::abline(h = att, lty = 1, lwd = 2)
  graphics::abline(h = ate, lty = 2, lwd = 2, col = "grey35")
  graphics::legend("topleft", bg = "white", cex = 0.8,
                   c("treated unit", "control unit", paste0(format(100 * level), "% interval"),
                     paste("ATT", format(att, digits = 3)), paste("ATE", format(ate, digits = 3))),
                   pch = c(20, 20, NA, NA, NA), lty = c(NA, NA, 1, 1, 2), lwd = c(NA, NA, 1, 2, 2),
                   col = c(group_colours, grDevices::gray(0.6), "black", "grey35"))
}

# A mirrored histogram: treated units above the axis, controls below, each as
# a density so that groups of different sizes compare.
plot_overlap <- function(pihat, z, ...) {
  breaks <- seq(0, 1, by = 0.025)
  density_of <- function(p) graphics::hist(p, breaks = breaks, plot = FALSE)$density
  up <- density_of(pihat[z == 1L])
  down <- density_of(pihat[z == 0L])
  top <- max(up, down)
  graphics::plot(c(0, 1), c(-top, 1.5 * top), type = "n", yaxt = "n", xlab = "propensity score",
                 ylab = "density (controls below the axis)",
                 main = "Overlap of treated and controls", ...)
  ticks <- pretty(c(0, top))
  graphics::axis(2L, at = c(-rev(ticks[-1L]), ticks), labels = c(rev(ticks[-1L]), ticks))
  left <- utils::head(breaks, -1L)
  right <- breaks[-1L]
  graphics::rect(left, 0, right, up, col = group_colours[["treated"]], border = "white")
  graphics::rect(left, -down, right, 0, col = group_colours[["control"]], border = "white")
  graphics::abline(h = 0)
  graphics::abline(v = c(0.01, 0.99), lty = 2)
  outside <- sum(pihat < 0.01 | pihat > 0.99)
  graphics::legend("top", bg = "white", cex = 0.8,
                   c(sprintf("treated (%d units)", sum(z == 1L)),
                     sprintf("control (%d units)", sum(z == 0L)),
                     sprintf("0.01 and 0.99 (%d units outside)", outside)),
                   fill = c(group_colours, NA), border = c("white", "white", NA),
                   lty = c(NA, NA, 2))
}
