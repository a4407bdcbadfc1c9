# Propensity score and chain-length study on the Hahn, Murray and Carvalho
# (2020) design: ATE bias, RMSE, 95% coverage and interval length of fits
# given different propensity scores and different numbers of chains,
# burn-in and kept draws.
#
#   Rscript bench/propensity.R <lib> [reps] [--report]
#
# <lib> is the library holding the installed package, reps the replicates
# per cell (default 50); --report only prints the tables of what is saved.
# Each replicate and cell is saved as it finishes under build/propensity-sim/,
# so an interrupted run resumes where it stopped; the tables are printed from
# every saved replicate up to `reps`.
#
# A chain's draws depend only on the seed and the chain's index, and the
# draws after a longer burn-in or before a shorter end are the same trees as
# those of the longer run. So one fit of 4 chains x (500 + 500) also gives,
# exactly, the fits with fewer chains, fewer draws or more burn-in; the tables
# read those settings off the saved per-chain ATE draws.

args <- commandArgs(trailingOnly = TRUE)
report_only <- "--report" %in% args
args <- setdiff(args, "--report")
if (length(args) < 1L) stop("usage: Rscript bench/propensity.R <lib> [reps] [--report]")
lib <- args[[1L]]
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
library(orvex, lib.loc = lib)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))
out_dir <- file.path(root, "build", "propensity-sim")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

cells <- expand.grid(design = c("linear", "nonlinear"), n = c(250L, 500L),
                     stringsAsFactors = FALSE)
# Runs per replicate: the propensity method and the chains and kept draws of
# the fit (burn-in 500 throughout). The ranger run has the most chains so the
# chain-count settings can be read off it; the other methods are compared at
# two chains, the first two chains of the same seed. The long runs check
# longer settings in the cell the earlier one-chain calibration used, with an
# estimated and with the true propensity.
n_burn <- 500L
run_plan <- list(
  ranger = list(propensity = "ranger", chains = 4L, draws = 500L),
  glm = list(propensity = "glm", chains = 2L, draws = 500L),
  none = list(propensity = "none", chains = 2L, draws = 500L),
  true = list(propensity = "true", chains = 2L, draws = 500L),
  glm_long = list(propensity = "glm", chains = 4L, draws = 1000L,
                  cells = "linear-250"),
  true_long = list(propensity = "true", chains = 4L, draws = 1000L,
                   cells = "linear-250"))

run_one <- function(d, name, seed) {
  plan <- run_plan[[name]]
  t_pi <- system.time(pihat <- propensity(plan$propensity, d, seed))
  t_fit <- system.time(
    fit <- orvex(d$y, d$z, d$x, pihat = if (is.null(pihat)) FALSE else pihat, chains = plan$chains,
                 cores = 1, n_burn = n_burn, n_draws = plan$draws,
                 seed = seed))
  ate <- matrix(orvex:::average_draws(fit, list(seq_len(fit$n))), ncol = plan$chains)
  list(method = name, chains = plan$chains, ate_draws = ate,
       fit_elapsed = t_fit[["elapsed"]],
       fit_cpu = t_fit[["user.self"]] + t_fit[["sys.self"]],
       pi_elapsed = t_pi[["elapsed"]])
}

# Candidate methods first, so a run cut short still has full replicates of
# them; the true propensity is only a reference and runs last.
phases <- if (report_only) list() else
  list(c("ranger", "glm", "none"), "glm_long", "true", "true_long")
for (phase in phases) {
  for (rep in seq_len(reps)) {
    for (i in seq_len(nrow(cells))) {
      cell <- sprintf("%s-%d", cells$design[i], cells$n[i])
      file <- file.path(out_dir, sprintf("%s-%03d.rds", cell, rep))
      seed <- 1000L * i + rep
      saved <- if (file.exists(file)) readRDS(file) else
        list(design = cells$design[i], n = cells$n[i], rep = rep, seed = seed,
             runs = list())
      in_cell <- Filter(function(m) is.null(run_plan[[m]]$cells) ||
                          cell %in% run_plan[[m]]$cells, phase)
      todo <- setdiff(in_cell, vapply(saved$runs, `[[`, "", "method"))
      if (length(todo) == 0L) next
      d <- hmc_data(cells$n[i], cells$design[i], seed)
      saved$ate <- d$ate
      runs <- lapply(todo, run_one, d = d, seed = seed)
      saved$runs <- c(saved$runs, runs)
      saveRDS(saved, file)
      cat(format(Sys.time(), "%H:%M:%S"), basename(file), paste(todo, collapse = ","),
          "fit s:", paste(vapply(runs, function(r) format(r$fit_elapsed), ""),
                          collapse = " "), "\n")
    }
  }
}

# One setting read off a run: the first `chains` chains, draws
# (burn - n_burn) + 1 .. (burn - n_burn) + draws of each.
estimate <- function(run, chains, burn, draws) {
  keep <- (burn - n_burn) + seq_len(draws)
  x <- as.vector(run$ate_draws[keep, seq_len(chains), drop = FALSE])
  bounds <- stats::quantile(x, c(0.025, 0.975), type = 5, names = FALSE)
  c(mean = mean(x), lower = bounds[1L], upper = bounds[2L])
}

files <- list.files(out_dir, pattern = "\\.rds$", full.names = TRUE)
res <- Filter(function(r) r$rep <= reps, lapply(files, readRDS))
if (length(res) == 0L) stop("no saved replicates in ", out_dir)

