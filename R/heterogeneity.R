# For whom the effect is larger, and which covariates drive that: summaries
# of the posterior of the training units' effects tau(x_i). Each summary is
# taken draw by draw from the draws x units matrix of predict(type = "tau"),
# so its uncertainty is the posterior's. The working functions take that
# matrix and the covariates, not the fit.

# A draw whose effects vary less than this, relative to their size, has no
# spread to explain: all its trees are single leaves, and what is left is
# rounding.
flat_tolerance <- sqrt(.Machine$double.eps)

# Each draw's standard deviation of the effects over the units.
spread_draws <- function(tau) sqrt(rowSums((tau - rowMeans(tau))^2) / (ncol(tau) - 1L))

# Share of each draw's variation of the effects over the units that a
# summary of the draw (`fitted`, draws x units) explains. A flat draw counts
# as explaining nothing.
explained_share <- function(tau, fitted) {
  centre <- rowMeans(tau)
  total <- rowSums((tau - centre)^2)
  flat <- sqrt(total / ncol(tau)) <= flat_tolerance * pmax(1, abs(centre))
  ifelse(flat, 0, 1 - rowSums((tau - fitted)^2) / total)
}

# Each draw's means over the groups `group` (one value per unit), unit by unit.
group_fit <- function(tau, group) {
  group <- as.integer(factor(group))
  members <- diag(max(group))[group, , drop = FALSE]
  sweep(tau %*% members, 2L, colSums(members), "/") %*% t(members)
}

# Each draw's least-squares projection on the columns of `design`.
linear_fit <- function(tau, design) t(qr.fitted(qr(design), t(tau)))

# A shallow regression tree of `target` (one value per unit) on the
# covariates; without covariates, one leaf. Returns the leaf of every unit
# and the rpart fit.
summary_tree <- function(target, covariates, max_depth, min_units) {
  if (!ncol(covariates)) return(list(fit = NULL, leaf = rep(1L, length(target))))
  data <- cbind(data.frame(.effect = target), covariates)
  control <- rpart::rpart.control(maxdepth = max_depth, minbucket = min_units,
                                  minsplit = 2L * min_units, cp = 0.01, xval = 0L)
  fit <- rpart::rpart(.effect ~ ., data = data, method = "anova", control = control)
  list(fit = fit, leaf = fit$where)
}

# Per-draw drop in the share of the effects' variation that a summary
# explains when one covariate is withheld from it: a draws x covariates
# matrix. `share(covariates)` gives the summary's per-draw shares, `full`
# those with every covariate.
withheld_drop <- function(covariates, share, full = share(covariates)) {
  vapply(names(covariates), function(v) full - share(covariates[setdiff(names(covariates), v)]),
         numeric(length(full)))
}

tree_share <- function(tau, target, max_depth, min_units) {
  function(covariates) {
    explained_share(tau, group_fit(tau, summary_tree(target, covariates, max_depth, min_units)$leaf))
  }
}

linear_share <- function(tau) {
  function(covariates) {
    design <- if (ncol(covariates)) stats::model.matrix(~ ., covariates) else matrix(1, ncol(tau), 1L)
    explained_share(tau, linear_fit(tau, design))
  }
}

# Mean and equal-tailed interval of every column of a draws matrix.
draw_summary <- function(draws, probs) {
  bounds <- apply(draws, 2L, draw_interval, probs = probs)
  data.frame(mean = colMeans(draws), lower = bounds[1L, ], upper = bounds[2L, ])
}

default_min_units <- function(n) max(5L, ceiling(0.05 * n))

# The line that tells a summary's reader that its effects are risk
# differences, for summaries of a binary outcome's fit.
scale_note <- function(x) {
  if (isTRUE(attr(x, "risk_difference"))) {
    cat("(Binary outcome: effects are risk differences, on the probability scale.)\n")
  }
}

# An effect axis's label, naming the risk difference for a binary outcome.
effect_axis_label <- function(x, label) {
  if (isTRUE(attr(x, "risk_difference"))) paste(label, "(risk difference)") else label
}

