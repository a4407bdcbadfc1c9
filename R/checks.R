# Argument checks. Every one runs before any native call and stops with a
# message that names the offending argument.

abort <- function(...) stop(paste0(...), call. = FALSE)

check_fit <- function(object) {
  if (!inherits(object, "orvex")) abort("`object` must be a fit made by orvex().")
  invisible(object)
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

check_flag <- function(x, name) {
  if (!is_flag(x)) abort("`", name, "` must be TRUE or FALSE.")
  invisible(x)
}

# A whole number of at least `min`, small enough for the native int.
is_count <- function(x, min = 1) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x) && x >= min &&
    x <= .Machine$integer.max
}

check_count <- function(x, name, min = 1) {
  if (!is_count(x, min)) abort("`", name, "` must be a whole number >= ", min, ".")
  as.integer(x)
}

# `n_draws` of orvex() and extend(): a count, or "auto" (returned as NA).
check_draws <- function(n_draws) {
  if (identical(n_draws, "auto")) return(NA_integer_)
  if (!is_count(n_draws)) abort("`n_draws` must be a whole number >= 1 or \"auto\".")
  as.integer(n_draws)
}

outcome_models <- c("auto", "continuous", "binary")

# The outcome as numbers, and the model it gets: list(y, binary, labels),
# labels naming the values 0 and 1 of a binary outcome. `outcome = "auto"`
# fits a probit model to a logical outcome, a factor of two levels and a
# numeric one whose values are 0 and 1 only.
check_outcome <- function(y, outcome = "auto") {
  if (!is.character(outcome) || length(outcome) != 1L || !outcome %in% outcome_models) {
    abort("`outcome` must be one of \"auto\", \"continuous\" and \"binary\".")
  }
  if (NCOL(y) != 1L) abort("`y` must be a vector, not a matrix or data frame.")
  numeric <- is.numeric(y) && !is.factor(y)
  if (is.factor(y) || is.logical(y)) {
    if (anyNA(y)) abort("`y` contains missing values.")
    labels <- if (is.factor(y)) levels(y) else c("FALSE", "TRUE")
    if (is.factor(y) && nlevels(y) != 2L) {
      abort("`y` is a factor with ", nlevels(y), " level", if (nlevels(y) != 1L) "s",
            "; a binary outcome needs exactly two (the second is the event, coded 1).")
    }
    y <- if (is.factor(y)) as.integer(y) - 1L else as.integer(y)
  } else if (is.numeric(y)) {
    labels <- c("0", "1")
  } else {
    abort("`y` must be a numeric vector, a logical vector or a factor of two levels.")
  }
  y <- as.numeric(y)
  # A numeric outcome is binary when it takes both values 0 and 1 and no
  # other: a constant one is told apart as constant, as any other.
  auto <- !numeric || (all(y %in% c(0, 1)) && any(y == 0) && any(y == 1))
  binary <- switch(outcome, auto = auto, continuous = FALSE, binary = TRUE)
  if (binary) {
    if (anyNA(y)) abort("`y` contains missing values.")
    if (!all(y %in% c(0, 1))) {
      abort("`outcome = \"binary\"` needs a 0/1, logical or two-level factor `y`; `y` has other values ",
            "(for example ", format(y[!y %in% c(0, 1)][1L], digits = 4), ").")
    }
    if (length(y) < 4L) abort("`y` must have at least 4 values.")
    if (all(y == y[1L])) {
      abort("`y` has only one class (every value is ", labels[y[1L] + 1L], "): a binary outcome needs both.")
    }
    return(list(y = y, binary = TRUE, labels = labels))
  }
  list(y = check_continuous(y), binary = FALSE, labels = NULL)
}

check_continuous <- function(y) {
  if (any(!is.finite(y))) abort("`y` contains missing or non-finite values.")
  if (length(y) < 4L) abort("`y` must have at least 4 values.")
  if (all(y == y[1L])) abort("`y` is constant.")
  # Draws on the outcome's scale reach a few times its largest value; 2^1000
  # (about 1e301) leaves them room below the largest double.
  if (max(abs(y)) > 2^1000) {
    abort("`y` has values as large as ", format(max(abs(y)), digits = 3), " in magnitude, beyond 1e301, ",
          "where estimates on its scale would overflow: divide `y` by a power of ten and scale the ",
          "estimates back.")
  }
  y
}