table_for <- function(method, chains, burn, draws) {
  has <- Filter(function(r) any(vapply(r$runs, `[[`, "", "method") == method), res)
  if (length(has) == 0L) return(NULL)
  rows <- lapply(has, function(r) {
    run <- Filter(function(x) x$method == method, r$runs)[[1L]]
    e <- estimate(run, chains, burn, draws)
    data.frame(design = r$design, n = r$n, err = e[["mean"]] - r$ate,
               cover = e[["lower"]] <= r$ate && r$ate <= e[["upper"]],
               len = e[["upper"]] - e[["lower"]],
               # CPU time of the setting, scaled from the measured fit by
               # its share of the iterations.
               cpu = run$fit_cpu * chains * (burn + draws) /
                 (run$chains * (n_burn + nrow(run$ate_draws))))
  })
  rows <- do.call(rbind, rows)
  agg <- lapply(split(rows, list(rows$design, rows$n), drop = TRUE), function(x) {
    p <- mean(x$cover)
    data.frame(design = x$design[1L], n = x$n[1L], method = method,
               setting = sprintf("%d x (%d + %d)", chains, burn, draws),
               reps = nrow(x), bias = mean(x$err), rmse = sqrt(mean(x$err^2)),
               coverage = p, cover_se = sqrt(p * (1 - p) / nrow(x)),
               length = mean(x$len), cpu_s_scaled = stats::median(x$cpu))
  })
  do.call(rbind, agg)
}

cat("\nStep 1: propensity, 2 chains x (500 burn-in + 500 draws)\n\n")
step1 <- do.call(rbind, lapply(c("ranger", "glm", "none", "true"), table_for,
                               chains = 2L, burn = 500L, draws = 500L))
markdown(step1[order(step1$design, step1$n), ])

cat("\nStep 2: chains, burn-in and draws\n\n")
settings <- list(
  list("ranger", 1, 500, 500), list("ranger", 2, 500, 500),
  list("ranger", 4, 500, 250), list("ranger", 4, 500, 500),
  list("glm", 1, 500, 500), list("glm", 2, 500, 500),
  list("glm_long", 1, 500, 1000), list("glm_long", 2, 500, 1000),
  list("glm_long", 4, 500, 500), list("glm_long", 4, 1000, 500),
  list("glm_long", 4, 500, 1000),
  list("true_long", 1, 500, 1000), list("true_long", 4, 500, 500),
  list("true_long", 4, 500, 1000))
step2 <- do.call(rbind, lapply(settings, function(s) do.call(table_for, s)))
markdown(step2[order(step2$design, step2$n), ])

# The long glm run's first two chains and 500 draws are the glm fit of step
# 1 (same data and seed): the estimates must agree to the last bit or so.
same <- unlist(lapply(res, function(r) {
  by <- setNames(r$runs, vapply(r$runs, `[[`, "", "method"))
  if (is.null(by$glm_long) || is.null(by$glm)) return(NULL)
  estimate(by$glm_long, 2L, 500L, 500L) - estimate(by$glm, 2L, 500L, 500L)
}))
if (length(same)) {
  cat("\nLong glm run against the step 1 glm fit: largest difference",
      format(max(abs(same))), "over", length(same) / 3, "replicates\n")
}

# Convergence figures of the ATE draws as posterior computes them, with the
# thresholds the fit's warnings use (R-hat above 1.01, bulk ESS below 400).
diagnostics <- function(method, chains, burn, draws) {
  has <- Filter(function(r) any(vapply(r$runs, `[[`, "", "method") == method), res)
  d <- do.call(rbind, lapply(has, function(r) {
    run <- Filter(function(x) x$method == method, r$runs)[[1L]]
    x <- run$ate_draws[(burn - n_burn) + seq_len(draws), seq_len(chains), drop = FALSE]
    data.frame(design = r$design, n = r$n, rhat = posterior::rhat(x),
               bulk = posterior::ess_bulk(x), tail = posterior::ess_tail(x))
  }))
  do.call(rbind, lapply(split(d, list(d$design, d$n), drop = TRUE), function(x) {
    data.frame(design = x$design[1L], n = x$n[1L], method = method,
               setting = sprintf("%d x (%d + %d)", chains, burn, draws),
               reps = nrow(x), rhat_median = stats::median(x$rhat),
               rhat_over_1.01 = mean(x$rhat > 1.01),
               ess_bulk_median = stats::median(x$bulk),
               ess_bulk_under_400 = mean(x$bulk < 400),
               ess_tail_median = stats::median(x$tail))
  }))
}
cat("\nATE convergence diagnostics (posterior package)\n\n")
diag_settings <- list(list("ranger", 4, 500, 500), list("glm_long", 4, 500, 500),
                      list("glm_long", 4, 500, 1000), list("true_long", 4, 500, 500))
diag <- do.call(rbind, lapply(diag_settings, function(s) do.call(diagnostics, s)))
markdown(diag[order(diag$design, diag$n), ])

times <- do.call(rbind, lapply(res, function(r) do.call(rbind, lapply(r$runs, function(x) {
  data.frame(n = r$n, run = x$method, chains = x$chains,
             iterations = x$chains * (n_burn + nrow(x$ate_draws)),
             elapsed_s = x$fit_elapsed, cpu_s = x$fit_cpu,
             propensity_s = x$pi_elapsed)
}))))
cat("\nMeasured time per fit, medians (cores = 1)\n\n")
markdown(stats::aggregate(cbind(elapsed_s, cpu_s, propensity_s) ~ n + run + chains + iterations,
                          times, stats::median))
