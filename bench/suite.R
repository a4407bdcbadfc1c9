# The defaults suite: every design of bench/designs.R fitted by this
# package's defaults, its options and the peers, each as its users call it,
# one thread each. Per design and system: per-unit effect RMSE (the square
# root of the PEHE, on the sample's own units) and the 95% intervals'
# coverage of the unit effects, the sample ATE's bias, RMSE, 95% coverage and
# interval length, CPU seconds per fit, and for this package the share of
# fits whose summary() warns that they may not have converged.
#
#   Rscript bench/suite.R <lib> [reps] [--cells a,b] [--systems a,b (default: all)]
#       [--worker k/K] [--report [--against <system>]]
#
# <lib> holds orvex and, for the peers, bcf, stochtree and grf, installed from
# CRAN into a library of their own outside the project:
#
#   Rscript -e 'install.packages(c("bcf", "stochtree", "grf"), lib = "<lib>")'
#
# Systems: orvex (the defaults), orvex_former (the defaults before 0.6.0:
# plain coding, effect depth prior (0.95, 2)), orvex_ac (adaptive coding and
# a scaled prognostic fit), orvex_tau (the effect trees' depth prior at 0.25
# and 3, as bcf's), orvex_ac_tau (all three); with the effect trees' depth
# prior at (0.5, 2) or (0.25, 2): orvex_ac_tau50 and orvex_ac_tau25 (with
# adaptive coding and the scaled prognostic fit), orvex_tau25 (alone), and
# orvex_acn_tau25 and orvex_acn_tau50 (with adaptive coding only); with the
# 0.6.0 defaults' three settings named and one more, orvex_sst (the effect
# trees' leaf scale sampled), orvex_tau100 (100 effect trees), and
# orvex_mu50_thin3 and orvex_mu100_thin2 (50 or 100 prognostic trees, every
# third or second iteration kept: about the CPU time of orvex_mu200_thin1,
# 200 trees and every iteration, the defaults of 0.6.x, which every option
# not naming its trees has), and with 50 trees and every third iteration,
# orvex_mu50_thin3_scale (the scaled prognostic fit besides) and
# orvex_mu50_thin3_tau3, orvex_mu50_thin3_tau50 and orvex_mu50_thin3_tau95
# (the effect depth prior (0.25, 3), (0.5, 2) or (0.95, 2)). Every option
# names its effect depth prior, which a fit then keeps fixed (orvex_mu50_thin3
# is the 0.7.0 defaults), unless it draws its base at power 2:
# orvex_mu50_thin3_sdt (from 0.05, 0.10, ..., 0.95), orvex_mu50_thin3_sdtlog
# (from 20 bases evenly spaced on the log scale from 0.02 to 0.95) and
# orvex_mu50_thin3_sdtlog05 (the same from 0.05: the defaults since 0.8.0);
# orvex_drawn_scale, orvex_drawn_nu3, orvex_drawn_mu200, orvex_drawn_glm
# and orvex_drawn_pow3: the 0.8.0 defaults (run on a library that has them)
# with the scaled prognostic fit, the residual prior (nu 3, q 0.9), 200
# prognostic trees and every iteration, the logistic-regression score, or
# the drawn base at power 3, and orvex_drawn_tau25 and orvex_drawn_tau10
# with 25 or 10 effect trees; orvex_tempered95_90, the 0.8.0 defaults with
# each chain tempered by companions at the likelihood powers 0.95 and 0.9;
# orvex_change40_swap10, the 0.8.0 defaults with 40% of tree proposals
# changing a rule and 10% swapping two (the defaults of 0.11.0); bcf (its
# defaults, 4 chains x (500 + 1,000), a logistic regression score as its
# documentation does), stochtree (`bcf()` at its defaults) and grf
# (`causal_forest()` at its defaults; unit intervals from its variance
# estimates, the ATE by its doubly robust estimator). Replicates
# are saved under build/suite-sim/ as they finish and a later run resumes
# where this one stopped; `--worker k/K` takes every K-th replicate from the
# k-th, so K processes share the work.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "designs.R"))
cl <- command_line(c("--cells" = paste(names(suite_designs), collapse = ","),
                     "--systems" = "all", "--worker" = "1/1", "--against" = "orvex"))
