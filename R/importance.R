# What drives a fit: which covariates the effect depends on (or how often
# each input is split on), and how the effect moves with one covariate.

#' Variable importance of a Bayesian causal forest
#'
#' Which covariates drive the treatment effect. By default (`type =
#' "effect"`) each covariate of the effect ensemble is scored by how much of
#' the variation of the units' effects a summary loses without it: a shallow
#' summary tree is fitted to the posterior mean effect (as in
#' [effect_tree()]), then again without the covariate, and in every posterior
#' draw the share of that draw's variation of \eqn{\tau(x_i)} over the units
#' that the tree's leaf means explain is computed for both trees. The
#' importance is the drop in that share, draw by draw, with its posterior
#' mean and equal-tailed interval. A covariate along which the effect does
#' not vary is not needed by the tree and scores about 0; a moderator scores
#' the share of the heterogeneity that only it explains. With no
#' heterogeneity to speak of (see [effect_heterogeneity()]) every score is
#' near 0. It is the default because, on simulations with known moderators,
#' it ranked the two true moderators first and second in most replicates of
#' both designs, while split shares stay near uniform whatever the truth (the
#' figures are in the section "How the defaults were chosen" of
#' `vignette("orvex")`). The intervals describe the posterior, not a test: a
#' covariate that does nothing can have an interval above 0.
#'
#' `type = "splits"` gives instead each input's share of the splits of each
#' ensemble (prognostic and effect), draw by draw: the number of splits on
#' the input in all trees of the ensemble divided by the number of splits on
#' any input, over the kept draws of every chain (burn-in left out). Split
#' shares of a sum of many shallow trees are close to uniform whatever the
#' truth, so they say little about which covariates matter; they describe how
#' the sampler used the inputs. Draws in which an ensemble has no split at
#' all have no shares and are left out; when every draw is like that, the
#' shares are `NA`.
#'
#' @param object A fit from [orvex()].
#' @param type `"effect"` (the drop in explained variation of the effect) or
#'   `"splits"` (shares of splits).
#' @param level Probability of the credible intervals.
#' @param max_depth,min_units Depth and smallest leaf of the summary trees
#'   (`type = "effect"`); `min_units` defaults to 5% of the units, at least 5.
#' @return A data frame of class `"orvex_importance"` with columns `ensemble`
#'   (`"tau"` for the effect, `"mu"` for the prognostic part) and `input`,
#'   sorted by decreasing importance within each ensemble. For `type =
#'   "effect"`, one row per covariate of the effect ensemble with columns
#'   `importance` (posterior mean drop in the explained share), `lower` and
#'   `upper`; the attribute `"r2"` holds the posterior mean explained share of
#'   the tree with every covariate. For `type = "splits"`, one row per input
#'   of each ensemble with columns `share` (posterior mean share of splits),
#'   `lower`, `upper` and `splits` (posterior mean number of splits on the
#'   input). Plot it with [plot.orvex_importance()].
#' @seealso [effect_tree()], [effect_projection()], [effect_curve()].
#' @examples
#' set.seed(1)
#' n <- 150
#' x <- data.frame(a = runif(n), b = runif(n), c = factor(sample(letters[1:3], n, TRUE)))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$b + z * (1 + 2 * x$a) + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 50, n_burn = 50, seed = 1)
#' imp <- variable_importance(fit)
#' imp
#' plot(imp)
#' variable_importance(fit, type = "splits")
#' @export
variable_importance <- function(object, type = c("effect", "splits"), level = 0.95, max_depth = 3,
                                min_units = NULL) {
  verify_split_counts(object)
  type <- match.arg(type)
  probs <- interval_probs(check_level(level))
  out <- if (type == "effect") {
    max_depth <- check_depth(max_depth)
    min_units <- if (is.null(min_units)) default_min_units(object$n) else check_count(min_units, "min_units")
    effect_importance(predict(object, type = "tau"), training_covariates(object), max_depth,
                      min_units, probs)
  } else {
    kept <- kept_iterations(object)
    do.call(rbind, lapply(c("mu", "tau"), function(ensemble) {
      split_shares(object[[paste0("varcount_", ensemble)]][kept, , , drop = FALSE], ensemble, probs)
    }))
  }
  rownames(out) <- NULL
  structure(out, class = c("orvex_importance", "data.frame"), level = level, type = type,
            r2 = attr(out, "r2"), risk_difference = type == "effect" && binary_outcome(object))
}

