# What a user gets at the defaults on the Hahn, Murray and Carvalho (2020)
# design: `orvex(y, z, x, seed = s, pihat = method)` exactly as a user calls
# it (4 chains x (500 + 1,000)), one chain after another on one core, for
# each propensity method, cell and effect. Reports the ATE's bias, RMSE, 95%
# coverage and interval length, the per-unit effects' RMSE and 95% coverage,
# the propensity's RMSE against the true score, the share of fits that pass
# their own convergence check (no warning from summary()), the ATE's median
# R-hat and bulk ESS, and CPU seconds per fit (propensity included). Method
# "auto" is the tree ensemble's score with `n_draws = "auto"` (draws added
# until the diagnostics pass); its rows also give the median draws per chain
# it took. "bart_tempered" and "auto_tempered" are "bart" and "auto" with each
# chain tempered by companions at the likelihood powers 0.95 and 0.9
# (`orvex_moves(tempering = c(0.95, 0.9))`).
#
#   Rscript bench/defaults.R <lib> [reps] [--methods bart,glm,true]
#       [--effects heterogeneous,homogeneous] [--worker k/K] [--out name] [--report]
#
# Replicates are saved under build/defaults-sim/ (or build/<name>, to keep
# two libraries' fits apart) as they finish, so a run
# resumes where it stopped; `--worker k/K` takes every K-th job from the k-th
# (1-based), so K processes share the work. The tables cover every saved
# replicate up to `reps` of the methods and effects asked for.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))
cl <- command_line(c("--methods" = "bart,glm,true", "--effects" = "heterogeneous,homogeneous",
                     "--worker" = "1/1", "--out" = "defaults-sim"))
report_only <- cl$report
methods <- strsplit(cl$values[["--methods"]], ",")[[1L]]
effects <- strsplit(cl$values[["--effects"]], ",")[[1L]]
worker <- as.integer(strsplit(cl$values[["--worker"]], "/")[[1L]])
args <- cl$positional
if (length(args) < 1L) stop("usage: Rscript bench/defaults.R <lib> [reps] [options]")
lib <- args[[1L]]
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
library(orvex, lib.loc = lib)
out_dir <- file.path(root, "build", cl$values[["--out"]])
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

cells <- expand.grid(design = c("linear", "nonlinear"), n = c(250L, 500L),
                     stringsAsFactors = FALSE)

cpu <- function(t) t[["user.self"]] + t[["sys.self"]]

run_one <- function(d, method, seed) {
  tempered <- method %in% c("bart_tempered", "auto_tempered")
  pihat <- switch(sub("_tempered$", "", method), true = d$pi, auto = "bart", sub("_tempered$", "", method))
  draws <- if (startsWith(method, "auto")) list(n_draws = "auto")
  if (tempered) draws$moves <- orvex_moves(tempering = c(0.95, 0.9))
  warned <- character()
  t_fit <- system.time(fit <- withCallingHandlers(
    do.call(orvex, c(list(d$y, d$z, d$x, pihat = pihat, seed = seed, cores = 1, progress = FALSE),
                     draws)),
    warning = function(w) invokeRestart("muffleWarning")))
  s <- withCallingHandlers(summary(fit), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  tau <- predict(fit, type = "tau")
  lo <- apply(tau, 2L, stats::quantile, 0.025, type = 5)
  hi <- apply(tau, 2L, stats::quantile, 0.975, type = 5)
  ate <- matrix(orvex:::average_draws(fit, list(seq_len(fit$n))), ncol = fit$chains)
  list(method = method, ate_draws = ate,
       cate_rmse = sqrt(mean((colMeans(tau) - d$tau)^2)),
       cate_cover = mean(lo <= d$tau & d$tau <= hi),
       pihat_rmse = sqrt(mean((fit$pihat - d$pi)^2)),
       converged = !any(grepl("may not have converged", warned, fixed = TRUE)),
       diagnostics = s$diagnostics, cpu = cpu(t_fit), n_draws = fit$n_draws, n_burn = fit$n_burn,
       stopped = if (is.null(fit$stopping)) "" else fit$stopping$rule)
}

jobs <- expand.grid(cell = seq_len(nrow(cells)), effect = effects, rep = seq_len(reps),
                    stringsAsFactors = FALSE)
jobs <- jobs[order(jobs$rep, jobs$effect, jobs$cell), ]
mine <- seq_len(nrow(jobs)) %% worker[2L] == worker[1L] %% worker[2L]
if (report_only) mine[] <- FALSE
for (j in which(mine)) {
  i <- jobs$cell[j]
  rep <- jobs$rep[j]
  effect <- jobs$effect[j]
  cell <- sprintf("%s-%d-%s", cells$design[i], cells$n[i], effect)
  file <- file.path(out_dir, sprintf("%s-%03d.rds", cell, rep))
  seed <- 1000L * i + rep
  saved <- if (file.exists(file)) readRDS(file) else
    list(design = cells$design[i], n = cells$n[i], effect = effect, rep = rep, seed = seed,
         runs = list())
  todo <- setdiff(methods, vapply(saved$runs, `[[`, "", "method"))
  if (length(todo) == 0L) next
  d <- hmc_data(cells$n[i], cells$design[i], seed, effect)
  saved$ate <- d$ate
  for (m in todo) {
    saved$runs <- c(saved$runs, list(run_one(d, m, seed)))
    saveRDS(saved, file)
  }
  cat(format(Sys.time(), "%H:%M:%S"), basename(file), paste(todo, collapse = ","), "\n")
}

files <- list.files(out_dir, pattern = "\\.rds$", full.names = TRUE)
res <- Filter(function(r) r$rep <= reps && r$effect %in% effects, lapply(files, readRDS))
if (length(res) == 0L) stop("no saved replicates in ", out_dir)

runs_of <- function(r) Filter(function(run) run$method %in% methods, r$runs)
rows <- do.call(rbind, lapply(res, function(r) do.call(rbind, lapply(runs_of(r), function(run) {
  x <- as.vector(run$ate_draws)
  b <- stats::quantile(x, c(0.025, 0.975), type = 5, names = FALSE)
  data.frame(effect = r$effect, design = r$design, n = r$n, method = run$method,
             err = mean(x) - r$ate, cover = b[1L] <= r$ate && r$ate <= b[2L], len = b[2L] - b[1L],
             cate_rmse = run$cate_rmse, cate_cover = run$cate_cover, pihat_rmse = run$pihat_rmse,
             converged = run$converged, rhat = posterior::rhat(run$ate_draws),
             ess = posterior::ess_bulk(run$ate_draws), cpu = run$cpu,
             draws = if (is.null(run$n_draws)) 1000L else run$n_draws)
}))))

table <- do.call(rbind, lapply(split(rows, list(rows$method, rows$n, rows$design, rows$effect),
                                     drop = TRUE), function(x) {
  data.frame(effect = x$effect[1L], design = x$design[1L], n = x$n[1L], method = x$method[1L],
             reps = nrow(x), bias = mean(x$err), rmse = sqrt(mean(x$err^2)),
             coverage = mean(x$cover), length = mean(x$len), cate_rmse = mean(x$cate_rmse),
             cate_cover = mean(x$cate_cover), pihat_rmse = mean(x$pihat_rmse),
             passes = mean(x$converged), rhat_median = stats::median(x$rhat),
             ess_bulk_median = stats::median(x$ess), draws_median = stats::median(x$draws),
             cpu_s = stats::median(x$cpu))
}))
table <- table[order(table$effect, table$design, table$n, table$method), ]

markdown(table)
