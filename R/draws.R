# Access to the sampled trees of a fit. Every reader of a fit's trees goes
# through these functions, so the way the trees are stored stays private to
# this file.

# Number of kept draws over all chains.
total_draws <- function(object) object$n_draws * object$chains

# The tree strings of the given draws (indexes into 1..total_draws(object),
# chains one after another) of one ensemble: a list with one character vector
# of trees per draw, as the native reading routines take it.
draw_trees <- function(object, ensemble = c("tau", "mu"), draws = NULL) {
  ensemble <- match.arg(ensemble)
  trees <- object[[paste0("trees_", ensemble)]]
  if (is.null(draws)) trees else trees[draws]
}
