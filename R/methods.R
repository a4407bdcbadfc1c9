interval_probs <- function(level) c((1 - level) / 2, 1 - (1 - level) / 2)

# Iterations (1-based) whose trees were kept.
kept_iterations <- function(object) object$n_burn + (seq_len(object$n_draws) - 1L) * object$thin + 1L

# The quantile definition of the average-effect routines (Hyndman and Fan's
# fifth), so per-unit and average intervals are computed alike.
draw_interval <- function(x, probs) stats::quantile(x, probs, type = 5, names = FALSE)

#' @export
print.orvex <- function(x, ...) {
  verify_fit(x)
  describe <- function(r, trees, label) {
    n_graph <- sum(r$graph)
    cat(label, ": ", trees, " trees on ", length(r$cont), " continuous input",
        if (length(r$cont) != 1L) "s", " and ", length(r$cat), " factor",
        if (length(r$cat) != 1L) "s", if (n_graph) paste0(" (", n_graph, " with a graph)"),
        "\n", sep = "")
  }
  cat("Bayesian causal forest (orvex)\n")
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("Units: ", x$n, " (", x$n_treated, " treated, ", x$n - x$n_treated, " control)\n", sep = "")
  if (binary_outcome(x)) cat("Outcome: ", binary_label(x), "\n", sep = "")
  if (!is.null(x$obs_weights)) {
    w <- x$obs_weights
    cat("Observation weights in the likelihood: ", format(min(w), digits = 3), " to ",
        format(max(w), digits = 3), if (any(w == 0)) paste0(" (", sum(w == 0), " units of weight 0)"),
        "\n", sep = "")
  }
  if (has_groups(x)) cat("Groups: ", group_label(x), "\n", sep = "")
  cat("Propensity score: ", propensity_label(x$pihat_method),
      if (pihat_in_effect(x)) " (an input of both ensembles)", "\n", sep = "")
  describe(x$recipe_mu, x$n_trees_mu, "Prognostic ensemble")
  describe(x$recipe_tau, x$n_trees_tau, "Effect ensemble")
  cat("Draws: ", x$n_draws, " per chain x ", x$chains, " chain", if (x$chains > 1L) "s",
      " (burn-in ", x$n_burn, ", thin ", x$thin, "), seed ", x$seed, "\n", sep = "")
  if (!is.null(x$stopping)) cat("Number of draws: ", stopping_label(x$stopping), "\n", sep = "")
  if (!is.null(x$exchanges)) {
    accepted <- colSums(x$exchanges[, , "accepted", drop = FALSE]) / colSums(x$exchanges[, , "proposed", drop = FALSE])
    cat("Tempering: companions at likelihood powers ", paste(format(x$moves$tempering), collapse = ", "),
        "; exchanges accepted ", paste0(round(100 * accepted), "%", collapse = ", "), "\n", sep = "")
  }
  if (!binary_outcome(x)) {
    cat("Residual sd: posterior mean ", format(mean(kept_sigma(x)), digits = 4), "\n", sep = "")
  }
  invisible(x)
}

# What print() and summary() say of a binary outcome's model.
binary_label <- function(object) {
  labels <- object$outcome_labels
  event <- if (!is.null(labels)) paste0(" (event: y = ", labels[2L], ", ", sum(object$y), " of ", object$n, ")")
  paste0("binary", event, ", probit model; effects are risk differences")
}

