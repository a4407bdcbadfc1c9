# Random effects by group: the grouping's checks, the group draws the fit
# keeps, and the group terms that the readers add to the trees' fit.

# The grouping of orvex(): a factor (or a vector made one) with a value per
# unit, or the name of a column of `x_control` or `x_moderate`, which is then
# taken out of both, since the group terms take its place. Returns the codes,
# the labels and the covariates.
check_groups <- function(groups, n, x_control, x_moderate, binary) {
  if (is.null(groups)) return(list(x_control = x_control, x_moderate = x_moderate))
  if (binary) {
    abort("`groups` cannot be used with a binary outcome yet; fit the group as a covariate, ",
          "or the outcome with `outcome = \"continuous\"`.")
  }
  column <- NULL
  if (is.character(groups) && length(groups) == 1L && n != 1L) {
    column <- groups
    source <- if (column %in% names(x_control)) x_control else if (column %in% names(x_moderate)) x_moderate
    if (is.null(source)) abort("`groups` names `", column, "`, which is not a column of `x_control` or `x_moderate`.")
    groups <- source[[column]]
    x_control[[column]] <- NULL
    x_moderate[[column]] <- NULL
  }
  if (!is.atomic(groups) || length(groups) != n) {
    abort("`groups` must have one value per unit (", n, ") or name a column of the covariates.")
  }
  if (anyNA(groups)) abort("`groups` must not be NA.")
  groups <- droplevels(as.factor(groups))
  if (nlevels(groups) < 2L) abort("`groups` must have at least two groups.")
  list(codes = as.integer(groups), levels = levels(groups), column = column,
       x_control = x_control, x_moderate = x_moderate)
}

check_group_effect <- function(group_effect) {
  choices <- c("intercept_and_slope", "intercept")
  if (!is.character(group_effect) || length(group_effect) != 1L || !group_effect %in% choices) {
    abort("`group_effect` must be \"intercept_and_slope\" or \"intercept\".")
  }
  group_effect
}

group_scale_setting <- function(group_scale) {
  if (!is.numeric(group_scale) || length(group_scale) != 2L || !all(is.finite(group_scale)) ||
      any(group_scale <= 0)) {
    abort("`group_scale` must be two positive numbers: the scales of the group intercepts' and the ",
          "group effects' sds.")
  }
  as.numeric(group_scale)
}

has_groups <- function(object) !is.null(object$group_levels)
group_slopes <- function(object) identical(object$group_effect, "intercept_and_slope")

# The sampler's group prior: nu = 2 (half-t sds, a uniform correlation) and
# the scales in outcome sds; priors made before the scales could be set have
# orvex_prior()'s.
group_prior_setting <- function(prior) {
  c(2, if (is.null(prior$group_scale)) eval(formals(orvex_prior)$group_scale) else prior$group_scale)
}

# Kept group terms per chain on the outcome's scale, draws x terms x chains
# (each group's intercept, then each group's slope); NULL without groups.
chain_group_draws <- function(runs, y_sd) {
  if (is.null(runs[[1L]]$groups)) return(NULL)
  d <- dim(runs[[1L]]$groups)
  array(unlist(lapply(runs, `[[`, "groups")) * y_sd, c(d, length(runs)))
}

# Per iteration the groups' sds (and, with slopes, the correlation of
# intercept and slope) on the outcome's scale, iterations x columns x chains.
chain_group_sd <- function(runs, y_sd) {
  if (is.null(runs[[1L]]$group_cov)) return(NULL)
  per_chain <- lapply(runs, function(r) {
    v <- r$group_cov
    if (ncol(v) == 1L) return(cbind(sd_intercept = sqrt(v[, 1L]) * y_sd))
    cbind(sd_intercept = sqrt(v[, 1L]) * y_sd, sd_slope = sqrt(v[, 2L]) * y_sd,
          correlation = v[, 3L] / sqrt(v[, 1L] * v[, 2L]))
  })
  out <- array(unlist(per_chain), c(dim(per_chain[[1L]]), length(runs)))
  dimnames(out) <- list(NULL, colnames(per_chain[[1L]]), paste0("chain", seq_along(runs)))
  out
}