#' A summary tree of the treatment effect
#'
#' A shallow regression tree (rpart) fitted to the posterior mean effect of
#' the training units on the effect ensemble's covariates, read back against
#' the draws: each leaf's subgroup effect is, draw by draw, the mean of
#' \eqn{\tau(x_i)} over the leaf's units, with its posterior mean and
#' equal-tailed credible interval; and the share of each draw's variation of
#' the effects over the units that the leaf means explain (an R-squared per
#' draw) says how much of the heterogeneity the few subgroups capture.
#'
#' The tree is a summary of the posterior, not a test: it is chosen from the
#' same data, so the leaves' intervals are honest about the effects within
#' the leaves but not about how the leaves were found. Read it together with
#' [effect_heterogeneity()], which says whether there is heterogeneity to
#' summarise at all.
#'
#' @param object A fit from [orvex()].
#' @param max_depth Largest number of splits from the root to a leaf.
#' @param min_units Fewest units in a leaf; by default 5% of the units (at
#'   least 5), so that every subgroup is worth reading.
#' @param level Probability of the credible intervals.
#' @return An object of class `"orvex_tree"`: `leaves` (a data frame with
#'   columns `leaf`, `rule`, `units`, `mean`, `lower`, `upper`, one row per
#'   leaf), `r2` (posterior mean and interval of the explained share),
#'   `unit_leaf` (the leaf of every training unit), `draws` (draws x leaves
#'   matrix of the subgroup effects), `r2_draws`, `average` (posterior mean of
#'   the average effect over all units) and `tree` (the rpart fit), with
#'   attributes `level`, `max_depth` and `min_units`. Plot it with
#'   [plot.orvex_tree()].
#' @references Hahn, P. R., Murray, J. S. and Carvalho, C. M. (2020), section
#'   on the data example; Woody, S., Carvalho, C. M. and Murray, J. S. (2021).
#'   Model interpretation through lower-dimensional posterior summarization.
#'   Journal of Computational and Graphical Statistics 30(1), 144-161.
#' @seealso [effect_heterogeneity()], [effect_projection()],
#'   [variable_importance()].
#' @examples
#' set.seed(1)
#' n <- 200
#' x <- data.frame(a = runif(n), b = runif(n), c = factor(sample(letters[1:3], n, TRUE)))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$b + z * (1 + 2 * (x$a > 0.5)) + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 100, n_burn = 100, chains = 2, cores = 1, seed = 1)
#' tree <- effect_tree(fit)
#' tree
#' plot(tree)
#' @export
effect_tree <- function(object, max_depth = 2, min_units = NULL, level = 0.95) {
  check_fit(object)
  probs <- interval_probs(check_level(level))
  max_depth <- check_depth(max_depth)
  min_units <- if (is.null(min_units)) default_min_units(object$n) else check_count(min_units, "min_units")
  tau <- predict(object, type = "tau")
  structure(tree_of_draws(tau, training_covariates(object), max_depth, min_units, probs),
            class = "orvex_tree", level = level, max_depth = max_depth, min_units = min_units,
            risk_difference = binary_outcome(object))
}

tree_of_draws <- function(tau, covariates, max_depth, min_units, probs) {
  tree <- summary_tree(colMeans(tau), covariates, max_depth, min_units)
  ids <- sort(unique(tree$leaf))
  unit_leaf <- match(tree$leaf, ids)
  effects <- vapply(seq_along(ids), function(l) rowMeans(tau[, unit_leaf == l, drop = FALSE]),
                    numeric(nrow(tau)))
  effects <- matrix(effects, nrow(tau))
  r2 <- explained_share(tau, group_fit(tau, unit_leaf))
  leaves <- data.frame(leaf = seq_along(ids), rule = leaf_rules(tree$fit, ids),
                       units = tabulate(unit_leaf, length(ids)), draw_summary(effects, probs),
                       stringsAsFactors = FALSE)
  r2_bounds <- draw_interval(r2, probs)
  list(leaves = leaves, r2 = c(mean = mean(r2), lower = r2_bounds[1L], upper = r2_bounds[2L]),
       unit_leaf = unit_leaf, draws = effects, r2_draws = r2, average = mean(tau), tree = tree$fit)
}

# The conditions leading to each leaf (rows of the rpart frame), joined by
# "&": one bound or range per numeric covariate ("age >= 45",
# "0.2 <= x2 < 0.5") and the levels a factor is kept to ("region in {A1, B2}").
leaf_rules <- function(fit, rows) {
  if (is.null(fit) || length(rows) == 1L) return(rep("all units", length(rows)))
  nodes <- as.integer(rownames(fit$frame))[rows]
  paths <- rpart::path.rpart(fit, nodes, print.it = FALSE)
  vapply(paths, function(p) condense_conditions(p[-1L]), "")
}