#' Average treatment effects of a Bayesian causal forest
#'
#' Posterior means and equal-tailed credible intervals of the sample average
#' treatment effect on the treated (ATT, over the treated units), on all units
#' (ATE) and on the controls (ATC), of their weighted versions when the fit was
#' given `weights`, and of the effects within subgroups; the posterior of the
#' residual standard deviation; and convergence diagnostics of the ATT, the
#' ATE, the ATC and sigma from the posterior package: the rank-normalised split
#' R-hat (near 1 when the chains agree) and the bulk and tail effective sample
#' sizes. For a binary outcome the effects are risk differences, averages
#' over the units of \eqn{\Phi(\mu(x_i) + \tau(x_i)) - \Phi(\mu(x_i))}; the
#' summary adds the marginal risks under treatment and control over all units
#' with their risk ratio and odds ratio, and has no sigma (the diagnostics
#' cover the ATT, ATE and ATC). A warning names any of them with an R-hat above 1.01 or an effective
#' sample size below 400 (the posterior package's guidance), with the
#' [extend()] call that adds the draws they need.
#'
#' @param object A fit from [orvex()].
#' @param level Probability of the credible intervals.
#' @param by Subgroups: a factor (or vector) with one value per training unit,
#'   or the name of a column of the training covariates; the ATE and ATT of
#'   every group are reported (at most 50 groups). For a fit with random
#'   effects by group, `"group"` (or the grouping column's name) gives every
#'   group's effects, each unit's effect including its group's.
#' @param subset Optional logical vector over the training units (or their
#'   indexes): the ATE and ATT of these units are reported.
#' @param ... Not used.
#' @return An object of class `"summary.orvex"` with elements `effects` (a data
#'   frame with columns `mean`, `lower`, `upper`, one row per average),
#'   `subgroups` (columns `group`, `estimand`, `units`, `mean`, `lower`,
#'   `upper`, or `NULL`), `sigma` (`NULL` for a binary outcome), `groups`
#'   (for a fit with random effects by group: the standard deviations of the
#'   group intercepts and effects and their correlation, with columns `mean`,
#'   `lower`, `upper`; `NULL` otherwise), `marginal`
#'   (for a binary outcome: the average risks under treatment and control,
#'   their ratio and odds ratio; `NULL` otherwise), `outcome`, `diagnostics`
#'   (columns `rhat`, `ess_bulk`, `ess_tail` for ATT, ATE, ATC and sigma),
#'   `propensity` and `level`.
#' @seealso [effect_draws()] and [as_draws.orvex()] for the draws themselves.
#' @export
summary.orvex <- function(object, level = 0.95, by = NULL, subset = NULL, ...) {
  probs <- interval_probs(check_level(level))
  treated <- which(object$z == 1L)
  controls <- which(object$z == 0L)
  everyone <- seq_len(object$n)
  # Every average is taken in one pass over the draws: the sets of units and
  # their weights first, the rows of the tables after.
  sets <- list(treated, everyone, controls)
  weights <- list(NULL, NULL, NULL)
  effect_names <- c("ATT", "ATE", "ATC")
  if (!is.null(object$weights)) {
    sets <- c(sets, list(treated, everyone))
    weights <- c(weights, list(object$weights[treated], object$weights))
    effect_names <- c(effect_names, "weighted ATT", "weighted ATE")
  }
  groups <- subgroup_units(object, by, subset)
  group_rows <- lapply(groups, function(units) {
    att <- intersect(units, treated)
    list(units = units, att = att, sets = c(list(units), if (length(att)) list(att)))
  })
  for (g in group_rows) {
    sets <- c(sets, g$sets)
    weights <- c(weights, vector("list", length(g$sets)))
  }
  binary <- binary_outcome(object)
  if (binary) {
    risks <- risk_averages(object, sets, weights)
    est <- draw_summary(risks$difference, probs)
  } else {
    pass <- average_sets(fit_draws(object, "tau"), object$x_tau, level_codes(object$recipe_tau),
                         object$y_sd, probs, sets, weights, keep_draws = TRUE)
    est <- pass$summary
    if (has_groups(object) && group_slopes(object)) {
      pass$draws <- pass$draws + slope_averages(object, sets, weights)
      est <- as.matrix(draw_summary(pass$draws, probs))
    }
  }
  effects <- est[seq_along(effect_names), , drop = FALSE]
  rownames(effects) <- effect_names
  subgroups <- NULL
  if (length(groups)) {
    counts <- vapply(group_rows, function(r) length(r$sets), 0L)
    first <- length(effect_names) + cumsum(c(0L, counts[-length(counts)]))
    subgroups <- do.call(rbind, unname(Map(function(g, r, at) {
      has_att <- length(r$att) > 0L
      data.frame(group = g, estimand = c("ATE", if (has_att) "ATT"),
                 units = c(length(r$units), if (has_att) length(r$att)),
                 est[at + seq_along(r$sets), , drop = FALSE], row.names = NULL)
    }, names(groups), group_rows, first)))
  }
  # The first three sets of the pass are those of as_draws(), so are its draws.
  main <- main_draws(object, if (binary) risks else pass$draws[, 1:3, drop = FALSE])
  diagnostics <- convergence_table(main[, , diagnosed_variables(object), drop = FALSE])
  warn_convergence(diagnostics, object)
  sigma <- NULL
  marginal <- NULL
  if (binary) {
    # Over all units, the second set.
    marginal <- draw_summary(cbind(risks$treated[, 2L], risks$control[, 2L],
                                   risk_ratios(risks$treated[, 2L], risks$control[, 2L])), probs)
    rownames(marginal) <- c("risk under treatment", "risk under control", "risk ratio", "odds ratio")
  } else {
    draws <- kept_sigma(object)
    bounds <- draw_interval(draws, probs)
    sigma <- c(mean = mean(draws), lower = bounds[1L], upper = bounds[2L])
  }
  structure(list(call = object$call, effects = as.data.frame(effects), subgroups = subgroups,
                 sigma = sigma, marginal = marginal,
                 groups = if (has_groups(object)) group_sd_summary(object, probs),
                 outcome = if (binary) binary_label(object) else "continuous",
                 diagnostics = diagnostics, propensity = object$pihat_method,
                 level = level, n = object$n, n_treated = object$n_treated,
                 n_draws = object$n_draws, chains = object$chains,
                 stopping = stopping_label(object$stopping)),
            class = "summary.orvex")
}