# Rows of the effect importance from the draws x units effects and the
# covariates: the per-draw drop in the summary tree's explained share when
# each covariate is withheld.
effect_importance <- function(tau, covariates, max_depth, min_units, probs) {
  share <- tree_share(tau, colMeans(tau), max_depth, min_units)
  full <- share(covariates)
  drops <- matrix(withheld_drop(covariates, share, full), nrow(tau))
  out <- data.frame(ensemble = "tau", input = names(covariates), draw_summary(drops, probs),
                    stringsAsFactors = FALSE)
  names(out)[3L] <- "importance"
  out <- out[order(-out$importance, seq_len(nrow(out))), , drop = FALSE]
  structure(out, r2 = mean(full))
}

# Shares of one ensemble's splits from its kept iterations x inputs x chains
# counts, as rows of the importance table.
split_shares <- function(counts, ensemble, probs) {
  inputs <- dimnames(counts)[[2L]]
  per_draw <- matrix(aperm(counts, c(1L, 3L, 2L)), ncol = length(inputs))
  total <- rowSums(per_draw)
  shares <- per_draw[total > 0, , drop = FALSE] / total[total > 0]
  bounds <- if (nrow(shares)) {
    apply(shares, 2L, draw_interval, probs = probs)
  } else {
    matrix(NA_real_, 2L, length(inputs))
  }
  out <- data.frame(ensemble = ensemble, input = inputs,
                    share = if (nrow(shares)) colMeans(shares) else NA_real_,
                    lower = bounds[1L, ], upper = bounds[2L, ],
                    splits = colMeans(per_draw), stringsAsFactors = FALSE)
  out[order(-out$share, seq_along(inputs)), , drop = FALSE]
}

#' @export
print.orvex_importance <- function(x, digits = 3, ...) {
  interval <- paste0("posterior mean and ", format(100 * attr(x, "level")), "% interval over draws")
  if (identical(attr(x, "type"), "effect")) {
    cat("Importance for the effect: drop in the share of each draw's variation of the effects\n",
        "that a summary tree explains when the covariate is withheld, ", interval, "\n", sep = "")
    print(data.frame(x[c("input", "importance", "lower", "upper")], row.names = NULL), digits = digits,
          row.names = FALSE)
    cat("\nShare explained by the tree with every covariate: ", format(attr(x, "r2"), digits = digits),
        "\n", sep = "")
    scale_note(x)
    return(invisible(x))
  }
  cat("Share of splits per input, ", interval, "\n", sep = "")
  labels <- c(mu = "Prognostic ensemble (mu)", tau = "Effect ensemble (tau)")
  for (e in c("mu", "tau")) {
    part <- x[x$ensemble == e, c("input", "share", "lower", "upper", "splits")]
    cat("\n", labels[[e]], ":\n", sep = "")
    print(data.frame(part, row.names = NULL), digits = digits, row.names = FALSE)
  }
  invisible(x)
}

