# A fit checks itself before it is read: it carries the version of its
# format, and each stored chunk of trees its checksums (see draws.R). A fit
# that was damaged on its way (a changed byte, a chain lost, counts that
# disagree) or written by a later version stops with an error naming what is
# wrong, rather than giving numbers from broken draws.

# Version of the layout of a fit. Raise it when a reader could misread a fit
# of the previous layout, and keep reading the old one where that is cheap.
# Format 2 adds random effects by group, which a reader of format 1 would
# leave out of every effect; fits without groups keep format 1, so that
# earlier versions still read them.
fit_format <- 2L

# The format a fit is written in: the first that holds what it uses.
fit_format_of <- function(grouped) if (grouped) 2L else 1L

damaged <- function(...) abort("This orvex fit is damaged: ", ..., ".")

ensemble_label <- function(ensemble) c(mu = "prognostic trees", tau = "effect trees")[[ensemble]]

check_fit_format <- function(object) {
  format <- object$format_version
  if (is.null(format)) {
    abort("This object has no orvex fit format version: it was not made by orvex(), or by a version ",
          "too old to be read; refit it.")
  }
  if (!is.numeric(format) || length(format) != 1L || !format %in% seq_len(fit_format)) {
    abort("This orvex fit has format version ", format(format), ", which orvex ",
          utils::packageVersion("orvex"), " cannot read (it reads versions up to ", fit_format,
          "): update orvex.")
  }
}

# Stops unless the stored chains of `ensemble` are as many and as long as the
# fit says.
check_chain_counts <- function(object, ensemble) {
  draws <- object[[paste0("trees_", ensemble)]]
  label <- ensemble_label(ensemble)
  if (!is.list(draws) || length(draws) != object$chains) {
    damaged("it has ", object$chains, " chains but the ", label, " of ", length(draws), " are stored")
  }
  n_trees <- object[[paste0("n_trees_", ensemble)]]
  for (k in seq_along(draws)) {
    chain <- draws[[k]]
    where <- sprintf("chain %d of the %s", k, label)
    if (!identical(chain$n_draws, object$n_draws)) {
      damaged(where, " holds ", format(chain$n_draws), " draws, not the fit's ", object$n_draws)
    }
    if (!identical(chain$n_trees, n_trees)) {
      damaged(where, " has ", format(chain$n_trees), " trees per draw, not the fit's ", n_trees)
    }
    chunks <- length(chunk_sizes(object$n_draws))
    if (length(chain$chunks) != chunks || length(chain$checksums) != chunks) {
      damaged(where, " has ", length(chain$chunks), " chunks of draws and ", length(chain$checksums),
              " checksums, not ", chunks)
    }
  }
}

# Stops unless `object` is a fit of a format this version reads, with sound
# counts of chains, draws and iterations, and split counts to match them;
# all that variable_importance() reads.
verify_split_counts <- function(object) {
  check_fit(object)
  check_fit_format(object)
  for (name in c("chains", "n_draws", "n_burn", "thin")) {
    value <- object[[name]]
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value < 0) {
      damaged("its count `", name, "` is missing or not a count")
    }
  }
  for (ensemble in c("mu", "tau")) {
    counts <- dim(object[[paste0("varcount_", ensemble)]])
    if (length(counts) != 3L || counts[1L] != chain_iterations(object) || counts[3L] != object$chains) {
      damaged("its split counts of the ", ensemble_label(ensemble), " are not ", chain_iterations(object),
              " iterations x inputs x ", object$chains, " chains")
    }
  }
  invisible(object)
}

# Whether the fit's outcome is binary, modelled on the probit scale; fits made
# before binary outcomes were modelled are continuous.
binary_outcome <- function(object) identical(object$outcome, "binary")

# Whether the fit's treatment was coded adaptively (see orvex_prior()).
adaptive_coding <- function(object) isTRUE(object$prior$adaptive_coding)

# Stops unless `object` is a fit of a known format whose parts agree in their
# counts. Cheap: it looks at sizes only; the trees' checksums are checked by
# fit_draws() as an ensemble is read.
verify_fit <- function(object) {
  verify_split_counts(object)
  for (name in c("n", "n_treated", "n_trees_mu", "n_trees_tau")) {
    value <- object[[name]]
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value) || value < 0) {
      damaged("its count `", name, "` is missing or not a count")
    }
  }
  for (ensemble in c("mu", "tau")) check_chain_counts(object, ensemble)
  if (!identical(dim(object$sigma), as.integer(c(chain_iterations(object), object$chains)))) {
    damaged("its residual sd draws are not ", chain_iterations(object), " iterations x ", object$chains,
            " chains")
  }
  if (adaptive_coding(object) &&
      !identical(dim(object$coding), as.integer(c(chain_iterations(object), 2L, object$chains)))) {
    damaged("its coding draws (b0, b1) are not ", chain_iterations(object), " iterations x 2 x ", object$chains,
            " chains")
  }
  if (has_groups(object)) check_group_parts(object)
  if (length(object$z) != object$n || sum(object$z) != object$n_treated ||
      !isTRUE(object$x_mu$n == object$n) || !isTRUE(object$x_tau$n == object$n)) {
    damaged("its units (", object$n, ", ", object$n_treated, " treated) disagree with its stored ",
            "treatment or covariates")
  }
  invisible(object)
}

# The grouping and the group draws of a fit with random effects agree with
# its units, groups and chains.
check_group_parts <- function(object) {
  G <- length(object$group_levels)
  terms <- G * if (group_slopes(object)) 2L else 1L
  codes <- object$groups
  if (length(codes) != object$n || anyNA(codes) || any(codes < 1L | codes > G)) {
    damaged("its groups do not give each of its ", object$n, " units one of its ", G, " groups")
  }
  if (!identical(dim(object$group_draws), as.integer(c(object$n_draws, terms, object$chains)))) {
    damaged("its group draws are not ", object$n_draws, " draws x ", terms, " terms x ", object$chains, " chains")
  }
  if (!identical(dim(object$group_sd)[-2L], as.integer(c(chain_iterations(object), object$chains)))) {
    damaged("its group sd draws are not ", chain_iterations(object), " iterations x ", object$chains, " chains")
  }
}