if (length(cl$positional) < 1L) stop("usage: Rscript bench/suite.R <lib> [reps] [options]")
st <- study_settings(cl, root, "suite-sim")
.libPaths(c(st$lib, .libPaths()))

cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
# A Bayesian system's result from its effect draws (draws in rows, units in
# columns) and its ATE draws.
from_draws <- function(tau, ate, warned = NA) {
  q <- function(v, p) stats::quantile(v, p, type = 5)
  list(cate = colMeans(tau), lo = apply(tau, 2L, q, 0.025), hi = apply(tau, 2L, q, 0.975),
       ate = mean(ate), ate_lo = q(ate, 0.025), ate_hi = q(ate, 0.975), warned = warned)
}

# Each system returns the per-unit effect estimates and 95% limits, the
# ATE's estimate and limits, and whether the fit warned of non-convergence.
# Every option keeps the score out of the effect trees, as all did before
# 0.12.0, unless it names `pihat_in` (NULL: the library's default); libraries
# older than that have no choice.
orvex_system <- function(prior, ...) function(d, seed) {
  args <- list(...)
  if (!"pihat_in" %in% names(formals(orvex::orvex))) {
    args$pihat_in <- NULL
  } else if (!"pihat_in" %in% names(args)) {
    args$pihat_in <- "control"
  }
  warned <- character()
  keep <- function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }
  fit <- withCallingHandlers(
    do.call(orvex::orvex, c(list(d$y, d$z, d$x, prior = prior, seed = seed, cores = 1, progress = FALSE), args)),
    warning = keep)
  s <- withCallingHandlers(summary(fit), warning = keep)
  from_draws(predict(fit, type = "tau"), orvex:::average_draws(fit, list(seq_len(fit$n))),
             any(grepl("may not have converged", warned, fixed = TRUE)))
}

numeric_x <- function(x) stats::model.matrix(~ ., data = x)[, -1L, drop = FALSE]

# An option names its prior's settings, its prognostic trees and its
# thinning (200 and 1 unless given, as every option had before 0.7.0), so
# that it means the same whatever the defaults of the library it runs on.
# A sampled effect depth prior is named only where it is asked for, so that
# the other options run on libraries that predate it.
option <- function(adaptive_coding, scale_mu, depth_tau, sample_sd_tau = FALSE, n_trees_mu = 200,
                   thin = 1, sample_depth_tau = FALSE, ...) {
  prior <- list(adaptive_coding = adaptive_coding, scale_mu = scale_mu, depth_tau = depth_tau,
                sample_sd_tau = sample_sd_tau)
  if (!isFALSE(sample_depth_tau)) prior$sample_depth_tau <- sample_depth_tau
  orvex_system(do.call(orvex::orvex_prior, prior), n_trees_mu = n_trees_mu, thin = thin, ...)
}

