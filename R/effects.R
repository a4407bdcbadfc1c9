# Posterior draws of average effects, convergence diagnostics, and the
# posterior package's draws formats.

# Per-draw averages of tau over several sets of training units (a list of
# index vectors), optionally weighted by per-unit `weights`: a draws x sets
# matrix, the draws whose mean and quantiles summary() reports, from one pass
# over the packed draws.
average_draws <- function(object, sets, weights = NULL) {
  if (binary_outcome(object)) return(risk_averages(object, sets, weights)$difference)
  w <- if (is.null(weights)) vector("list", length(sets)) else lapply(sets, function(s) weights[s])
  out <- average_sets(fit_draws(object, "tau"), object$x_tau, level_codes(object$recipe_tau),
                      object$y_sd, interval_probs(0.95), sets, w, keep_draws = TRUE)
  unname(out$draws + slope_averages(object, sets, w))
}

# The same for a binary outcome, on the probability scale: per draw and set,
# the (weighted) average over the set's units of each unit's risk under
# treatment, Phi(mu + tau), and under control, Phi(mu), and the difference
# of the two; a list of three draws x sets matrices (`treated`, `control`,
# `difference`). The units are read in chunks, so that no draws x units
# matrix holds more than about four million values.
risk_averages <- function(object, sets, weights = NULL) {
  if (is.null(weights)) weights <- vector("list", length(sets))
  # Each unit's share of each set's average, units x sets.
  shares <- matrix(0, object$n, length(sets))
  for (k in seq_along(sets)) {
    w <- if (is.null(weights[[k]])) rep(1, length(sets[[k]])) else weights[[k]]
    shares[sets[[k]], k] <- w / sum(w)
  }
  units <- which(rowSums(shares != 0) > 0)
  draws <- total_draws(object)
  chunk <- max(1L, floor(4e6 / draws))
  treated <- control <- matrix(0, draws, length(sets))
  for (part in split(units, ceiling(seq_along(units) / chunk))) {
    parts <- unit_parts(object, subset_units(object$x_mu, part), subset_units(object$x_tau, part),
                        c("mu", "tau"), groups = object$groups[part])
    w <- shares[part, , drop = FALSE]
    treated <- treated + stats::pnorm(expected_latent(parts, 1)) %*% w
    control <- control + stats::pnorm(expected_latent(parts, 0)) %*% w
  }
  list(treated = treated, control = control, difference = treated - control)
}

# The marginal risk ratio and odds ratio per draw, from average risks under
# treatment and control (vectors over the draws).
risk_ratios <- function(treated, control) {
  cbind(risk_ratio = treated / control,
        odds_ratio = (treated / (1 - treated)) / (control / (1 - control)))
}

# Kept draws (chains one after another) as an iterations x chains x variables
# array for posterior.
draws_by_chain <- function(object, values) {
  values <- as.matrix(values)
  out <- array(values, c(object$n_draws, object$chains, ncol(values)))
  dimnames(out) <- list(NULL, NULL, colnames(values))
  out
}

kept_sigma <- function(object) verify_fit(object)$sigma[kept_iterations(object), , drop = FALSE]

# Kept draws of (b_0, b_1) of an adaptively coded fit, chains one after
# another: a draws x 2 matrix.
kept_coding <- function(object) {
  b <- verify_fit(object)$coding[kept_iterations(object), , , drop = FALSE]
  cbind(as.vector(b[, 1L, ]), as.vector(b[, 2L, ]))
}

# Units selected by `subset`: NULL (all), a logical vector over the training
# units, or their indexes.
subset_indexes <- function(object, subset, arg = "subset") {
  n <- object$n
  if (is.null(subset)) return(seq_len(n))
  if (is.logical(subset)) {
    if (length(subset) != n || anyNA(subset)) {
      abort("`", arg, "` must be a logical vector with one value per training unit (", n, "), without NA.")
    }
    idx <- which(subset)
  } else if (is.numeric(subset)) {
    if (anyNA(subset) || any(subset != round(subset)) || any(subset < 1 | subset > n)) {
      abort("`", arg, "` must hold indexes of training units between 1 and ", n, ".")
    }
    idx <- sort(unique(as.integer(subset)))
  } else {
    abort("`", arg, "` must be a logical vector or indexes of training units.")
  }
  if (!length(idx)) abort("`", arg, "` selects no unit.")
  idx
}