#' Plot variable importance
#'
#' One dot chart per ensemble: each input's posterior mean importance (the
#' drop in the explained share of the effect's variation, or the share of
#' splits) with its credible interval, largest on top.
#'
#' @param x A table from [variable_importance()].
#' @param ensemble Ensembles to draw: `"mu"`, `"tau"` or both, among those
#'   of the table (the effect importance has `"tau"` only).
#' @param ... Passed to [graphics::plot.default()] for every panel.
#' @return `x`, invisibly.
#' @export
plot.orvex_importance <- function(x, ensemble = c("tau", "mu"), ...) {
  if (!is.character(ensemble) || !length(ensemble) || !all(ensemble %in% c("mu", "tau"))) {
    abort("`ensemble` must be among \"mu\" and \"tau\".")
  }
  splits <- !identical(attr(x, "type"), "effect")
  if (!splits && !"tau" %in% ensemble) {
    abort("`ensemble` must include \"tau\": the effect importance has no prognostic rows; ",
          "use variable_importance(type = \"splits\") for shares of both ensembles.")
  }
  ensemble <- intersect(unique(ensemble), x$ensemble)
  titles <- c(mu = "Prognostic (mu)", tau = "Effect (tau)")
  value <- if (splits) "share" else "importance"
  # The left margin fits the longest input name, so no label is cut; a single
  # panel keeps the caller's layout.
  width <- max(graphics::strwidth(x$input, units = "inches", cex = 0.9), 0.3)
  margins <- c(1.3, width + 0.25, 0.6, 0.2)
  old <- if (length(ensemble) > 1L) {
    graphics::par(mfrow = c(1L, length(ensemble)), mai = margins)
  } else {
    graphics::par(mai = margins)
  }
  on.exit(graphics::par(old))
  # Two short caption lines fit under a panel half a page wide.
  caption <- c(paste0("dot: posterior mean, bar: ", format(100 * attr(x, "level")), "% interval"),
               if (splits) "dotted line: equal shares" else "dotted line: no loss")
  for (e in ensemble) {
    part <- x[x$ensemble == e, , drop = FALSE]
    part <- part[rev(seq_len(nrow(part))), , drop = FALSE]
    k <- nrow(part)
    centre <- part[[value]]
    xlim <- if (splits) c(0, max(c(part$upper, centre, 0.05), na.rm = TRUE)) else
      range(c(part$lower, part$upper, 0, 0.05), na.rm = TRUE)
    graphics::plot(centre, seq_len(k), xlim = xlim, ylim = c(0.5, k + 0.5),
                   yaxt = "n", pch = 19,
                   xlab = if (splits) "share of splits" else "explained share of the effect lost without it",
                   ylab = "", main = titles[[e]], ...)
    graphics::segments(part$lower, seq_len(k), part$upper, seq_len(k), lwd = 2,
                       col = grDevices::gray(0.55))
    graphics::points(centre, seq_len(k), pch = 19)
    graphics::axis(2L, at = seq_len(k), labels = part$input, las = 1L, cex.axis = 0.9,
                   tick = FALSE)
    graphics::abline(v = if (splits) 1 / k else 0, lty = 3, col = grDevices::gray(0.5))
    graphics::mtext(caption, side = 1L, line = c(4.1, 4.8), cex = 0.8 * graphics::par("cex"))
  }
  invisible(x)
}