# rpart's conditions on one path ("x2< 0.37", "x2>=-0.24", "region=A1,B2"),
# each covariate's merged into one. Splits lower on the path are narrower,
# so a factor keeps its last set of levels.
condense_conditions <- function(conditions) {
  parts <- regmatches(conditions, regexec("^(.*?)(>=|<|=)\\s*(.*)$", conditions))
  var <- vapply(parts, `[`, "", 2L)
  op <- vapply(parts, `[`, "", 3L)
  value <- vapply(parts, `[`, "", 4L)
  merged <- vapply(unique(var), function(v) {
    at <- which(var == v)
    if (op[at[1L]] == "=") {
      return(paste0(v, " in {", gsub(",", ", ", value[at[length(at)]], fixed = TRUE), "}"))
    }
    lower <- at[op[at] == ">="]
    upper <- at[op[at] == "<"]
    lower <- value[lower][which.max(as.numeric(value[lower]))]
    upper <- value[upper][which.min(as.numeric(value[upper]))]
    if (!length(upper)) return(paste(v, ">=", lower))
    if (!length(lower)) return(paste(v, "<", upper))
    paste(lower, "<=", v, "<", upper)
  }, "")
  paste(merged, collapse = " & ")
}

#' @export
print.orvex_tree <- function(x, digits = 3, ...) {
  cat("Summary tree of the effect: rpart on the posterior mean effect, depth <= ",
      attr(x, "max_depth"), ", leaves of >= ", attr(x, "min_units"), " units\n", sep = "")
  cat("Subgroup effects, posterior mean and ", format(100 * attr(x, "level")),
      "% interval over draws:\n", sep = "")
  print(x$leaves, digits = digits, row.names = FALSE, right = FALSE)
  scale_note(x)
  cat("\nShare of each draw's variation of the effects explained by the leaves: ",
      format(x$r2[["mean"]], digits = digits), " (", format(x$r2[["lower"]], digits = digits), ", ",
      format(x$r2[["upper"]], digits = digits), ")\n", sep = "")
  invisible(x)
}

#' Plot a summary tree of the effect
#'
#' One row per leaf, smallest effect at the bottom: the subgroup's rule and
#' number of units above its posterior mean effect and credible interval,
#' with the average effect over all units as a dashed line and the share of
#' the effects' variation that the leaves explain in the title.
#'
#' @param x A tree from [effect_tree()].
#' @param ... Passed to [graphics::plot.default()].
#' @return `x`, invisibly.
#' @export
plot.orvex_tree <- function(x, ...) {
  leaves <- x$leaves[order(x$leaves$mean), , drop = FALSE]
  k <- nrow(leaves)
  xlim <- with_headroom(c(leaves$lower, leaves$upper, x$average), 0.05)
  r2 <- x$r2
  title <- sprintf("Effect by subgroup: the leaves explain %.0f%% (%.0f-%.0f%%) of its variation",
                   100 * r2[["mean"]], 100 * r2[["lower"]], 100 * r2[["upper"]])
  graphics::plot(leaves$mean, seq_len(k), type = "n", xlim = xlim, ylim = c(0.6, k + 0.75),
                 yaxt = "n", xlab = effect_axis_label(x, "treatment effect"), ylab = "", main = title,
                 cex.main = 0.9, ...)
  graphics::abline(v = x$average, lty = 2, col = grDevices::gray(0.4))
  graphics::segments(leaves$lower, seq_len(k), leaves$upper, seq_len(k), lwd = 3,
                     col = grDevices::adjustcolor("steelblue", 0.6))
  graphics::points(leaves$mean, seq_len(k), pch = 19, col = "steelblue4")
  # The rule sits above its interval, from the left edge, so a long list of
  # factor levels never collides with the axis.
  labels <- paste0(leaves$rule, "  (", leaves$units, " units)")
  usr <- graphics::par("usr")
  graphics::text(usr[1L] + 0.01 * (usr[2L] - usr[1L]), seq_len(k) + 0.4, labels, adj = c(0, 0.5),
                 cex = 0.8)
  # A caption rather than a legend, so no leaf is ever hidden.
  graphics::mtext(paste0("dot: posterior mean, bar: ", format(100 * attr(x, "level")),
                         "% interval, dashed line: average effect over all units"),
                  side = 1L, line = 4, cex = 0.8 * graphics::par("cex"))
  invisible(x)
}

