# Tempering across replicas of each chain, tried from the R layer before any
# sampler code is written for it: does it raise the effective draws per
# iteration of the ATE and sigma on the Hahn, Murray and Carvalho (2020)
# design, where the chains sit at levels of their own for thousands of
# iterations?
#
#   Rscript bench/tempering.R <lib> [reps] [--configs a,b] [--cell linear-250] [--part k/K] [--report]
#
# Each chain of the cold fit (the package's defaults) gets K - 1 companions
# whose target is the posterior with the likelihood raised to beta < 1. Such
# a companion needs no new sampler code: observation weights of beta give
# every tree, leaf and coding update the tempered likelihood, and sigma's
# conditional under L^beta, inverse-gamma((nu + n beta) / 2, (nu lambda +
# beta SSR) / 2), is the weighted fit's with its prior's nu replaced by nu -
# n (1 - beta) and lambda by nu lambda / (nu - n (1 - beta)). The replicas
# run in blocks of `block` kept draws through extend(); between blocks,
# neighbouring temperatures of each chain propose to exchange their states
# (alternately the even and the odd pairs), accepted with probability
# min(1, exp((beta_i - beta_j) (l_j - l_i))), l the untempered Gaussian log
# likelihood of a state (its residuals carry sqrt(beta), which an exchange
# rescales). The cold fit's burn-in is its first 500 iterations, kept and
# dropped here; its CPU time counts every replica.
#
# Configurations: pt2 (betas 1, 0.7), pt3 (1, 0.8, 0.6), pt3_wide (1, 0.6,
# 0.3), pt2_near (1, 0.9), pt3_near (1, 0.9, 0.8), pt3_close (1, 0.95, 0.9),
# exchanging every 10 kept draws (30 iterations), or every k with a name
# ending in _b<k>; hot08, hot05, hot02: a companion at 0.8, 0.5, 0.2 alone. The base to compare with is
# mixing.R's trees50_thin3_sdtlog05_tau25_bart, the 0.8.0 defaults, on the
# same data and seed (its saved replicates under build/mixing-sim).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "mixing-study.R"))
cl <- command_line(c("--configs" = "pt2,pt3", "--cell" = "linear-250", "--part" = "1/1"))
configs <- strsplit(cl$values[["--configs"]], ",")[[1L]]
cell <- cl$values[["--cell"]]
args <- cl$positional
if (length(args) < 1L) stop("usage: Rscript bench/tempering.R <lib> [reps] [options]")
library(orvex, lib.loc = args[[1L]])
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
out_dir <- file.path(root, "build", "mixing-sim")

ladders <- list(pt2 = c(1, 0.7), pt3 = c(1, 0.8, 0.6), pt3_wide = c(1, 0.6, 0.3), pt3_near = c(1, 0.9, 0.8),
                pt3_close = c(1, 0.95, 0.9), pt2_near = c(1, 0.9))
# A companion alone, without exchanges: how fast a tempered chain mixes.
alone <- c(hot08 = 0.8, hot05 = 0.5, hot02 = 0.2)

state_dynamic <- c("mu", "tau", "mu_order", "tau_order", "residuals", "sigma", "theta_mu", "u_mu",
                   "theta_tau", "u_tau", "latent", "leaf_sd", "depth_tau", "coding", "mu_scale")

# A companion of the cold fit at temperature beta: its likelihood weighted by
# beta, its residual prior moved as the header says, its residuals rescaled,
# its own streams.
companion <- function(fit, beta, seed) {
  nu <- fit$prior$nu
  nu_beta <- nu - fit$n * (1 - beta)
  fit$lambda <- nu * fit$lambda / nu_beta
  fit$prior$nu <- nu_beta
  fit$obs_weights <- rep(beta, fit$n)
  streams <- orvex:::chain_streams(seed, fit$chains)
  for (k in seq_len(fit$chains)) {
    s <- fit$state[[k]]
    s$residuals <- s$residuals * sqrt(beta)
    s$seed <- streams[[k]]
    s$checksum <- orvex:::state_checksum(s)
    fit$state[[k]] <- s
  }
  fit
}

# The untempered log likelihood of a stored state held at temperature beta.
state_loglik <- function(s, beta, n) -n * log(s$sigma) - sum(s$residuals^2) / (2 * beta * s$sigma^2)