# Named list of unit indexes, one element per subgroup asked for.
subgroup_units <- function(object, by, subset) {
  out <- list()
  if (!is.null(subset)) out[["subset"]] <- subset_indexes(object, subset)
  if (is.null(by)) return(out)
  label <- "by"
  limit <- 50L
  grouping <- has_groups(object) && is.character(by) && length(by) == 1L &&
    by %in% c("group", object$group_column) && !by %in% names(object$covariates)
  if (grouping) {
    # Every group of a fit with random effects, however many.
    label <- by
    by <- factor(object$group_levels[object$groups], levels = object$group_levels)
    limit <- Inf
  } else if (is.character(by) && length(by) == 1L) {
    if (!by %in% names(object$covariates)) {
      abort("`by` names `", by, "`, which is not a column of the training covariates.")
    }
    label <- by
    by <- object$covariates[[by]]
  }
  if (length(by) != object$n || anyNA(by)) {
    abort("`by` must have one value per training unit (", object$n, "), without NA, ",
          "or name a column of the training covariates.")
  }
  by <- as.factor(by)
  if (nlevels(by) > limit) abort("`by` has ", nlevels(by), " groups; at most 50 are summarised.")
  for (g in levels(by)) {
    units <- which(by == g)
    if (length(units)) out[[paste0(label, " = ", g)]] <- units
  }
  out
}

#' @export
print.summary.orvex <- function(x, digits = 4, ...) {
  cat("Bayesian causal forest (orvex): ", x$n, " units, ", x$n_treated, " treated; ",
      x$n_draws, " draws x ", x$chains, " chain", if (x$chains > 1L) "s", "\n", sep = "")
  if (!is.null(x$stopping)) cat("Number of draws: ", x$stopping, "\n", sep = "")
  binary <- !is.null(x$marginal)
  if (binary) cat("Outcome: ", x$outcome, "\n", sep = "")
  cat("Propensity score: ", propensity_label(x$propensity), "\n\n", sep = "")
  cat("Average treatment effects", if (binary) " (risk differences)", ", posterior mean and ",
      format(100 * x$level), "% interval:\n", sep = "")
  print(x$effects, digits = digits)
  if (binary) {
    cat("\nMarginal risks over all units and their ratios (treatment over control):\n")
    print(x$marginal, digits = digits)
  }
  if (!is.null(x$subgroups)) {
    cat("\nSubgroups", if (binary) " (risk differences)", ":\n", sep = "")
    print(x$subgroups, digits = digits, row.names = FALSE)
  }
  if (!is.null(x$groups)) {
    cat("\nBetween-group spread:\n")
    print(x$groups, digits = digits)
  }
  if (!is.null(x$sigma)) {
    cat("\nResidual sd: ", format(x$sigma[["mean"]], digits = digits), " (",
        format(x$sigma[["lower"]], digits = digits), ", ",
        format(x$sigma[["upper"]], digits = digits), ")\n", sep = "")
  }
  cat("\nConvergence (rank-normalised split R-hat, bulk and tail effective sample size):\n")
  d <- x$diagnostics
  print(data.frame(rhat = round(d$rhat, 3), ess_bulk = round(d$ess_bulk), ess_tail = round(d$ess_tail),
                   row.names = rownames(d)))
  invisible(x)
}

as_newdata <- function(newdata) {
  if (is.matrix(newdata)) {
    if (is.null(colnames(newdata))) colnames(newdata) <- paste0("x", seq_len(ncol(newdata)))
    newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
  }
  if (!is.data.frame(newdata)) abort("`newdata` must be a data frame or a matrix.")
  if (nrow(newdata) == 0L) abort("`newdata` has no rows.")
  newdata
}