#' Linear projection of the treatment effect on chosen covariates
#'
#' For every posterior draw, the least-squares regression of the training
#' units' effects \eqn{\tau(x_i)} on the covariates of `formula`; the
#' coefficients' posterior means and equal-tailed credible intervals are
#' taken over the draws. The slopes answer "by how much does the effect
#' differ, on average over this sample, per unit of this covariate holding
#' the others fixed", the question that a best linear projection of the
#' conditional average treatment effect answers; here it is asked of the
#' posterior rather than of doubly robust scores. The share of each draw's
#' variation of the effects that the projection explains says how much of
#' the heterogeneity is linear in these covariates.
#'
#' @param object A fit from [orvex()].
#' @param formula A one-sided formula over the fit's covariates (columns of
#'   `x_control` or `x_moderate`), as for [stats::model.matrix()]; `.` stands
#'   for all of them.
#' @param level Probability of the credible intervals.
#' @return A data frame of class `"orvex_projection"` with columns `term`,
#'   `mean`, `lower` and `upper`, one row per coefficient (the intercept
#'   first); its attributes hold the coefficient draws (`"draws"`, draws x
#'   terms), the explained share's draws (`"r2_draws"`), `"formula"` and
#'   `"level"`.
#' @seealso [effect_tree()], [variable_importance()].
#' @examples
#' set.seed(1)
#' n <- 200
#' x <- data.frame(age = runif(n, 20, 60), sex = factor(sample(c("f", "m"), n, TRUE)))
#' z <- rbinom(n, 1, 0.5)
#' y <- z * (0.05 * x$age) + rnorm(n, sd = 0.5)
#' fit <- orvex(y, z, x, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 100, n_burn = 100, chains = 2, cores = 1, seed = 1)
#' effect_projection(fit, ~ age + sex)
#' @export
effect_projection <- function(object, formula = ~ ., level = 0.95) {
  check_fit(object)
  probs <- interval_probs(check_level(level))
  design <- projection_design(formula, object$covariates)
  tau <- predict(object, type = "tau")
  coefs <- t(qr.coef(qr(design), t(tau)))
  colnames(coefs) <- colnames(design)
  r2 <- explained_share(tau, linear_fit(tau, design))
  out <- data.frame(term = colnames(design), draw_summary(coefs, probs), row.names = NULL,
                    stringsAsFactors = FALSE)
  structure(out, class = c("orvex_projection", "data.frame"), draws = coefs, r2_draws = r2,
            formula = formula, level = level, risk_difference = binary_outcome(object))
}

# The model matrix of a projection, with an intercept, after checking that
# the formula names covariates of the fit and gives independent columns.
projection_design <- function(formula, covariates) {
  if (!inherits(formula, "formula") || length(formula) != 2L) {
    abort("`formula` must be a one-sided formula such as ~ age + sex.")
  }
  unknown <- setdiff(all.vars(formula), c(".", names(covariates)))
  if (length(unknown)) {
    abort("`formula` uses ", paste0("`", unknown, "`", collapse = ", "),
          ", not among the fit's covariates: ", paste0("`", names(covariates), "`", collapse = ", "), ".")
  }
  design <- stats::model.matrix(formula, covariates)
  if (ncol(design) < 2L) abort("`formula` must name at least one covariate.")
  if (qr(design)$rank < ncol(design)) {
    abort("`formula` gives linearly dependent columns; drop a covariate or a level.")
  }
  design
}

#' @export
print.orvex_projection <- function(x, digits = 3, ...) {
  cat("Linear projection of the unit effects on ", deparse(attr(x, "formula")),
      ", per draw: posterior mean and ", format(100 * attr(x, "level")), "% interval\n", sep = "")
  print(data.frame(unclass(x)[c("term", "mean", "lower", "upper")]), digits = digits,
        row.names = FALSE)
  scale_note(x)
  r2 <- attr(x, "r2_draws")
  cat("\nShare of each draw's variation of the effects explained: ", format(mean(r2), digits = digits),
      " (", paste(format(draw_interval(r2, interval_probs(attr(x, "level"))), digits = digits),
                  collapse = ", "), ")\n", sep = "")
  invisible(x)
}

# Share of each draw's variation of the effects over the units explained by
# the posterior mean effect, `mean_effect`, at the draw's own level and scale
# (its least-squares line): near 1 when the draws agree on which units have
# the larger effects, near 0 when each draw's spread is its own noise. The
# scale is the draw's because under adaptive coding each draw's effects carry
# a factor b_1 - b_0 of their own: against the mean pattern at its own scale, a
# draw of the same shape but a smaller factor would count as disagreeing. A
# draw that reverses the pattern does not agree with it.
agreement_draws <- function(tau, mean_effect) {
  share <- explained_share(tau, linear_fit(tau, cbind(1, mean_effect)))
  along <- drop(tau %*% (mean_effect - mean(mean_effect)))
  ifelse(along > 0, share, 0)
}