systems <- list(
  orvex = orvex_system(orvex::orvex_prior(), pihat_in = NULL),
  orvex_former = option(FALSE, FALSE, c(0.95, 2)),
  orvex_ac = option(TRUE, TRUE, c(0.95, 2)),
  orvex_tau = option(FALSE, FALSE, c(0.25, 3)),
  orvex_ac_tau = option(TRUE, TRUE, c(0.25, 3)),
  orvex_ac_tau50 = option(TRUE, TRUE, c(0.5, 2)),
  orvex_ac_tau25 = option(TRUE, TRUE, c(0.25, 2)),
  orvex_tau25 = option(FALSE, FALSE, c(0.25, 2)),
  orvex_acn_tau25 = option(TRUE, FALSE, c(0.25, 2)),
  orvex_acn_tau50 = option(TRUE, FALSE, c(0.5, 2)),
  orvex_sst = option(TRUE, FALSE, c(0.25, 2), sample_sd_tau = TRUE),
  orvex_tau100 = option(TRUE, FALSE, c(0.25, 2), n_trees_tau = 100),
  orvex_mu50_thin3 = option(TRUE, FALSE, c(0.25, 2), n_trees_mu = 50, thin = 3),
  orvex_mu200_thin1 = option(TRUE, FALSE, c(0.25, 2)),
  orvex_mu100_thin2 = option(TRUE, FALSE, c(0.25, 2), n_trees_mu = 100, thin = 2),
  orvex_mu50_thin3_scale = option(TRUE, TRUE, c(0.25, 2), n_trees_mu = 50, thin = 3),
  orvex_mu50_thin3_tau3 = option(TRUE, FALSE, c(0.25, 3), n_trees_mu = 50, thin = 3),
  orvex_mu50_thin3_tau50 = option(TRUE, FALSE, c(0.5, 2), n_trees_mu = 50, thin = 3),
  orvex_mu50_thin3_tau95 = option(TRUE, FALSE, c(0.95, 2), n_trees_mu = 50, thin = 3),
  orvex_mu50_thin3_sdt = option(TRUE, FALSE, c(0.25, 2), n_trees_mu = 50, thin = 3,
                                sample_depth_tau = seq(0.05, 0.95, by = 0.05)),
  orvex_mu50_thin3_sdtlog = option(TRUE, FALSE, c(0.25, 2), n_trees_mu = 50, thin = 3,
                                   sample_depth_tau = exp(seq(log(0.02), log(0.95), length.out = 20))),
  orvex_mu50_thin3_sdtlog05 = option(TRUE, FALSE, c(0.25, 2), n_trees_mu = 50, thin = 3,
                                     sample_depth_tau = exp(seq(log(0.05), log(0.95), length.out = 20))),
  # The 0.8.0 defaults with one setting changed, screened where a peer leads.
  orvex_drawn_scale = orvex_system(orvex::orvex_prior(scale_mu = TRUE), n_trees_mu = 50, thin = 3),
  orvex_drawn_nu3 = orvex_system(orvex::orvex_prior(nu = 3, q = 0.9), n_trees_mu = 50, thin = 3),
  orvex_drawn_mu200 = orvex_system(orvex::orvex_prior(), n_trees_mu = 200, thin = 1),
  orvex_drawn_glm = orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, pihat = "glm"),
  orvex_drawn_pow3 = orvex_system(orvex::orvex_prior(depth_tau = c(0.25, 3), sample_depth_tau = TRUE),
                                  n_trees_mu = 50, thin = 3),
  orvex_drawn_tau25 = orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, n_trees_tau = 25),
  orvex_drawn_tau10 = orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, n_trees_tau = 10),
  orvex_tempered95_90 = orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, n_trees_tau = 25,
                                     moves = orvex::orvex_moves(tempering = c(0.95, 0.9))),
  orvex_change40_swap10 = orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, n_trees_tau = 25,
                                       moves = orvex::orvex_moves(change = 0.4, swap = 0.1)),
  # The defaults of 0.11.0 with the propensity score among the effect trees'
  # covariates too (on 0.12.0 the same fits as its default, pihat_in = "both").
  orvex_pitau = function(d, seed) {
    p <- suppressWarnings(orvex:::resolve_propensity(NULL, d$z, d$x, seed)$scores)
    fit <- orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, n_trees_tau = 25,
                        moves = orvex::orvex_moves(change = 0.4, swap = 0.1),
                        x_moderate = cbind(d$x, pscore = p), pihat = p)
    fit(d, seed)
  },
  # The 0.12.0 defaults (named in full) run four times as long, every twelfth
  # iteration kept: whether the intervals that cover too rarely do so for want
  # of mixing.
  orvex_both_thin12 = orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 12, n_trees_tau = 25,
                                   moves = orvex::orvex_moves(change = 0.4, swap = 0.1), pihat_in = "both"),
  # The 0.12.0 defaults (named in full) with the effect trees' leaf scale
  # sampled.
  orvex_both_sst = orvex_system(orvex::orvex_prior(sample_sd_tau = TRUE), n_trees_mu = 50, thin = 3,
                                n_trees_tau = 25, moves = orvex::orvex_moves(change = 0.4, swap = 0.1),
                                pihat_in = "both"),
  # The 0.12.0 defaults (named in full) with 10 effect trees.
  orvex_both_tau10 = orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, n_trees_tau = 10,
                                  moves = orvex::orvex_moves(change = 0.4, swap = 0.1), pihat_in = "both"),
  # The 0.12.0 defaults (named in full) with each continuous input of the
  # outcome model split at up to 100 quantiles of its values (midpoints
  # between distinct values when it has fewer) instead of anywhere in its
  # range; the propensity model keeps uniform cutpoints. A screen through the
  # package's internals: there is no option for it.
  orvex_both_qcuts = function(d, seed) {
    quantile_cuts <- function(enc) {
      lapply(seq_len(nrow(enc$cont)), function(j) {
        u <- sort(unique(enc$cont[j, ]))
        if (length(u) <= 101L) return((u[-1L] + u[-length(u)]) / 2)
        unique(stats::quantile(enc$cont[j, ], seq(0, 1, length.out = 102L)[-c(1L, 102L)], names = FALSE))
      })
    }
    ns <- asNamespace("orvex")
    plain <- get("native_args", ns)
    listed <- function(y, z, enc_mu, recipe_mu, enc_tau, recipe_tau, settings) {
      a <- plain(y, z, enc_mu, recipe_mu, enc_tau, recipe_tau, settings)
      if (all(z == 1)) return(a)
      cuts_mu <- quantile_cuts(enc_mu)
      cuts_tau <- quantile_cuts(enc_tau)
      a$unif_cuts_mu <- lengths(cuts_mu) < 2L
      a$unif_cuts_tau <- lengths(cuts_tau) < 2L
      a$cutpoints_mu <- cuts_mu
      a$cutpoints_tau <- cuts_tau
      a
    }
    utils::assignInNamespace("native_args", listed, ns)
    on.exit(utils::assignInNamespace("native_args", plain, ns))
    orvex_system(orvex::orvex_prior(), n_trees_mu = 50, thin = 3, n_trees_tau = 25,
                 moves = orvex::orvex_moves(change = 0.4, swap = 0.1), pihat_in = "both")(d, seed)
  },
  bcf = function(d, seed) {
    X <- numeric_x(d$x)
    pihat <- stats::fitted(stats::glm(d$z ~ X, family = stats::binomial))
    # It writes its trees and a log file; both go to a scratch folder.
    scratch <- tempfile("bcf")
    dir.create(scratch)
    on.exit(unlink(scratch, recursive = TRUE))
    # Even with verbose = FALSE it prints its progress; a run's log keeps none of it.
    utils::capture.output(
      f <- bcf::bcf(d$y, d$z, X, X, pihat = pihat, nburn = 500, nsim = 1000, n_chains = 4,
                    n_threads = 1, random_seed = seed, no_output = TRUE, verbose = FALSE,
                    save_tree_directory = scratch, log_file = file.path(scratch, "log.txt")))
    from_draws(f$tau, rowMeans(f$tau))
  },
  stochtree = function(d, seed) {
    f <- stochtree::bcf(X_train = d$x, Z_train = d$z, y_train = d$y,
                        general_params = list(random_seed = seed, num_threads = 1, verbose = FALSE))
    tau <- t(f$tau_hat_train)
    from_draws(tau, rowMeans(tau))
  },
  grf = function(d, seed) {
    f <- grf::causal_forest(numeric_x(d$x), d$y, d$z, num.threads = 1, seed = seed)
    p <- predict(f, estimate.variance = TRUE)
    se <- sqrt(p$variance.estimates)
    a <- grf::average_treatment_effect(f, target.sample = "all")
    list(cate = p$predictions, lo = p$predictions - 1.96 * se, hi = p$predictions + 1.96 * se,
         ate = a[["estimate"]], ate_lo = a[["estimate"]] - 1.96 * a[["std.err"]],
         ate_hi = a[["estimate"]] + 1.96 * a[["std.err"]], warned = NA)
  })

