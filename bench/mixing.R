# Mixing per iteration and per CPU second, by sampler setting, on the
# Hahn, Murray and Carvalho (2020) design: for each replicate the same data
# and seed are fitted with every configuration (4 chains x (500 + 1,000),
# cores = 1, the logistic-regression score so that only the sampler
# differs), and the bulk ESS of the ATE and of sigma, per 1,000 kept draws
# and per CPU second, their R-hat, the ATE's error and 95% coverage are
# recorded.
#
#   Rscript bench/mixing.R <lib> [reps] [--configs a,b] [--cell linear-250] [--part k/K] [--report]
#
# Configurations (names for --configs): default; shallow_tau (the effect
# ensemble's depth prior at the published 0.25, 3); mu50 (50 prognostic
# trees instead of 200); shallow_mu50 (both); leafsd_mu (the prognostic
# ensemble's leaf sd sampled); leafsd_both (both ensembles' leaf sds
# sampled); default_bart and leafsd_mu_bart (default and leafsd_mu with the
# package's default tree-ensemble score instead of the logistic one, whose
# time then counts too). Replicates are saved under build/mixing-sim/ as they finish, so
# a run resumes where it stopped. With --part k/K a process fits only the
# replicates r with r %% K == k - 1, so K processes can share the work.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))
cl <- command_line(c("--configs" = "default,shallow_tau,mu50,shallow_mu50", "--cell" = "linear-250",
                     "--part" = "1/1"))
part <- as.integer(strsplit(cl$values[["--part"]], "/")[[1L]])
report_only <- cl$report
configs <- strsplit(cl$values[["--configs"]], ",")[[1L]]
cell <- strsplit(cl$values[["--cell"]], "-")[[1L]]
args <- cl$positional
if (length(args) < 1L) stop("usage: Rscript bench/mixing.R <lib> [reps] [options]")
library(orvex, lib.loc = args[[1L]])
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
out_dir <- file.path(root, "build", "mixing-sim")
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

settings <- list(
  default = list(),
  shallow_tau = list(prior = orvex_prior(depth_tau = c(0.25, 3))),
  mu50 = list(n_trees_mu = 50),
  shallow_mu50 = list(prior = orvex_prior(depth_tau = c(0.25, 3)), n_trees_mu = 50),
  leafsd_mu = list(prior = orvex_prior(sample_sd_mu = TRUE)),
  leafsd_both = list(prior = orvex_prior(sample_sd_mu = TRUE, sample_sd_tau = TRUE)),
  default_bart = list(pihat = "bart"),
  leafsd_mu_bart = list(prior = orvex_prior(sample_sd_mu = TRUE), pihat = "bart"))

run_config <- function(d, name, seed) {
  args <- modifyList(list(d$y, d$z, d$x, pihat = "glm", seed = seed, cores = 1, progress = FALSE),
                     settings[[name]])
  t <- system.time(fit <- suppressWarnings(do.call(orvex, args)))
  draws <- orvex:::main_draws(fit)
  list(config = name, ate = draws[, , "ATE"], sigma = draws[, , "sigma"],
       cpu = t[["user.self"]] + t[["sys.self"]])
}

n <- as.integer(cell[2L])
if (!report_only) {
  for (rep in seq_len(reps)) {
    if (rep %% part[2L] != part[1L] - 1L) next
    file <- file.path(out_dir, sprintf("%s-%03d.rds", paste(cell, collapse = "-"), rep))
    seed <- 1000L * match(paste(cell, collapse = "-"), c("linear-250", "nonlinear-250", "linear-500",
                                                        "nonlinear-500")) + rep
    saved <- if (file.exists(file)) readRDS(file) else list(rep = rep, seed = seed, runs = list())
    todo <- setdiff(configs, names(saved$runs))
    if (!length(todo)) next
    d <- hmc_data(n, cell[1L], seed)
    saved$ate_true <- d$ate
    for (name in todo) {
      saved$runs[[name]] <- run_config(d, name, seed)
      saveRDS(saved, file)
    }
    cat(format(Sys.time(), "%H:%M:%S"), basename(file), paste(todo, collapse = ","), "\n")
  }
}

files <- list.files(out_dir, pattern = paste0("^", paste(cell, collapse = "-"), "-.*\\.rds$"),
                    full.names = TRUE)
res <- Filter(function(r) r$rep <= reps, lapply(files, readRDS))
rows <- do.call(rbind, lapply(res, function(r) do.call(rbind, lapply(r$runs[intersect(configs, names(r$runs))],
  function(run) {
    kept <- length(run$ate) / 1000
    b <- stats::quantile(as.vector(run$ate), c(0.025, 0.975), type = 5, names = FALSE)
    data.frame(config = run$config, err = mean(run$ate) - r$ate_true,
               cover = b[1L] <= r$ate_true && r$ate_true <= b[2L],
               ate_ess = posterior::ess_bulk(run$ate), sigma_ess = posterior::ess_bulk(run$sigma),
               ate_rhat = posterior::rhat(run$ate), sigma_rhat = posterior::rhat(run$sigma),
               kept = kept, cpu = run$cpu)
  }))))
table <- do.call(rbind, lapply(split(rows, rows$config), function(x) {
  data.frame(config = x$config[1L], reps = nrow(x), bias = mean(x$err), rmse = sqrt(mean(x$err^2)),
             coverage = mean(x$cover),
             ate_ess_per_1000 = stats::median(x$ate_ess / x$kept),
             ate_ess_per_cpu_s = stats::median(x$ate_ess / x$cpu),
             sigma_ess_per_1000 = stats::median(x$sigma_ess / x$kept),
             sigma_ess_per_cpu_s = stats::median(x$sigma_ess / x$cpu),
             ate_rhat_over = mean(x$ate_rhat > 1.01), sigma_rhat_over = mean(x$sigma_rhat > 1.01),
             cpu_s = stats::median(x$cpu))
}))
markdown(table[match(intersect(configs, table$config), table$config), ])
