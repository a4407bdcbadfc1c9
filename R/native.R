# Thin wrappers over the package's registered routines. Inputs arrive
# here already checked and encoded (see prepare.R).

# The routines' own layout: the matrix of a kind of input that is absent is a
# 1 x 1 placeholder.
native_cont <- function(enc) if (nrow(enc$cont)) enc$cont else matrix(0, 1L, 1L)
native_cat <- function(enc) if (nrow(enc$cat)) enc$cat else matrix(0L, 1L, 1L)

# `progress`, when not NULL, is called as progress(done, total) after every
# `progress_every` iterations and after the last.
native_fit <- function(a, progress = NULL, progress_every = 1L) {
  # The package lets the sampler draw every cutpoint over its input's range.
  absent <- setdiff(c("cutpoints_mu", "cutpoints_tau"), names(a))
  a[absent] <- list(NULL)
  .orvex_fit_run(a, progress, progress_every)
}

# The reading routines always report their sizes and progress; that text is
# of no use to the caller.
quietly <- function(expr) {
  value <- NULL
  utils::capture.output(value <- expr)
  value
}

reading_interval <- 50L

# A matrix with a single element reads as "no inputs of this kind", so a
# single unit is evaluated twice and one copy is kept.
widen_single <- function(enc) {
  if (enc$n == 1L) subset_units(enc, c(1L, 1L)) else enc
}

# Draws x units matrix of one ensemble's fit on the outcome's scale.
native_predict <- function(trees, enc, levels, is_tau, y_mean, y_sd) {
  n <- enc$n
  enc <- widen_single(enc)
  out <- quietly(.orvex_predict(trees, native_cont(enc), native_cat(enc),
                                is_tau, y_mean, y_sd, levels, FALSE, reading_interval))
  out[, seq_len(n), drop = FALSE]
}

# The same for packed draws (as a fit stores them), unpacked one stored chunk
# at a time so that the tree strings of only one chunk exist at once.
predict_draws <- function(draws, enc, levels, is_tau, y_mean, y_sd) {
  blocks <- draw_blocks(draws)
  out <- matrix(0, sum(lengths(blocks)), enc$n)
  for (idx in blocks) {
    out[idx, ] <- native_predict(unpack_draws(draws, idx), enc, levels, is_tau, y_mean, y_sd)
  }
  out
}

# Posterior mean and quantiles of the (weighted) average effect over the units
# of `enc`.
native_average <- function(trees, enc, levels, y_sd, probs, weights = NULL) {
  enc <- widen_single(enc)
  if (length(weights) == 1L) weights <- rep(weights, 2L)
  out <- if (is.null(weights)) {
    quietly(.orvex_satt(trees, native_cont(enc), native_cat(enc),
                        TRUE, 0, y_sd, probs, levels, FALSE, reading_interval))
  } else {
    quietly(.orvex_weighted_satt(trees, native_cont(enc), native_cat(enc), as.numeric(weights),
                                 TRUE, 0, y_sd, probs, levels, FALSE, reading_interval))
  }
  c(mean = out$mean, lower = out$quantiles[1L], upper = out$quantiles[2L])
}
