# Propensity scores: estimated by default, checked for overlap whatever their
# source.

# Scores outside this band mark units that have (almost) no comparable units
# in the other arm; their effects rest on extrapolation.
overlap_band <- c(0.01, 0.99)

propensity_methods <- c(bart = "probit tree ensemble, posterior mean",
                        ranger = "probability forest (ranger), out-of-bag",
                        glm = "logistic regression (glm), main effects",
                        user = "given by the user")

# The probit tree ensemble behind pihat = "bart": few trees suffice for a
# probability (Chipman, George and McCulloch 2010 use 50), and the leaf prior
# puts the sum of the trees within +-3 with probability about 0.95, as a
# probit needs (k = 2 standard deviations). One chain: only the posterior
# mean is used. Sizes and lengths compared in bench/propensity-scores.R.
probit_settings <- list(n_trees = 50L, n_burn = 250L, n_draws = 500L, k = 2)

# Resolves the `pihat` argument of orvex() into list(scores, method, model):
# scores NULL when the user opted out with FALSE; model, for the tree
# ensemble or a logistic regression, what scoring new units needs (see
# probit_propensity() and compact_glm()). `progress`: show a progress bar
# while the tree ensemble samples.
resolve_propensity <- function(pihat, z, covariates, seed, progress = FALSE) {
  if (is.null(pihat)) pihat <- "bart"
  if (isFALSE(pihat)) return(list(scores = NULL, method = "none", model = NULL))
  if (is.character(pihat)) {
    if (length(pihat) != 1L || !pihat %in% c("bart", "ranger", "glm")) {
      abort("`pihat` must be a numeric vector of scores, \"bart\", \"ranger\", \"glm\" or FALSE.")
    }
    # The forest is seeded from `seed`, but its R code may still touch the
    # session's generator.
    estimate <- with_preserved_rng(estimate_propensity(z, covariates, pihat, seed, progress))
    scores <- estimate$scores
    model <- estimate$model
    method <- pihat
  } else {
    if (is.logical(pihat)) {
      abort("`pihat` must be a numeric vector of scores, \"bart\", \"ranger\", \"glm\" or FALSE.")
    }
    scores <- check_unit_vector(pihat, "pihat", length(z), lower = 0, upper = 1)
    method <- "user"
    model <- NULL
  }
  check_overlap(scores, z, method)
  list(scores = scores, method = method, model = model)
}

