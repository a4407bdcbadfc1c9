# Known unequal precision: the Hahn, Murray and Carvalho (2020) design, linear
# and nonlinear cells with heterogeneous effects, n = 500, where each unit's
# noise has sd 1 / sqrt(w) and w is known, and follows the design's
# three-level factor x5 (which also moves the prognosis): units at level 1
# measured four times as precisely as the design has it (w = 4), at level 2
# as it has it (w = 1), at level 3 four times less precisely (w = 1/4). Sites
# that average more or fewer measurements per patient, say. The fit with `obs_weights = w` against the same fit
# without: ATE bias, RMSE and 95% coverage, and the per-unit effects' RMSE and
# 95% coverage within each precision class, where an unweighted fit's
# intervals, of one width for all, are too wide for the precise units and too
# narrow for the noisy ones.
#
#   Rscript bench/obs-weights.R <lib> [reps] [--worker k/K] [--report]
#
# Replicates are saved under build/obs-weights-sim/ as they finish (a run
# resumes where it stopped); `--worker k/K` takes every K-th replicate from the
# k-th.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))
cl <- command_line(c("--worker" = "1/1"))
lib <- cl$positional[1L]
reps <- if (length(cl$positional) > 1L) as.integer(cl$positional[2L]) else 50L
worker <- as.integer(strsplit(cl$values[["--worker"]], "/")[[1L]])
out_dir <- file.path(root, "build", "obs-weights-sim")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
cells <- c("linear", "nonlinear")
systems <- c("weighted", "unweighted")

cpu_now <- function() sum(proc.time()[c(1L, 2L, 4L, 5L)], na.rm = TRUE)

if (!cl$report) {
  .libPaths(c(lib, .libPaths()))
  run_replicates(out_dir, systems, cells, reps, worker, function(job) {
    d <- hmc_data(500, job$cell, 8000 + job$rep)
    set.seed(9000 + job$rep)
    w <- c(4, 1, 0.25)[as.integer(d$x$x5)]
    # The design's outcome with its N(0, 1) noise replaced by N(0, 1 / w).
    y <- d$mu + d$z * d$tau + stats::rnorm(500, sd = 1 / sqrt(w))
    start <- cpu_now()
    fit <- suppressWarnings(orvex::orvex(y, d$z, d$x, seed = job$rep, cores = 1,
                                         obs_weights = if (job$system == "weighted") w))
    seconds <- cpu_now() - start
    ate <- as.vector(posterior::extract_variable(orvex::as_draws(fit), "ATE"))
    unit <- predict(fit, type = "tau", summary = TRUE)
    ci <- stats::quantile(ate, c(0.025, 0.975), names = FALSE)
    covered <- unit$lower <= d$tau & d$tau <= unit$upper
    classes <- c(precise = 4, usual = 1, noisy = 0.25)
    per_class <- unlist(lapply(names(classes), function(k) {
      in_k <- w == classes[[k]]
      stats::setNames(c(sqrt(mean((unit$mean[in_k] - d$tau[in_k])^2)), mean(covered[in_k]),
                        mean(unit$upper[in_k] - unit$lower[in_k])),
                      paste0(k, c("_rmse", "_cover", "_width")))
    }))
    data.frame(ate_err = mean(ate) - d$ate, ate_cover = ci[1L] <= d$ate && d$ate <= ci[2L],
               ate_width = ci[2L] - ci[1L], unit_rmse = sqrt(mean((unit$mean - d$tau)^2)),
               unit_cover = mean(covered), t(per_class), seconds = seconds)
  })
}

all <- load_replicates(out_dir, reps, cells, systems)
if (is.null(all)) quit(save = "no")
tab <- do.call(rbind, lapply(split(all, list(all$cell, all$system), drop = TRUE), function(g) {
  data.frame(cell = g$cell[1L], system = g$system[1L], reps = nrow(g), ate_bias = mean(g$ate_err),
             ate_rmse = sqrt(mean(g$ate_err^2)), ate_cover = mean(g$ate_cover), ate_width = mean(g$ate_width),
             unit_rmse = mean(g$unit_rmse),
             unit_cover = mean(g$unit_cover), precise_cover = mean(g$precise_cover),
             usual_cover = mean(g$usual_cover), noisy_cover = mean(g$noisy_cover),
             precise_width = mean(g$precise_width), noisy_width = mean(g$noisy_width),
             cpu_s = stats::median(g$seconds))
}))
tab <- tab[order(match(tab$cell, cells), match(tab$system, systems)), ]
rownames(tab) <- NULL
markdown(tab)