#' Predict from a Bayesian causal forest
#'
#' Posterior draws of the treatment effect \eqn{\tau(x)}, of the prognostic
#' function \eqn{\mu(x)}, or of the expected outcome \eqn{\mu(x) + z \tau(x)},
#' for every unit of `newdata` (or of the training data), in the order of its
#' rows.
#'
#' For a binary outcome the draws are probabilities (`scale = "probability"`,
#' the default): `type = "mu"` gives the risk under control
#' \eqn{\Phi(\mu(x))}, `type = "y"` the risk under `z` (with `z = 1` for
#' every unit, the risk under treatment), and `type = "tau"` the risk
#' difference \eqn{\Phi(\mu(x) + \tau(x)) - \Phi(\mu(x))}, which needs both
#' parts (and so `pihat` for new units, as `"mu"` does). `scale = "latent"`
#' gives \eqn{\mu(x)} (with the offset), \eqn{\tau(x)} and their sum on the
#' probit scale.
#'
#' `newdata` must have the columns the fit uses, by name (an unnamed matrix is
#' read as columns `x1`, `x2`, ..., as in fitting); continuous inputs are
#' mapped with the training minimum and maximum, and factor values are matched
#' to the training levels by label, so a level not seen in fitting is an
#' error. With `cluster`, the units are split into chunks that are predicted on
#' the cluster's nodes; without, the same is done on futures when a
#' [future::plan()] other than sequential is set and the future.apply package
#' is installed.
#'
#' @param object A fit from [orvex()].
#' @param newdata A data frame or matrix of covariates, or `NULL` for the
#'   training units.
#' @param type `"tau"` (treatment effect), `"mu"` (prognostic part) or `"y"`
#'   (expected outcome under `z`).
#' @param summary Return per-unit posterior means and intervals instead of the
#'   draws.
#' @param z Treatment of the units, needed for `type = "y"` with `newdata`;
#'   with `newdata = NULL` the fit's own unless given (so `z = rep(1, n)` gives
#'   the training units' expected outcome under treatment).
#' @param pihat Propensity scores of the new units, needed for `type = "mu"`
#'   or `"y"` when the fit used `pihat`, and for every type when its effect
#'   trees split on the score too (`pihat_in = "both"`, the default of a
#'   continuous outcome); with `newdata = NULL` the fit's own.
#'   When the fit estimated them itself by a probit tree ensemble (the
#'   default) or a logistic regression, the model is kept and scores the new
#'   units unless `pihat` is given; a probability forest is not kept, so its
#'   fits need `pihat` here.
#' @param level Probability of the intervals when `summary = TRUE`.
#' @param cluster Optional cluster from the parallel package.
#' @param chunk_size Largest number of units predicted in one piece on a
#'   cluster node or future.
#' @param scale For a binary outcome, `"probability"` or `"latent"` (see
#'   above); not used for a continuous outcome.
#' @param groups For a fit with random effects by group and `newdata`: each
#'   new unit's group. A unit of a group seen in fitting takes that group's
#'   terms; a unit of another group, or every unit when `groups` is `NULL`,
#'   takes terms drawn from the groups' fitted normal at each draw (a message
#'   says how many). The training units keep their own groups.
#' @param ... Not used.
#' @return A matrix with one row per posterior draw (chains one after another)
#'   and one column per unit; with `summary = TRUE` a data frame with columns
#'   `mean`, `lower`, `upper`, one row per unit.
#' @export
predict.orvex <- function(object, newdata = NULL, type = c("tau", "mu", "y"), summary = FALSE,
                          z = NULL, pihat = NULL, level = 0.95, cluster = NULL,
                          chunk_size = 10000L, scale = c("probability", "latent"), groups = NULL, ...) {
  type <- match.arg(type)
  scale <- match.arg(scale)
  # Probabilities of a binary outcome need both parts, whatever the type.
  both <- binary_outcome(object) && scale == "probability"
  check_flag(summary, "summary")
  check_level(level)
  check_cluster(cluster)
  chunk_size <- check_count(chunk_size, "chunk_size")
  codes <- NULL
  if (is.null(newdata)) {
    enc_mu <- object$x_mu
    enc_tau <- object$x_tau
    n <- object$n
    # The fit's own treatment is checked with the rest of the fit.
    own_z <- is.null(z)
    if (own_z) z <- object$z
    unit_names <- object$row_names
    if (!is.null(groups)) abort("`groups` is for `newdata`: the training units keep their own groups.")
    codes <- object$groups
  } else {
    newdata <- as_newdata(newdata)
    n <- nrow(newdata)
    if (!is.null(groups) && !has_groups(object)) abort("`groups` is for fits with random effects by group.")
    if (has_groups(object)) {
      codes <- new_group_codes(object, groups, n)
      unseen <- sum(is.na(codes))
      if (unseen) {
        message(unseen, " of ", n, " units ", if (is.null(groups)) "have no group given" else "belong to groups not seen in fitting",
                ": their group terms are drawn from the groups' fitted distribution, draw by draw.")
      }
    }
    unit_names <- if (.row_names_info(newdata) > 0L) rownames(newdata)
    needs_tau <- type != "mu" || adaptive_coding(object) || both
    needs_mu <- type != "tau" || both
    if (object$has_pihat && (needs_mu || (needs_tau && pihat_in_effect(object)))) {
      if (is.null(pihat)) {
        # The covariates meet the recipes' checks first, so that a bad
        # column is named before the score is asked for or computed.
        for (recipe in list(if (needs_mu) object$recipe_mu, if (needs_tau) object$recipe_tau)) {
          if (!is.null(recipe)) encode_covariates(recipe, cbind(newdata, pihat = 0.5), "newdata")
        }
        if (!is.null(object$pihat_model)) pihat <- new_unit_scores(object, newdata)
      }
      if (is.null(pihat)) {
        abort("`pihat` is needed: the fit used propensity scores (", propensity_label(object$pihat_method),
              "); pass the scores of the new units, e.g. from a propensity model of the training data.")
      }
      newdata$pihat <- check_unit_vector(pihat, "pihat", n, lower = 0, upper = 1)
    }
    if (needs_tau) enc_tau <- encode_covariates(object$recipe_tau, newdata, "newdata")
    if (needs_mu) enc_mu <- encode_covariates(object$recipe_mu, newdata, "newdata")
  }
  if (type == "y" && !(is.null(newdata) && own_z)) {
    if (is.null(z)) abort("`z` is needed for type = \"y\".")
    if (length(z) != n) {
      abort("`z` has length ", length(z), " but ",
            if (is.null(newdata)) paste("the fit has", n, "units.") else paste("`newdata` has", n, "rows."))
    }
    if (anyNA(z) || !(is.logical(z) || is.numeric(z)) || any(z != 0 & z != 1)) {
      abort("`z` must take only the values 0 and 1.")
    }
  }
  z_draws <- if (type == "y") rep(as.numeric(z), each = total_draws(object))
  out <- if (both) {
    parts <- unit_parts(object, enc_mu, enc_tau, c("mu", "tau"), cluster, chunk_size, codes)
    risk0 <- stats::pnorm(expected_latent(parts, 0))
    switch(type,
           tau = stats::pnorm(expected_latent(parts, 1)) - risk0,
           mu = risk0,
           y = stats::pnorm(expected_latent(parts, z_draws)))
  } else {
    parts <- unit_parts(object, enc_mu, enc_tau, switch(type, tau = "tau", mu = "mu", y = c("mu", "tau")),
                        cluster, chunk_size, codes)
    switch(type, tau = parts$tau, mu = expected_latent(parts, NULL), y = expected_latent(parts, z_draws))
  }
  colnames(out) <- unit_names
  if (!summary) return(out)
  probs <- interval_probs(level)
  bounds <- vapply(seq_len(n), function(i) draw_interval(out[, i], probs), numeric(2))
  data.frame(mean = colMeans(out), lower = bounds[1L, ], upper = bounds[2L, ],
             row.names = unit_names)
}