if (identical(st$systems, "all")) st$systems <- names(systems)

run_one <- function(job) {
  seed <- design_seed(job$cell, job$rep)
  d <- suite_designs[[job$cell]](seed)
  t <- system.time(r <- systems[[job$system]](d, seed))
  ate_true <- mean(d$tau)
  data.frame(pehe = sqrt(mean((r$cate - d$tau)^2)),
             unit_cover = mean(r$lo <= d$tau & d$tau <= r$hi),
             ate_error = r$ate - ate_true, ate_cover = r$ate_lo <= ate_true && ate_true <= r$ate_hi,
             ate_length = r$ate_hi - r$ate_lo, warned = r$warned, seconds = cpu(t))
}

if (!cl$report) run_replicates(st$out_dir, st$systems, st$cells, st$reps, st$worker, run_one)

rows <- load_replicates(st$out_dir, st$reps, st$cells, st$systems)
if (is.null(rows)) quit(save = "no")
se <- function(v) stats::sd(v) / sqrt(length(v))
tab <- do.call(rbind, lapply(split(rows, list(rows$cell, rows$system), drop = TRUE), function(r) {
  data.frame(design = r$cell[1], system = r$system[1], reps = nrow(r), pehe = mean(r$pehe),
             pehe_se = se(r$pehe), unit_cover = mean(r$unit_cover), ate_bias = mean(r$ate_error),
             ate_rmse = sqrt(mean(r$ate_error^2)), ate_cover = mean(r$ate_cover),
             ate_length = mean(r$ate_length),
             warned = if (all(is.na(r$warned))) "-" else sprintf("%d/%d", sum(r$warned), nrow(r)),
             seconds = stats::median(r$seconds))
}))
tab <- tab[order(match(tab$design, names(suite_designs)), match(tab$system, names(systems))), ]
rownames(tab) <- NULL
markdown(tab)