#' How the treatment effect varies with one covariate
#'
#' A partial-dependence curve of the effect \eqn{\tau}: for each value `v` on a
#' grid, the covariate is set to `v` for every unit of `newdata` while the
#' other covariates keep their observed values, the effects are predicted with
#' [predict.orvex()], and the average over the units is taken draw by draw. The
#' curve is the posterior mean of that average and the band its equal-tailed
#' credible interval over the draws.
#'
#' The curve answers "what would the average effect over these units be if all
#' of them had this value of the covariate"; with strongly related covariates
#' it also visits combinations that do not occur in the data, where the trees
#' extrapolate. A covariate that the effect ensemble does not use gives a flat
#' curve, so it is refused.
#'
#' @param object A fit from [orvex()].
#' @param variable Name of a covariate of the effect ensemble (a column of
#'   `x_moderate`).
#' @param newdata Units to average over, with the effect ensemble's columns;
#'   by default the training units (each with its group's terms, for a fit
#'   with random effects by group). When the effect trees split on the
#'   propensity score too (`pihat_in = "both"` in [orvex()]), each unit keeps
#'   its own score as the covariate moves: the fit's for the training units,
#'   the fit's propensity model's for `newdata`.
#' @param grid Values of the covariate: numbers for a continuous input, levels
#'   for a factor. By default `n_grid` equally spaced values over the range of
#'   the covariate in `newdata` (its distinct values when there are at most
#'   `n_grid`), or every level of a factor.
#' @param n_grid Number of grid values of a continuous covariate.
#' @param level Probability of the credible band.
#' @return A data frame of class `"orvex_curve"` with columns `value`, `mean`,
#'   `lower` and `upper`, one row per grid value; the draws of the average
#'   effect (draws x grid values) are in its attribute `"draws"`. Plot it with
#'   [plot.orvex_curve()].
#' @seealso [variable_importance()], [predict.orvex()].
#' @examples
#' set.seed(1)
#' n <- 150
#' x <- data.frame(a = runif(n), b = factor(sample(letters[1:3], n, TRUE)))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$a + z * (1 + 2 * x$a) + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 50, n_burn = 50, seed = 1)
#' curve_a <- effect_curve(fit, "a", n_grid = 10)
#' plot(curve_a)
#' plot(effect_curve(fit, "b"))
#' @export
effect_curve <- function(object, variable, newdata = NULL, grid = NULL, n_grid = 20,
                         level = 0.95) {
  verify_fit(object)
  probs <- interval_probs(check_level(level))
  n_grid <- check_count(n_grid, "n_grid", min = 2)
  inputs <- setdiff(recipe_columns(object$recipe_tau), if (object$has_pihat) "pihat")
  if (!is.character(variable) || length(variable) != 1L || is.na(variable)) {
    abort("`variable` must be the name of one covariate.")
  }
  if (!variable %in% inputs) {
    abort("`variable` must be an input of the effect ensemble: ",
          paste0("`", inputs, "`", collapse = ", "), ".")
  }
  own <- is.null(newdata)
  newdata <- if (own) training_covariates(object) else as_newdata(newdata)
  # Effect trees that split on the score see each unit's own score, held as
  # the covariate moves, as any other input is.
  pihat <- if (pihat_in_effect(object)) {
    if (own) {
      object$pihat
    } else if (is.null(object$pihat_model)) {
      abort("the fit's effect trees split on the propensity score, and its scores (",
            propensity_label(object$pihat_method), ") cannot be computed for `newdata`.")
    } else {
      new_unit_scores(object, newdata)
    }
  }
  # The training units keep their own groups' terms; units of `newdata` have
  # no group, so theirs are drawn from the groups' distribution.
  if (!own && has_groups(object)) {
    message("The units of `newdata` have no group: their group terms are drawn from the groups' fitted ",
            "distribution, draw by draw.")
  }
  if (!variable %in% names(newdata)) abort("`newdata` lacks the column `", variable, "`.")
  is_factor <- variable %in% object$recipe_tau$cat
  grid <- curve_grid(grid, newdata[[variable]], is_factor, object$recipe_tau$levels[[variable]],
                     n_grid)
  draws <- vapply(seq_along(grid), function(g) {
    at <- newdata
    at[[variable]] <- if (is_factor) factor(rep(grid[g], nrow(at)), levels = levels(grid)) else grid[g]
    groups <- if (own && has_groups(object)) object$group_levels[object$groups]
    rowMeans(suppressMessages(predict(object, at, type = "tau", groups = groups, pihat = pihat)))
  }, numeric(total_draws(object)))
  draws <- matrix(draws, ncol = length(grid))
  bounds <- apply(draws, 2L, draw_interval, probs = probs)
  structure(data.frame(value = grid, mean = colMeans(draws), lower = bounds[1L, ],
                       upper = bounds[2L, ]),
            class = c("orvex_curve", "data.frame"), variable = variable, level = level,
            draws = draws, observed = if (!is_factor) newdata[[variable]],
            risk_difference = binary_outcome(object))
}