# Draws x units matrices of the ensembles' fits to the units of `enc_mu` and
# `enc_tau` that the parts `which` need: "mu" for the controls' expected
# outcome, "tau" for the treatment effect, on the outcome's scale (the latent
# scale of a binary outcome, where mu includes the offset). Under adaptive
# coding the controls' expected outcome is mu(x) + b_0 tau(x) and the stored
# effect trees give (b_1 - b_0) tau(x): `share` is b_0 / (b_1 - b_0) per
# draw, 0 without.
#
# With random effects by group, `groups` holds each unit's group code (NA
# for a group not seen in fitting) and the parts take the group terms: the
# intercept in mu, the slope in tau.
unit_parts <- function(object, enc_mu, enc_tau, which, cluster = NULL, chunk_size = 10000L,
                       groups = NULL) {
  draws <- function(ensemble, enc, recipe, is_tau) {
    predict_units(fit_draws(object, ensemble), enc, level_codes(recipe), is_tau, object$y_mean,
                  object$y_sd, cluster, chunk_size)
  }
  coded <- adaptive_coding(object) && "mu" %in% which
  share <- if (coded) {
    b <- kept_coding(object)
    b[, 1L] / (b[, 2L] - b[, 1L])
  } else {
    0
  }
  parts <- list(mu = if ("mu" %in% which) draws("mu", enc_mu, object$recipe_mu, FALSE),
                tau = if ("tau" %in% which || coded) draws("tau", enc_tau, object$recipe_tau, TRUE),
                share = share)
  if (has_groups(object)) {
    terms <- unit_group_terms(object, groups)
    if (!is.null(parts$mu)) parts$mu <- parts$mu + terms$a
    if (!is.null(parts$tau)) parts$tau <- parts$tau + terms$b
  }
  parts
}