#' Posterior draws of an average treatment effect
#'
#' The draws of the average of \eqn{\tau(x_i)} over chosen training units
#' (optionally weighted), for a binary outcome of the risk difference
#' \eqn{\Phi(\mu(x_i) + \tau(x_i)) - \Phi(\mu(x_i))}, one value per kept
#' draw and chain, in the
#' `draws_array` format of the posterior package, so that
#' [posterior::summarise_draws()] and bayesplot's plots apply.
#'
#' @param object A fit from [orvex()].
#' @param subset Units to average over: a logical vector over the training
#'   units or their indexes; all units by default.
#' @param weights Optional non-negative weights, one per training unit.
#' @param name Name of the variable in the result.
#' @return A [posterior::draws_array()] with one variable.
#' @seealso [as_draws.orvex()] for ATT, ATE, ATC and sigma together.
#' @examples
#' set.seed(1)
#' n <- 120
#' x <- data.frame(a = runif(n), b = factor(sample(letters[1:4], n, TRUE)))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$a + z * (1 + x$a) + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, pihat = FALSE, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 50, n_burn = 50, chains = 2, cores = 1, seed = 1)
#' d <- effect_draws(fit, subset = x$b == "a", name = "effect_b_a")
#' posterior::summarise_draws(d)
#' @export
effect_draws <- function(object, subset = NULL, weights = NULL, name = "effect") {
  verify_fit(object)
  idx <- subset_indexes(object, subset)
  if (!is.null(weights)) {
    weights <- check_unit_vector(weights, "weights", object$n, lower = 0)
    if (sum(weights[idx]) <= 0) abort("`weights` must have a positive sum over the selected units.")
  }
  if (!is.character(name) || length(name) != 1L || is.na(name)) abort("`name` must be a single string.")
  values <- average_draws(object, list(idx), weights)
  colnames(values) <- name
  posterior::as_draws_array(draws_by_chain(object, values))
}

# ATT, ATE and ATC draws, and sigma, as one iterations x chains x variables
# array; for a binary outcome the risk differences and, over all units, the
# marginal risk ratio and odds ratio instead of sigma. `avg` when the caller
# has the averages already, from a pass over the treated, all units and the
# controls in that order: a draws x 3 matrix, or for a binary outcome the
# list of risk_averages().
main_draws <- function(object, avg = NULL) {
  binary <- binary_outcome(object)
  if (is.null(avg)) {
    z <- object$z
    sets <- list(which(z == 1L), seq_len(object$n), which(z == 0L))
    avg <- if (binary) risk_averages(object, sets) else average_draws(object, sets)
  }
  if (binary) {
    effects <- avg$difference[, 1:3, drop = FALSE]
    colnames(effects) <- c("ATT", "ATE", "ATC")
    return(draws_by_chain(object, cbind(effects, risk_ratios(avg$treated[, 2L], avg$control[, 2L]))))
  }
  colnames(avg) <- c("ATT", "ATE", "ATC")
  draws_by_chain(object, cbind(avg, sigma = as.vector(kept_sigma(object)),
                               if (has_groups(object)) kept_group_sd(object)))
}

# The variables whose convergence summary() judges: the average effects, and
# sigma when it is sampled.
diagnosed_variables <- function(object) {
  c("ATT", "ATE", "ATC", if (!binary_outcome(object)) "sigma")
}

#' Posterior draws of a Bayesian causal forest
#'
#' The kept draws of the average treatment effects on the treated (ATT), on
#' all units (ATE) and on the controls (ATC), of the residual standard
#' deviation (`sigma`) and, on request, of every training unit's effect
#' (`tau[1]`, `tau[2]`, ...), in the formats of the posterior package, so that
#' its summaries and diagnostics and bayesplot's plots apply. For a binary
#' outcome the effects are risk differences, and the marginal risk ratio
#' (`risk_ratio`) and odds ratio (`odds_ratio`) over all units take the place
#' of sigma.
#'
#' @param x A fit from [orvex()].
#' @param units Also return each training unit's effect.
#' @param ... Not used.
#' @return A `draws_array` (`as_draws()`, `as_draws_array()`), `draws_df` or
#'   `draws_matrix`.
#' @examples
#' set.seed(1)
#' n <- 120
#' x <- data.frame(a = runif(n), b = factor(sample(letters[1:4], n, TRUE)))
#' z <- rbinom(n, 1, 0.5)
#' y <- x$a + z * (1 + x$a) + rnorm(n, sd = 0.3)
#' fit <- orvex(y, z, x, pihat = FALSE, n_trees_mu = 20, n_trees_tau = 10,
#'              n_draws = 50, n_burn = 50, chains = 2, cores = 1, seed = 1)
#' posterior::summarise_draws(as_draws(fit))
#' @name as_draws.orvex
#' @method as_draws orvex
#' @export
as_draws.orvex <- function(x, units = FALSE, ...) as_draws_array.orvex(x, units = units)

