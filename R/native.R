# Thin wrappers over the package's registered routines. Inputs arrive
# here already checked and encoded (see prepare.R).

# The routines' own layout: the matrix of a kind of input that is absent is a
# 1 x 1 placeholder.
native_cont <- function(enc) if (nrow(enc$cont)) enc$cont else matrix(0, 1L, 1L)
native_cat <- function(enc) if (nrow(enc$cat)) enc$cat else matrix(0L, 1L, 1L)

# The list-form fit's arguments: the outcome, the treatment and each
# ensemble's encoded inputs with their recipe, then `settings`, a named list
# of the remaining elements (n_trees_mu, n_draws, leaf_sd, lambda, ...) that
# replace or add to the defaults below (one chain, no sparse splits, leaf
# means 0, uniform cutpoints, graphs as level pairs).
native_args <- function(y, z, enc_mu, recipe_mu, enc_tau, recipe_tau, settings) {
  args <- list(
    y = y, z = z,
    x_cont_mu = native_cont(enc_mu), x_cat_mu = native_cat(enc_mu),
    x_cont_tau = native_cont(enc_tau), x_cat_tau = native_cat(enc_tau),
    unif_cuts_mu = rep(TRUE, length(recipe_mu$cont)), unif_cuts_tau = rep(TRUE, length(recipe_tau$cont)),
    levels_mu = level_codes(recipe_mu), levels_tau = level_codes(recipe_tau),
    graph_mu = unname(recipe_mu$graph), graph_tau = unname(recipe_tau$graph),
    cut_type = c(0L, 0L), edges_mu = NULL, edges_tau = NULL,
    edge_pairs_mu = edge_list(recipe_mu), edge_pairs_tau = edge_list(recipe_tau),
    sparse = FALSE, a_u = 0.5, b_u = 1, mu0 = c(0, 0), thin = 1L, verbose = FALSE, print_every = 100L)
  # Element by element, so that a NULL setting stays an element.
  for (name in names(settings)) args[name] <- list(settings[[name]])
  args
}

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

# The inputs of `enc` and their level lists as the packed readers take them.
reading_inputs <- function(enc, levels) {
  list(x_cont = native_cont(enc), x_cat = native_cat(enc), levels = levels)
}

# Draws x units matrix of one ensemble's fit on the outcome's scale, read from
# packed draws (as a fit stores them) chunk by chunk; the same numbers as the
# prediction routine gives on the draws' tree strings.
predict_draws <- function(draws, enc, levels, is_tau, y_mean, y_sd) {
  n <- enc$n
  enc <- widen_single(enc)
  args <- c(packed_source(draws), reading_inputs(enc, levels),
            list(is_tau = is_tau, y_mean = y_mean, y_sd = y_sd))
  # Units that no tree can route are reported on the console; their fit is NaN.
  out <- quietly(.orvex_predict_packed(args))
  out[, seq_len(n), drop = FALSE]
}

# Posterior mean and quantiles of the average effect over each set of units
# of `enc` (a list of index vectors), weighted where `weights` (a list like
# `sets`, NULL entries unweighted) says: a sets x (mean, lower, upper) matrix,
# the numbers of the average-effect routines on each set of units, from one
# pass over the packed draws. With `keep_draws`, a list of that matrix
# (`summary`) and the per-draw averages they summarise (`draws`, draws x
# sets, on the outcome's scale).
average_sets <- function(draws, enc, levels, y_sd, probs, sets, weights = NULL,
                         keep_draws = FALSE) {
  enc <- widen_single(enc)
  if (is.null(weights)) weights <- vector("list", length(sets))
  args <- c(packed_source(draws), reading_inputs(enc, levels),
            list(sets = lapply(sets, as.integer),
                 weights = lapply(weights, function(w) if (!is.null(w)) as.numeric(w)),
                 probs = probs, is_tau = TRUE, y_mean = 0, y_sd = y_sd, keep_draws = keep_draws))
  out <- quietly(.orvex_average_packed(args))
  summary <- t(vapply(out, function(o) c(mean = o$mean, lower = o$quantiles[1L],
                                         upper = o$quantiles[2L]), numeric(3)))
  if (!keep_draws) return(summary)
  list(summary = summary, draws = matrix(unlist(lapply(out, `[[`, "draws")), ncol = length(out)))
}