# The expected (latent) outcome under treatment `z` (a number, or one value
# per element of the draws), from unit_parts(); z = NULL for the controls'
# without adaptive coding, which needs no effect.
expected_latent <- function(parts, z) {
  if (is.null(z) && identical(parts$share, 0)) return(parts$mu)
  parts$mu + parts$tau * (parts$share + if (is.null(z)) 0 else z)
}

# Draws x units matrix of one ensemble (`draws`, as stored in the fit). With a
# cluster, or on futures when the user has set a future plan (and
# future.apply is installed), each worker gets the packed draws and a chunk
# of units.
predict_units <- function(draws, enc, levels, is_tau, y_mean, y_sd, cluster, chunk_size) {
  on_futures <- is.null(cluster) && future_plan_set() && requireNamespace("future.apply", quietly = TRUE)
  if (is.null(cluster) && !on_futures) return(predict_draws(draws, enc, levels, is_tau, y_mean, y_sd))
  workers <- if (on_futures) future::nbrOfWorkers() else length(cluster)
  # A scheduler's plan may count its workers as infinite.
  size <- if (is.finite(workers)) min(chunk_size, ceiling(enc$n / workers)) else chunk_size
  chunks <- lapply(split(seq_len(enc$n), ceiling(seq_len(enc$n) / size)), subset_units, enc = enc)
  parts <- if (on_futures) {
    # Reading draws takes no random numbers, though the routines' wrappers
    # touch the generator's state (Rcpp's RNGScope), which the framework would
    # flag on a fresh worker.
    future.apply::future_lapply(chunks, predict_draws, draws = draws, levels = levels, is_tau = is_tau,
                                y_mean = y_mean, y_sd = y_sd, future.packages = "orvex",
                                future.seed = NULL)
  } else {
    check_cluster_nodes(cluster)
    parallel::parLapply(cluster, chunks, predict_draws, draws = draws, levels = levels,
                        is_tau = is_tau, y_mean = y_mean, y_sd = y_sd)
  }
  do.call(cbind, parts)
}

#' Fitted values, residuals and average effects of a Bayesian causal forest
#'
#' `fitted()` gives the posterior mean of the expected outcome
#' \eqn{\mu(x_i) + z_i \tau(x_i)} of every training unit and `residuals()` the
#' outcome minus it, both on the outcome's scale; for a binary outcome the
#' fitted values are probabilities, \eqn{\Phi(\mu(x_i) + z_i \tau(x_i))}
#' averaged over the draws, and `coef()` gives risk differences. A causal forest has no
#' regression coefficients; `coef()` returns the posterior means of the
#' average treatment effects (ATT, ATE, ATC) instead, the numbers a
#' coefficient of the treatment would stand for in a linear model. `nobs()` is
#' the number of training units.
#'
#' @param object A fit from [orvex()].
#' @param ... Not used.
#' @return A numeric vector (one value per training unit, or per average
#'   effect for `coef()`), or the number of units.
#' @name fitted.orvex
#' @export
fitted.orvex <- function(object, ...) {
  out <- colMeans(predict(object, type = "y"))
  names(out) <- object$row_names
  out
}

#' @rdname fitted.orvex
#' @export
residuals.orvex <- function(object, ...) {
  out <- object$y - fitted.orvex(object)
  names(out) <- object$row_names
  out
}

#' @rdname fitted.orvex
#' @export
coef.orvex <- function(object, ...) {
  draws <- main_draws(object)
  vapply(c("ATT", "ATE", "ATC"), function(v) mean(draws[, , v]), numeric(1))
}

#' @rdname fitted.orvex
#' @export
nobs.orvex <- function(object, ...) object$n