#' @rdname as_draws.orvex
#' @method as_draws_array orvex
#' @export
as_draws_array.orvex <- function(x, units = FALSE, ...) {
  check_flag(units, "units")
  out <- main_draws(x)
  if (units) {
    tau <- predict(x, type = "tau")
    colnames(tau) <- paste0("tau[", seq_len(x$n), "]")
    out <- posterior::bind_draws(posterior::as_draws_array(out),
                                 posterior::as_draws_array(draws_by_chain(x, tau)), along = "variable")
  }
  posterior::as_draws_array(out)
}

#' @rdname as_draws.orvex
#' @method as_draws_df orvex
#' @export
as_draws_df.orvex <- function(x, units = FALSE, ...) {
  posterior::as_draws_df(as_draws_array.orvex(x, units = units))
}

#' @rdname as_draws.orvex
#' @method as_draws_matrix orvex
#' @export
as_draws_matrix.orvex <- function(x, units = FALSE, ...) {
  posterior::as_draws_matrix(as_draws_array.orvex(x, units = units))
}

# Rank-normalised split R-hat and bulk and tail effective sample sizes of
# each variable of an iterations x chains x variables array.
convergence_table <- function(draws) {
  vars <- dimnames(draws)[[3L]]
  stat <- function(f) {
    vapply(vars, function(v) {
      x <- draws[, , v]
      if (!is.matrix(x)) x <- matrix(x, ncol = 1L)
      suppressWarnings(f(x))
    }, numeric(1))
  }
  data.frame(rhat = stat(posterior::rhat), ess_bulk = stat(posterior::ess_bulk),
             ess_tail = stat(posterior::ess_tail), row.names = vars)
}

rhat_limit <- 1.01
ess_limit <- 400

# What fails the posterior package's guidance for the diagnostics `diag` of
# convergence_table(): an R-hat above 1.01, a bulk or tail effective sample
# size below 400. A character vector, empty when nothing fails.
convergence_problems <- function(diag) {
  ess <- pmin(diag$ess_bulk, diag$ess_tail)
  bad_rhat <- which(!is.na(diag$rhat) & diag$rhat > rhat_limit)
  bad_ess <- which(!is.na(ess) & ess < ess_limit)
  c(if (length(bad_rhat)) {
      sprintf("R-hat above %g for %s", rhat_limit,
              paste0(rownames(diag)[bad_rhat], " (", format(diag$rhat[bad_rhat], digits = 3), ")",
                     collapse = ", "))
    },
    if (length(bad_ess)) {
      sprintf("effective sample size (bulk or tail) below %d for %s", ess_limit,
              paste0(rownames(diag)[bad_ess], " (", round(ess[bad_ess]), ")", collapse = ", "))
    })
}

# Draws to add to each chain so that every effective sample size of `diag`
# reaches the limit, if it grows in proportion to the draws, with a quarter
# more for the estimate's own noise; as many draws as the chains have when
# only R-hat fails. A multiple of 100.
draws_to_add <- function(diag, n_draws) {
  ess <- pmin(diag$ess_bulk, diag$ess_tail)
  ess <- ess[is.finite(ess) & ess > 0]
  need <- if (length(ess)) n_draws * (ess_limit / min(ess)) * 1.25 - n_draws else 0
  as.integer(100 * ceiling(max(need, n_draws) / 100))
}

# One warning naming every variable whose chains disagree or mix too slowly,
# with the call that adds the draws they need.
warn_convergence <- function(diag, object) {
  what <- convergence_problems(diag)
  if (!length(what)) return(invisible(FALSE))
  warning("the chains may not have converged: ", paste(what, collapse = "; "), ". To fix: add draws ",
          "to every chain with extend(fit, n_draws = ", draws_to_add(diag, object$n_draws),
          ") (estimated from the effective sample sizes)", if (object$chains < 4L) ", or fit 4 chains",
          ".", call. = FALSE)
  invisible(TRUE)
}