# Kept group terms, chains one after another: a draws x terms matrix.
kept_group_terms <- function(object) {
  d <- verify_fit(object)$group_draws
  matrix(aperm(d, c(1L, 3L, 2L)), dim(d)[1L] * dim(d)[3L], dim(d)[2L])
}

# Kept draws of the group sds (and correlation), draws x columns.
kept_group_sd <- function(object) {
  s <- object$group_sd[kept_iterations(object), , , drop = FALSE]
  out <- matrix(aperm(s, c(1L, 3L, 2L)), dim(s)[1L] * dim(s)[3L], dim(s)[2L])
  colnames(out) <- dimnames(s)[[2L]]
  out
}

# The group codes of new units from their labels: NA for a group not seen in
# fitting. `groups` NULL: every unit of an unseen group.
new_group_codes <- function(object, groups, n) {
  if (is.null(groups)) return(rep(NA_integer_, n))
  if (length(groups) != n || anyNA(groups)) {
    abort("`groups` must have one value per row of `newdata` (", n, "), without NA.")
  }
  match(as.character(groups), object$group_levels)
}

# Each unit's group terms per draw, draws x units: intercepts (`a`) and, with
# slopes, slopes (`b`, else 0). A unit of an unseen group (code NA) gets
# terms drawn from the groups' normal at each draw: the prediction then
# integrates over the group it may belong to.
unit_group_terms <- function(object, codes) {
  terms <- kept_group_terms(object)
  G <- length(object$group_levels)
  draws <- nrow(terms)
  slope <- group_slopes(object)
  a <- terms[, codes, drop = FALSE]
  b <- if (slope) terms[, G + codes, drop = FALSE] else 0
  unseen <- which(is.na(codes))
  if (length(unseen)) {
    sds <- kept_group_sd(object)
    k <- length(unseen)
    e1 <- matrix(stats::rnorm(draws * k), draws, k)
    a[, unseen] <- sds[, "sd_intercept"] * e1
    if (slope) {
      rho <- sds[, "correlation"]
      e2 <- matrix(stats::rnorm(draws * k), draws, k)
      b[, unseen] <- sds[, "sd_slope"] * (rho * e1 + sqrt(1 - rho^2) * e2)
    }
  }
  list(a = a, b = b)
}

# Per draw, the (weighted) average of the group slopes over each set of
# training units: a draws x sets matrix, 0 without slopes.
slope_averages <- function(object, sets, weights = NULL) {
  if (!has_groups(object) || !group_slopes(object)) return(0)
  terms <- kept_group_terms(object)
  G <- length(object$group_levels)
  shares <- vapply(seq_along(sets), function(k) {
    units <- sets[[k]]
    w <- if (is.null(weights[[k]])) rep(1, length(units)) else weights[[k]]
    as.vector(tapply(w, factor(object$groups[units], levels = seq_len(G)), sum, default = 0)) / sum(w)
  }, numeric(G))
  terms[, G + seq_len(G), drop = FALSE] %*% matrix(shares, G)
}

# The groups' sds (and correlation) with their intervals, for summary().
group_sd_summary <- function(object, probs) {
  out <- draw_summary(kept_group_sd(object), probs)
  rownames(out) <- c(sd_intercept = "sd of group intercepts", sd_slope = "sd of group effects",
                     correlation = "correlation of intercept and effect")[rownames(out)]
  out
}

# What print() says of the grouping.
group_label <- function(object) {
  paste0(length(object$group_levels), if (!is.null(object$group_column)) paste0(" (", object$group_column, ")"),
         ", a random intercept", if (group_slopes(object)) " and a random effect" , " per group")
}