# State a at temperature beta_a takes b's dynamic parts (from beta_b).
take_state <- function(a, b, beta_a, beta_b) {
  for (name in intersect(state_dynamic, names(b))) a[[name]] <- b[[name]]
  a$residuals <- b$residuals * sqrt(beta_a / beta_b)
  a$checksum <- orvex:::state_checksum(a)
  a
}

run_tempered <- function(d, betas, seed, swap = TRUE, block = 10L) {
  t <- system.time({
    fits <- list(suppressWarnings(orvex(d$y, d$z, d$x, pihat = "bart", seed = seed, cores = 1,
                                        progress = FALSE, n_burn = 0, n_draws = 1)))
    for (k in seq_along(betas)[-1L]) fits[[k]] <- companion(fits[[1L]], betas[k], seed + 7919L * k)
    n <- fits[[1L]]$n
    chains <- fits[[1L]]$chains
    blocks <- ceiling((500 / 3 + 1000) / block)
    if (!swap) {
      block <- blocks * block
      blocks <- 1L
    }
    tried <- accepted <- numeric(length(betas) - 1L)
    for (b in seq_len(blocks)) {
      fits <- lapply(fits, function(f) suppressWarnings(extend(f, block, cores = 1, progress = FALSE)))
      pairs <- seq_len(length(betas) - 1L)
      for (i in pairs[pairs %% 2L == b %% 2L]) {
        j <- i + 1L
        for (k in seq_len(chains)) {
          si <- fits[[i]]$state[[k]]
          sj <- fits[[j]]$state[[k]]
          log_ratio <- (betas[i] - betas[j]) *
            (state_loglik(sj, betas[j], n) - state_loglik(si, betas[i], n))
          tried[i] <- tried[i] + 1
          if (log(stats::runif(1)) < log_ratio) {
            accepted[i] <- accepted[i] + 1
            fits[[i]]$state[[k]] <- take_state(si, sj, betas[i], betas[j])
            fits[[j]]$state[[k]] <- take_state(sj, si, betas[j], betas[i])
          }
        }
      }
    }
  })
  report <- if (swap) 1L else length(fits)
  draws <- orvex:::main_draws(fits[[report]])
  keep <- seq(nrow(draws) - 999L, nrow(draws))
  list(ate = draws[keep, , "ATE"], sigma = draws[keep, , "sigma"], cpu = t[["user.self"]] + t[["sys.self"]],
       swap_rate = if (swap) accepted / pmax(tried, 1), fit = fits[[report]])
}

run_config <- function(d, name, seed) {
  set.seed(seed)
  r <- if (name %in% names(alone)) {
    run_tempered(d, c(1, alone[[name]]), seed, swap = FALSE)
  } else {
    # A name ending in _b<k> exchanges every k kept draws instead of 10.
    every <- if (grepl("_b[0-9]+$", name)) as.integer(sub(".*_b", "", name)) else 10L
    run_tempered(d, ladders[[sub("_b[0-9]+$", "", name)]], seed, block = every)
  }
  cate <- predict(r$fit, summary = TRUE)
  list(config = name, ate = r$ate, sigma = r$sigma, cpu = r$cpu, swap_rate = r$swap_rate,
       cate_rmse = sqrt(mean((cate$mean - d$tau)^2)),
       cate_cover = mean(cate$lower <= d$tau & d$tau <= cate$upper))
}

if (!cl$report) {
  part <- as.integer(strsplit(cl$values[["--part"]], "/")[[1L]])
  run_mixing_study(cell, reps, part, configs, run_config, out_dir)
}
base <- "trees50_thin3_sdtlog05_tau25_bart"
mixing_table(cell, reps, c(base, configs), out_dir)
files <- list.files(out_dir, pattern = paste0("^", cell, "-[0-9]+\\.rds$"), full.names = TRUE)
rates <- do.call(rbind, lapply(files, function(f) {
  r <- readRDS(f)
  do.call(rbind, lapply(setdiff(intersect(configs, names(r$runs)), names(alone)), function(cfg) {
    data.frame(config = cfg, pair = seq_along(r$runs[[cfg]]$swap_rate), rate = r$runs[[cfg]]$swap_rate)
  }))
}))
if (!is.null(rates)) print(stats::aggregate(rate ~ config + pair, rates, mean))