# P(z = 1 | x) for every unit, list(scores, model). The forest's predictions
# are out of bag, so a unit's score does not come from trees that saw its own
# treatment; the forest itself is not kept (it grows with n: 4.3 MB at 614
# units), the tree ensemble and the logistic regression are, compactly.
estimate_propensity <- function(z, covariates, method, seed, progress = FALSE) {
  if (method == "bart") return(probit_propensity(z, covariates, seed, progress = progress))
  if (method == "ranger") {
    forest <- ranger::ranger(x = covariates, y = factor(z, levels = 0:1), probability = TRUE,
                             num.trees = 500, num.threads = 1, seed = seed)
    scores <- forest$predictions[, "1"]
    # A unit in the bag of every tree has no out-of-bag prediction.
    if (anyNA(scores)) {
      full <- stats::predict(forest, covariates, num.threads = 1)$predictions[, "1"]
      scores[is.na(scores)] <- full[is.na(scores)]
    }
    return(list(scores = unname(scores), model = NULL))
  }
  data <- cbind(.z = z, covariates)
  model <- withCallingHandlers(
    stats::glm(.z ~ ., family = stats::binomial(), data = data),
    # Separation shows up in the overlap check below, with counts.
    warning = function(w) {
      if (grepl("fitted probabilities numerically 0 or 1", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
  list(scores = unname(stats::fitted(model)), model = compact_glm(model))
}

# What scoring new units with a fitted logistic regression needs: its terms
# (without the response, and without the environment, which holds the
# training data), factor levels, contrasts and coefficients. A few kilobytes
# whatever n.
compact_glm <- function(model) {
  terms <- stats::delete.response(stats::terms(model))
  attr(terms, ".Environment") <- baseenv()
  list(terms = terms, xlevels = model$xlevels, contrasts = model$contrasts,
       coefficients = stats::coef(model))
}

# Scores of new units (a data frame holding the training covariates) under a
# compact_glm(). Coefficients that the fit could not estimate (aliased
# columns) count as 0, as predict.glm() drops those columns.
score_units <- function(model, newdata) {
  # The fit took logical covariates as numbers (as_covariates()).
  logical <- vapply(newdata, is.logical, TRUE)
  newdata[logical] <- lapply(newdata[logical], as.numeric)
  frame <- stats::model.frame(model$terms, newdata, xlev = model$xlevels,
                              na.action = stats::na.pass)
  x <- stats::model.matrix(model$terms, frame, contrasts.arg = model$contrasts)
  beta <- model$coefficients
  beta[is.na(beta)] <- 0
  unname(stats::plogis(drop(x[, names(beta), drop = FALSE] %*% beta)))
}

# P(z = 1 | x) as the posterior mean of Phi(offset + f(x)) under a probit
# model whose f is a sum of trees, fitted by the package's own sampler with
# latent-variable augmentation; list(scores, model), the model being what
# scoring new units needs (the recipe of the inputs, the offset and the packed
# trees). Its chain has its own stream, a substream of the first chain's, so
# it shares no draws with the outcome model's chains.
probit_propensity <- function(z, covariates, seed, settings = probit_settings, progress = FALSE) {
  n <- length(z)
  recipe <- covariate_recipe(covariates, seq_len(n), NULL, "x_control", "the units")
  enc <- encode_covariates(recipe, covariates, "x_control")
  offset <- stats::qnorm(mean(z))
  # A probit fit keeps sigma at 1: lambda and nu are not read.
  args <- native_args(as.numeric(z), rep(1L, n), enc, recipe, enc, recipe, list(
    leaf_sd = c(3 / (settings$k * sqrt(settings$n_trees)), 1), lambda = 1, nu = 1,
    n_trees_mu = settings$n_trees, n_trees_tau = 0L, n_draws = settings$n_draws,
    n_burn = settings$n_burn, probit = TRUE, probit_offset = offset))
  stream <- parallel::nextRNGSubStream(chain_streams(seed, 1L)[[1L]])
  bar <- chain_progress_bar(progress, 1L, chain_iterations(args), label = "Propensity score: sampling")
  trees <- run_chain(stream, args, if (!is.null(bar)) function(done, total) bar(1L, done, total))$mu
  model <- list(recipe = recipe, offset = offset, trees = trees)
  list(scores = probit_scores(model, enc), model = structure(model, class = "orvex_probit"))
}

# Posterior mean probability of each unit of `enc` (encoded by the model's
# recipe).
probit_scores <- function(model, enc) {
  trees <- verify_draws(list(model$trees), "propensity trees")
  f <- predict_draws(trees, enc, level_codes(model$recipe), FALSE, 0, 1)
  colMeans(stats::pnorm(model$offset + f))
}

# Scores that are all 0 or 1 describe a design without overlap, in which no
# effect can be estimated; scores outside the band get one warning with counts.
check_overlap <- function(scores, z, method) {
  if (all(scores == 0 | scores == 1)) {
    abort("`pihat` is 0 or 1 for every unit: treated and control units do not overlap, ",
          "so no treatment effect can be estimated. Pass estimated probabilities of treatment, ",
          "not the treatment itself.")
  }
  low <- scores < overlap_band[1L]
  high <- scores > overlap_band[2L]
  if (!any(low | high)) return(invisible(TRUE))
  arm <- function(out) {
    sprintf("%d treated, %d control", sum(out & z == 1L), sum(out & z == 0L))
  }
  parts <- c(if (any(low)) sprintf("%d below %g (%s)", sum(low), overlap_band[1L], arm(low)),
             if (any(high)) sprintf("%d above %g (%s)", sum(high), overlap_band[2L], arm(high)))
  warning(sprintf(paste0("propensity scores (%s) put %d of %d units outside [%g, %g]: %s. ",
                         "Effects of these units rest on extrapolation; see plot(fit, which = 3) ",
                         "and consider restricting the sample."),
                  propensity_label(method), sum(low | high), length(scores), overlap_band[1L],
                  overlap_band[2L], paste(parts, collapse = ", ")),
          call. = FALSE)
  invisible(FALSE)
}

propensity_label <- function(method) {
  if (method == "none") "none" else propensity_methods[[method]]
}

# Every covariate the fit sees, once: same-named columns of the two sets hold
# the same values (checked by orvex()).
all_covariates <- function(x_control, x_moderate) {
  extra <- setdiff(names(x_moderate), names(x_control))
  cbind(x_control, x_moderate[extra])
}

# Scores of new units from the fit's own propensity model; `newdata` must
# hold every training covariate.
new_unit_scores <- function(object, newdata) {
  missing <- setdiff(names(object$covariates), names(newdata))
  if (length(missing)) {
    abort("`newdata` lacks ", paste0("`", missing, "`", collapse = ", "),
          ", which the fit's propensity model needs; pass `pihat` for the new units instead.")
  }
  score <- if (inherits(object$pihat_model, "orvex_probit")) {
    function(model, newdata) probit_scores(model, encode_covariates(model$recipe, newdata, "newdata"))
  } else {
    score_units
  }
  scores <- tryCatch(score(object$pihat_model, newdata), error = function(e) {
    abort("the fit's propensity model cannot score `newdata` (", conditionMessage(e),
          "); pass `pihat` for the new units instead.")
  })
  if (anyNA(scores)) {
    abort("`newdata` has missing values in covariates of the fit's propensity model; ",
          "pass `pihat` for the new units instead.")
  }
  scores
}

# Which ensembles see the score: "control" (the prognostic trees), "both"
# (the effect trees too), or NULL for a fit without scores. By default a
# continuous outcome without groups puts it in both: where few units of one
# arm resemble a unit, effect trees that can split on the score give that
# unit's effect its own, wider, posterior instead of one borrowed from units
# with overlap (bench/suite.R). Other outcomes keep it in the prognostic
# trees, where it was measured.
check_pihat_in <- function(pihat_in, pihat, binary, grouped) {
  if (!is.null(pihat_in) &&
      (!is.character(pihat_in) || length(pihat_in) != 1L || !pihat_in %in% c("control", "both"))) {
    abort("`pihat_in` must be NULL, \"control\" or \"both\".")
  }
  if (isFALSE(pihat)) {
    if (identical(pihat_in, "both")) abort("`pihat_in = \"both\"` needs propensity scores, but `pihat` is FALSE.")
    return(NULL)
  }
  if (is.null(pihat_in)) pihat_in <- if (!binary && !grouped) "both" else "control"
  pihat_in
}

# Whether the fit's effect trees split on the score; fits made before the
# choice existed had it in the prognostic trees only.
pihat_in_effect <- function(object) identical(object$pihat_in, "both")