# The grid of an effect curve: checked user values or a default over the
# covariate's values.
curve_grid <- function(grid, values, is_factor, levels, n_grid) {
  if (is_factor) {
    if (is.null(grid)) return(factor(levels, levels = levels))
    grid <- as.character(grid)
    bad <- setdiff(grid, levels)
    if (!length(grid) || anyNA(grid) || length(bad)) {
      abort("`grid` must hold levels of the factor; not among them: ",
            paste(unique(bad), collapse = ", "), ".")
    }
    return(factor(unique(grid), levels = levels))
  }
  if (is.null(grid)) {
    if (!(is.numeric(values) || is.logical(values))) abort("the covariate in `newdata` must be numeric.")
    distinct <- sort(unique(as.numeric(values)))
    if (length(distinct) <= n_grid) return(distinct)
    return(seq(distinct[1L], distinct[length(distinct)], length.out = n_grid))
  }
  if (!is.numeric(grid) || !length(grid) || any(!is.finite(grid))) {
    abort("`grid` must be finite numbers for a continuous covariate.")
  }
  sort(unique(as.numeric(grid)))
}

# The effect ensemble's covariates of the training units, as given: the
# user's, without the propensity score that the effect trees may also split
# on (a summary describes the effect by the covariates, not by the score).
training_covariates <- function(object) {
  object$covariates[intersect(recipe_columns(object$recipe_tau), names(object$covariates))]
}

#' @export
print.orvex_curve <- function(x, digits = 3, ...) {
  cat("Average effect against `", attr(x, "variable"), "`, posterior mean and ",
      format(100 * attr(x, "level")), "% interval\n", sep = "")
  print(data.frame(unclass(x)[c("value", "mean", "lower", "upper")]), digits = digits,
        row.names = FALSE)
  scale_note(x)
  invisible(x)
}

#' Plot an effect curve
#'
#' The average effect against the covariate with its credible band (a
#' continuous covariate, with the observed values as a rug) or with one
#' interval per level (a factor).
#'
#' @param x A curve from [effect_curve()].
#' @param ... Passed to [graphics::plot.default()].
#' @return `x`, invisibly.
#' @export
plot.orvex_curve <- function(x, ...) {
  variable <- attr(x, "variable")
  band <- paste0(format(100 * attr(x, "level")), "% interval")
  ylim <- with_headroom(c(x$lower, x$upper), 0.25)
  ylab <- effect_axis_label(x, "average treatment effect")
  if (is.factor(x$value)) {
    k <- nrow(x)
    graphics::plot(seq_len(k), x$mean, ylim = ylim, xlim = c(0.5, k + 0.5), xaxt = "n",
                   pch = 19, xlab = "", ylab = ylab,
                   main = paste("Effect by", variable), ...)
    graphics::segments(seq_len(k), x$lower, seq_len(k), x$upper, lwd = 2,
                       col = grDevices::gray(0.55))
    graphics::points(seq_len(k), x$mean, pch = 19)
    # Level names stand upright when they are many or long, so they never overlap.
    upright <- k > 8L || max(nchar(as.character(x$value))) > 6L
    graphics::axis(1L, at = seq_len(k), labels = as.character(x$value),
                   las = if (upright) 2L else 1L, cex.axis = if (upright) 0.75 else 1)
    graphics::mtext(variable, side = 1L, line = if (upright) 3.5 else 2.5, cex = 0.8)
    graphics::legend("topleft", c("posterior mean", band), pch = c(19, NA), lty = c(NA, 1),
                     lwd = c(NA, 2), col = c("black", grDevices::gray(0.55)), bty = "n",
                     cex = 0.8)
  } else {
    graphics::plot(x$value, x$mean, type = "n", ylim = ylim, xlab = variable, ylab = ylab,
                   main = paste("Effect against", variable), ...)
    graphics::polygon(c(x$value, rev(x$value)), c(x$lower, rev(x$upper)),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(x$value, x$mean, lwd = 2, col = "steelblue4")
    observed <- attr(x, "observed")
    if (!is.null(observed)) graphics::rug(observed, col = grDevices::gray(0.4))
    graphics::legend("topleft", c("posterior mean", band), lwd = c(2, 8),
                     col = c("steelblue4", grDevices::adjustcolor("steelblue", 0.3)),
                     bty = "n", cex = 0.8)
  }
  invisible(x)
}