# Mean and standard deviation of the outcome, computed on y divided by a
# power of two near its largest value, so that squares of large outcomes do
# not overflow (nor those of tiny ones underflow). Dividing by a power of two
# is exact: an ordinary outcome is standardised to the very same bits.
#
# A binary outcome is modelled on the latent probit scale: its "mean" is the
# offset qnorm(mean(y)) that every prognostic draw adds, its scale is 1, and
# the sampler takes the 0/1 values themselves.
outcome_scale <- function(y, binary = FALSE) {
  if (binary) return(list(mean = stats::qnorm(mean(y)), sd = 1, standardised = y))
  s <- 2^ceiling(log2(max(abs(y))))
  scaled <- y / s
  list(mean = mean(scaled) * s, sd = stats::sd(scaled) * s,
       standardised = (scaled - mean(scaled)) / stats::sd(scaled))
}

check_treatment <- function(z, n) {
  if (is.factor(z) || !(is.logical(z) || is.numeric(z))) {
    abort("`z` must be a logical or 0/1 numeric vector.")
  }
  if (length(z) != n) {
    abort("`z` has length ", length(z), " but `y` has length ", n, ".")
  }
  if (anyNA(z)) abort("`z` contains missing values.")
  z <- as.numeric(z)
  if (any(z != 0 & z != 1)) abort("`z` must take only the values 0 and 1.")
  # Two treated units at least: with one, a single-input effect matrix would
  # have one element and be taken for the absence of inputs.
  if (sum(z) < 2) abort("`z` must mark at least two treated units.")
  if (sum(1 - z) < 2) abort("`z` must mark at least two control units.")
  as.integer(z)
}

check_unit_vector <- function(x, name, n, lower = -Inf, upper = Inf) {
  if (!is.numeric(x) || !is.null(dim(x))) abort("`", name, "` must be a numeric vector.")
  if (length(x) != n) {
    abort("`", name, "` has length ", length(x), " but `y` has length ", n, ".")
  }
  if (any(!is.finite(x))) abort("`", name, "` contains missing or non-finite values.")
  if (any(x < lower | x > upper)) {
    abort("`", name, "` must lie in [", lower, ", ", upper, "].")
  }
  as.numeric(x)
}

check_weights <- function(weights, n, z) {
  if (is.null(weights)) return(NULL)
  w <- check_unit_vector(weights, "weights", n, lower = 0)
  if (sum(w[z == 1L]) <= 0) abort("`weights` must have a positive sum over the treated units.")
  w
}

# Observation weights: NULL when absent or all 1, which is the same model.
check_obs_weights <- function(obs_weights, n, binary) {
  if (is.null(obs_weights)) return(NULL)
  w <- check_unit_vector(obs_weights, "obs_weights", n, lower = 0)
  if (sum(w) <= 0) abort("`obs_weights` must not all be 0.")
  if (binary) {
    abort("`obs_weights` cannot be used with a binary outcome: the probit model's noise has variance 1. ",
          "Use `weights` to weight the averages.")
  }
  if (all(w == 1)) NULL else w
}

check_cut_type <- function(cut_type) {
  ok <- is.numeric(cut_type) && length(cut_type) %in% 1:2 && all(is.finite(cut_type)) &&
    all(cut_type %in% 0:3)
  if (!ok) abort("`cut_type` must be one or two of the values 0, 1, 2, 3.")
  rep_len(as.integer(cut_type), 2L)
}

check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  ok <- is.numeric(seed) && length(seed) == 1L && is.finite(seed) &&
    seed == round(seed) && abs(seed) <= .Machine$integer.max
  if (!ok) abort("`seed` must be NULL or a single whole number.")
  as.integer(seed)
}

check_cluster <- function(cluster) {
  if (!is.null(cluster) && !inherits(cluster, "cluster")) {
    abort("`cluster` must be NULL or a cluster made by the parallel package.")
  }
  invisible(cluster)
}

# A number strictly between 0 and 1.
check_proportion <- function(x, name) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0 && x < 1
  if (!ok) abort("`", name, "` must be a single number between 0 and 1.")
  x
}

# Depth of a summary tree: rpart counts depth in at most 30 levels.
check_depth <- function(max_depth) {
  max_depth <- check_count(max_depth, "max_depth")
  if (max_depth > 30L) abort("`max_depth` must be at most 30, as rpart allows.")
  max_depth
}

check_level <- function(level) check_proportion(level, "level")

# As many cores as the machine offers, at most one per chain; two at most
# under R CMD check, whose policy limits packages to two.
default_cores <- function(chains) {
  available <- parallel::detectCores()
  if (is.na(available)) available <- 1L
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_"))) available <- min(available, 2L)
  as.integer(max(1L, min(chains, available)))
}