# Per design, each system's per-unit RMSE against the best peer's on the
# same replicates: the mean paired difference and its standard error.
peers <- intersect(c("bcf", "stochtree", "grf"), unique(rows$system))
if (length(peers) && length(setdiff(unique(rows$system), peers))) {
  cat("\nPer-unit RMSE minus the best peer's (by mean), paired by replicate:\n\n")
  gaps <- do.call(rbind, lapply(split(rows, rows$cell), function(r) {
    means <- tapply(r$pehe, r$system, mean)
    if (!any(names(means) %in% peers)) return(NULL)
    best <- names(which.min(means[names(means) %in% peers]))
    b <- r[r$system == best, ]
    do.call(rbind, lapply(setdiff(unique(r$system), peers), function(s) {
      x <- r[r$system == s, ]
      both <- intersect(x$rep, b$rep)
      g <- x$pehe[match(both, x$rep)] - b$pehe[match(both, b$rep)]
      data.frame(design = r$cell[1], system = s, best_peer = best, reps = length(both),
                 difference = mean(g), se = se(g))
    }))
  }))
  rownames(gaps) <- NULL
  markdown(gaps[order(match(gaps$design, names(suite_designs))), ])
}

# Each of this package's options against its defaults (or the system named by
# --against) on the same replicates: the mean paired difference of the
# per-unit RMSE, its standard error, the share of replicates where the
# option's is lower, and the geometric mean of the ratio; then both ATE
# coverages.
against <- cl$values[["--against"]]
options <- setdiff(intersect(names(systems)[startsWith(names(systems), "orvex")], unique(rows$system)),
                   against)
if (against %in% rows$system && length(options)) {
  cat("\nEach option against ", against, ", paired by replicate:\n\n", sep = "")
  paired <- do.call(rbind, lapply(split(rows, rows$cell), function(r) {
    b <- r[r$system == against, ]
    do.call(rbind, lapply(intersect(options, unique(r$system)), function(s) {
      x <- r[r$system == s, ]
      both <- intersect(x$rep, b$rep)
      xo <- x[match(both, x$rep), ]
      bo <- b[match(both, b$rep), ]
      g <- xo$pehe - bo$pehe
      data.frame(design = r$cell[1], system = s, reps = length(both), difference = mean(g), se = se(g),
                 lower_share = mean(g < 0), ratio = exp(mean(log(xo$pehe / bo$pehe))),
                 ate_cover_base = mean(bo$ate_cover), ate_cover_option = mean(xo$ate_cover))
    }))
  }))
  rownames(paired) <- NULL
  markdown(paired[order(match(paired$design, names(suite_designs)), paired$system), ])
}
