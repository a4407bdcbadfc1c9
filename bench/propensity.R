# Propensity score and chain-length study on the Hahn, Murray and Carvalho
# (2020) design: ATE bias, RMSE, 95% coverage and interval length of fits
# given different propensity scores and different numbers of chains,
# burn-in and kept draws.
#
#   Rscript bench/propensity.R <lib> [reps]
#
# <lib> is the library holding the installed package, reps the replicates
# per cell (default 50). Each replicate and cell is saved as it finishes under
# build/propensity-sim/, so an interrupted run resumes where it stopped; the
# tables are printed from every saved replicate up to `reps`.
#
# A chain's draws depend only on the seed and the chain's index, and the
# draws after a longer burn-in or before a shorter end are the same trees as
# those of the longer run. So one fit of 4 chains x (500 + 500) also gives,
# exactly, the fits with fewer chains, fewer draws or more burn-in; the tables
# read those settings off the saved per-chain ATE draws.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/propensity.R <lib> [reps]")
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
# The candidate default runs the most chains, so the chain-count settings
# can be read off it; the others are compared at two chains, the first two
# chains of the same seed.
methods <- c(ranger = 4L, glm = 2L, none = 2L, true = 2L)
n_burn <- 500L
n_draws <- 500L

run_one <- function(d, method, chains, seed) {
  t_pi <- system.time(pihat <- propensity(method, d, seed))
  t_fit <- system.time(
    fit <- orvex(d$y, d$z, d$x, pihat = pihat, chains = chains, cores = 1,
                 n_burn = n_burn, n_draws = n_draws, seed = seed))
  ate <- matrix(orvex:::average_effect_draws(fit, seq_len(fit$n)),
                ncol = chains)
  list(method = method, chains = chains, ate_draws = ate,
       fit_elapsed = t_fit[["elapsed"]],
       fit_cpu = t_fit[["user.self"]] + t_fit[["sys.self"]],
       pi_elapsed = t_pi[["elapsed"]])
}

# The true propensity is only a reference, so it runs after every replicate
# of the three candidate methods is done.
phases <- list(c("ranger", "glm", "none"), "true")
for (phase in phases) {
  for (rep in seq_len(reps)) {
    for (i in seq_len(nrow(cells))) {
      file <- file.path(out_dir, sprintf("%s-%d-%03d.rds", cells$design[i],
                                         cells$n[i], rep))
      seed <- 1000L * i + rep
      saved <- if (file.exists(file)) readRDS(file) else
        list(design = cells$design[i], n = cells$n[i], rep = rep, seed = seed,
             runs = list())
      todo <- setdiff(phase, vapply(saved$runs, `[[`, "", "method"))
      if (length(todo) == 0L) next
      d <- hmc_data(cells$n[i], cells$design[i], seed)
      saved$ate <- d$ate
      runs <- lapply(todo, function(m) run_one(d, m, methods[[m]], seed))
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
  rows <- lapply(has, function(r) {
    run <- Filter(function(x) x$method == method, r$runs)[[1L]]
    e <- estimate(run, chains, burn, draws)
    data.frame(design = r$design, n = r$n, err = e[["mean"]] - r$ate,
               cover = e[["lower"]] <= r$ate && r$ate <= e[["upper"]],
               len = e[["upper"]] - e[["lower"]],
               # CPU time of the setting, scaled from the measured fit by
               # its share of the iterations.
               cpu = run$fit_cpu * chains * (burn + draws) /
                 (run$chains * (n_burn + n_draws)))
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

# Markdown table, numbers to three decimals.
markdown <- function(tab) {
  num <- vapply(tab, is.double, TRUE)
  tab[num] <- lapply(tab[num], function(v) sprintf("%.3f", v))
  cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
  cat("|", strrep("---|", ncol(tab)), "\n", sep = "")
  for (i in seq_len(nrow(tab))) {
    cat("| ", paste(vapply(tab[i, ], as.character, ""), collapse = " | "), " |\n", sep = "")
  }
}

cat("\nStep 1: propensity, 2 chains x (500 burn-in + 500 draws)\n\n")
step1 <- do.call(rbind, lapply(names(methods), table_for, chains = 2L,
                               burn = 500L, draws = 500L))
markdown(step1[order(step1$design, step1$n), ])

cat("\nStep 2: chains and lengths, ranger propensity\n\n")
settings <- list(c(1, 500, 500), c(2, 500, 500), c(4, 500, 250),
                 c(4, 750, 250), c(4, 500, 500))
step2 <- do.call(rbind, lapply(settings, function(s) {
  table_for("ranger", s[[1L]], s[[2L]], s[[3L]])
}))
markdown(step2[order(step2$design, step2$n), ])

times <- do.call(rbind, lapply(res, function(r) do.call(rbind, lapply(r$runs, function(x) {
  data.frame(n = r$n, method = x$method, chains = x$chains,
             elapsed_s = x$fit_elapsed, cpu_s = x$fit_cpu, propensity_s = x$pi_elapsed)
}))))
cat("\nMeasured time per fit, medians (500 + 500 iterations per chain, cores = 1)\n\n")
markdown(stats::aggregate(cbind(elapsed_s, cpu_s, propensity_s) ~ n + method + chains,
                          times, stats::median))