#' Is there heterogeneity in the treatment effect?
#'
#' Two posteriors over the training units. The spread: in every draw, the
#' standard deviation of the units' effects \eqn{\tau(x_i)}, on the outcome's
#' scale and relative to the residual standard deviation. The spread alone
#' cannot tell: it is positive in every draw even when the effect is the same
#' for everyone, since each draw's trees vary the effect from unit to unit at
#' random. What tells is whether the draws agree on which units have the
#' larger effects: the agreement is, draw by draw, the share of the draw's
#' variation of the effects over the units that the posterior mean effect
#' explains at the draw's own level and scale (the squared correlation of the
#' two, or 0 if the draw reverses the pattern). Draws that share a real
#' pattern give an agreement near 1; draws that each vary at random, near 0.
#' The scale is each draw's own because under adaptive coding (see
#' [orvex_prior()]) the effects of a draw carry a factor of their own.
#'
#' The effect is declared heterogeneous when the posterior mean agreement
#' reaches `threshold`. The default, one half, was chosen on simulations with
#' known truth because it rarely declared a constant effect heterogeneous
#' while finding most effects that vary (the figures are in the section "How
#' the defaults were chosen" of `vignette("orvex")`). Like any such rule it
#' has less power for weak heterogeneity in small samples.
#'
#' @param object A fit from [orvex()].
#' @param threshold Posterior mean agreement from which the effect is
#'   declared heterogeneous, between 0 and 1.
#' @param level Probability of the credible intervals.
#' @return An object of class `"orvex_heterogeneity"`: `spread`, `relative`
#'   (the spread over the residual sd) and `agreement`, each a named vector of
#'   posterior `mean`, `lower` and `upper`; `heterogeneous` (`TRUE` or
#'   `FALSE`); `threshold`, `level`, and the draws `spread_draws` and
#'   `agreement_draws`.
#' @seealso [effect_tree()] for the subgroups, [variable_importance()] for
#'   the covariates behind them.
#' @examples
#' set.seed(1)
#' n <- 200
#' x <- data.frame(a = runif(n), b = runif(n))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$b + z * (1 + 2 * (x$a > 0.5)) + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 100, n_burn = 100, chains = 2, cores = 1, seed = 1)
#' effect_heterogeneity(fit)
#' @export
effect_heterogeneity <- function(object, threshold = 0.5, level = 0.95) {
  check_fit(object)
  probs <- interval_probs(check_level(level))
  check_proportion(threshold, "threshold")
  tau <- predict(object, type = "tau")
  # A binary outcome's latent noise has no scale to compare the spread with.
  sigma <- if (!binary_outcome(object)) as.vector(kept_sigma(object))
  out <- heterogeneity_of_draws(tau, sigma, threshold, probs)
  structure(c(out, list(threshold = threshold, level = level)), class = "orvex_heterogeneity",
            risk_difference = binary_outcome(object))
}

heterogeneity_of_draws <- function(tau, sigma, threshold, probs) {
  spread <- spread_draws(tau)
  agreement <- agreement_draws(tau, colMeans(tau))
  summarise <- function(v) {
    bounds <- draw_interval(v, probs)
    c(mean = mean(v), lower = bounds[1L], upper = bounds[2L])
  }
  list(spread = summarise(spread), relative = if (!is.null(sigma)) summarise(spread / sigma),
       agreement = summarise(agreement), heterogeneous = mean(agreement) >= threshold,
       spread_draws = spread, agreement_draws = agreement)
}

#' @export
print.orvex_heterogeneity <- function(x, digits = 3, ...) {
  show <- function(v) {
    paste0(format(v[["mean"]], digits = digits), " (", format(v[["lower"]], digits = digits), ", ",
           format(v[["upper"]], digits = digits), ")")
  }
  cat("Heterogeneity of the effect over the units, posterior mean and ",
      format(100 * x$level), "% interval:\n", sep = "")
  cat("  sd of the unit effects:            ", show(x$spread), "\n", sep = "")
  if (!is.null(x$relative)) cat("  the same over the residual sd:     ", show(x$relative), "\n", sep = "")
  cat("  agreement of the draws (share of   ", show(x$agreement), "\n", sep = "")
  cat("  each draw's spread that the posterior mean effect explains)\n\n")
  verdict <- if (x$heterogeneous) {
    "The effect varies between units: the draws agree on which units have the larger effects"
  } else {
    "No clear heterogeneity: the spread of each draw is mostly its own noise"
  }
  cat(verdict, " (agreement ", format(x$agreement[["mean"]], digits = 2),
      if (x$heterogeneous) " >= " else " < ", format(x$threshold), ").\n", sep = "")
  scale_note(x)
  invisible(x)
}
