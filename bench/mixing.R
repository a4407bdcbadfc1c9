# Mixing per iteration and per CPU second, by sampler setting, on the
# Hahn, Murray and Carvalho (2020) design: for each replicate the same data
# and seed are fitted with every configuration (4 chains x (500 + 1,000),
# cores = 1, the logistic-regression score so that only the sampler
# differs), and the bulk ESS of the ATE and of sigma, per 1,000 kept draws
# and per CPU second, their R-hat, the ATE's error and 95% coverage are
# recorded.
#
#   Rscript bench/mixing.R <lib> [reps] [--configs a,b] [--cell linear-250[-homogeneous]] [--part k/K] [--report]
#
# Configurations (names for --configs): default (grow and prune proposals
# only, the sampler before the tree moves; other configurations not naming
# their moves get the library's default moves); shallow_tau (the effect
# ensemble's depth prior at the published 0.25, 3); mu50 (50 prognostic
# trees instead of 200); shallow_mu50 (both); leafsd_mu (the prognostic
# ensemble's leaf sd sampled); leafsd_both (both ensembles' leaf sds
# sampled); default_bart and leafsd_mu_bart (default and leafsd_mu with the
# package's default tree-ensemble score instead of the logistic one, whose
# time then counts too); burn2000 (2,000 burn-in iterations instead of 500);
# trees_250_100 (250 prognostic and 100 effect trees, a peer's numbers);
# sigma_q50 (the residual variance's prior puts half, not 90%, of its mass
# below the linear model's residual variance); sigma_conservative (nu = 10, q =
# 0.75, the conservative setting of Chipman, George and McCulloch 2010);
# sigma_conservative_bart (that prior with the default score); default_now_bart
# (today's defaults: that prior and score, the same fits as
# sigma_conservative_bart, with CATE figures); adaptive_bart (adaptive coding
# of the treatment, `orvex_prior(adaptive_coding = TRUE)`, at today's
# defaults otherwise); adaptive_leafsd_bart (with the prognostic leaf sd
# sampled too); adaptive_trees_bart (with 250 + 100 trees); scale_mu_bart (a
# sampled scale on the prognostic fit, `orvex_prior(scale_mu = TRUE)`);
# adaptive_scale_bart (that scale with adaptive coding); default_long_bart
# (today's defaults with 8,000 kept draws per chain, to see where the
# default's chains go when they run longer); change (40% of tree
# proposals change a rule, `orvex_moves(change = 0.4)`), shift (the joint
# leaf shift, `orvex_moves(leaf_shift = TRUE)`), change_shift (both), each
# with the logistic score as default is; long and change_shift_long (default
# and change_shift with 5,000 kept draws per chain, to judge the moves on long
# runs, and shift_long likewise); trees200_thin1_bart, trees100_thin2_bart and
# trees50_thin3_bart (200 prognostic trees and every iteration kept, the
# continuous defaults of 0.6.x, 100 and every second, 50 and every third,
# each named in full so that they mean the same with every library), and
# trees50_thin3_sdt_bart and trees50_thin3_sdtlog05_bart (the last with the
# effect trees' depth base drawn from 0.05, 0.1, ..., 0.95 or from 20 bases
# spaced evenly on the log scale from 0.05 to 0.95), and
# trees50_thin3_sdtlog05_tau25_bart (the last with 25 effect trees, not 50);
# tempered90_bart, tempered95_90_bart and tempered90_80_bart (the library's
# defaults, with each chain tempered by companions at the likelihood powers
# 0.9; 0.95 and 0.9; 0.9 and 0.8: `orvex_moves(tempering = )`), and
# tempered95_bart and tempered97_94_bart (0.95; 0.97 and 0.94), and
# tempered97_94_91_bart and tempered98_96_94_92_bart (three and four
# companions); swap10_bart (the library's defaults with 10% of tree proposals
# swapping a node's rule with its parent's, `orvex_moves(swap = 0.1)`) and
# change40_swap10_bart (40% change, 10% swap and the rest grow or prune);
# change40_swap10_both_bart (the same with the propensity score an input of
# the effect trees too, pihat_in = "both": the defaults of 0.12.0; the other
# configurations leave it to the library, which before 0.12.0 kept it in the
# prognostic trees);
# warm10_bart (each chain started by 10 sweeps that regrow every tree from
# the root, `orvex_moves(warm_start = 10)`); burn100_bart and
# warm10_burn100_bart (100 burn-in iterations instead of 500, without and
# with that warm start); long5000_bart, change40_swap10_long5000_bart,
# shift_long5000_bart, tempered97_94_long5000_bart and warm10_long5000_bart
# (grow and prune alone, the defaults before 0.11.0, and four of the moves
# beside them, with 5,000 kept draws per chain, to judge them on long runs).
# These name their moves in full, so that they mean the same with every
# library; the older ones take the library's default moves, which were grow
# and prune alone before 0.11.0.
# Configurations
# whose name ends in _bart also record the CATE: RMSE of the per-unit
# posterior means and the share of units whose 95% interval covers their
# effect.
# Replicates are saved under build/mixing-sim/ as they finish, so a run
# resumes where it stopped. With --part k/K a process fits only the
# replicates r with r %% K == k - 1, so K processes can share the work.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "mixing-study.R"))
cl <- command_line(c("--configs" = "default,shallow_tau,mu50,shallow_mu50", "--cell" = "linear-250",
                     "--part" = "1/1"))
configs <- strsplit(cl$values[["--configs"]], ",")[[1L]]
cell <- cl$values[["--cell"]]
args <- cl$positional
if (length(args) < 1L) stop("usage: Rscript bench/mixing.R <lib> [reps] [options]")
library(orvex, lib.loc = args[[1L]])
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
out_dir <- file.path(root, "build", "mixing-sim")

# Grow and prune proposals only: the sampler before the tree moves could be
# chosen, and the moves of `default` and `long`, so that their saved
# replicates stay comparable with every library.
grow_prune <- orvex_moves(change = 0, leaf_shift = FALSE)
settings <- list(
  default = list(moves = grow_prune),
  shallow_tau = list(prior = orvex_prior(depth_tau = c(0.25, 3))),
  mu50 = list(n_trees_mu = 50),
  shallow_mu50 = list(prior = orvex_prior(depth_tau = c(0.25, 3)), n_trees_mu = 50),
  leafsd_mu = list(prior = orvex_prior(sample_sd_mu = TRUE)),
  leafsd_both = list(prior = orvex_prior(sample_sd_mu = TRUE, sample_sd_tau = TRUE)),
  default_bart = list(pihat = "bart"),
  leafsd_mu_bart = list(prior = orvex_prior(sample_sd_mu = TRUE), pihat = "bart"),
  burn2000 = list(n_burn = 2000),
  trees_250_100 = list(n_trees_mu = 250, n_trees_tau = 100),
  sigma_q50 = list(prior = orvex_prior(q = 0.5)),
  sigma_conservative = list(prior = orvex_prior(nu = 10, q = 0.75)),
  sigma_conservative_bart = list(prior = orvex_prior(nu = 10, q = 0.75), pihat = "bart"),
  default_now_bart = list(pihat = "bart"),
  adaptive_bart = list(prior = orvex_prior(adaptive_coding = TRUE), pihat = "bart"),
  adaptive_leafsd_bart = list(prior = orvex_prior(adaptive_coding = TRUE, sample_sd_mu = TRUE), pihat = "bart"),
  adaptive_trees_bart = list(prior = orvex_prior(adaptive_coding = TRUE), n_trees_mu = 250, n_trees_tau = 100,
                             pihat = "bart"),
  scale_mu_bart = list(prior = orvex_prior(scale_mu = TRUE), pihat = "bart"),
  adaptive_scale_bart = list(prior = orvex_prior(adaptive_coding = TRUE, scale_mu = TRUE), pihat = "bart"),
  default_long_bart = list(pihat = "bart", n_draws = 8000),
  change = list(moves = orvex_moves(change = 0.4)),
  shift = list(moves = orvex_moves(change = 0, leaf_shift = TRUE)),
  change_shift = list(moves = orvex_moves(change = 0.4, leaf_shift = TRUE)),
  long = list(moves = grow_prune, n_draws = 5000),
  shift_long = list(moves = orvex_moves(change = 0, leaf_shift = TRUE), n_draws = 5000),
  change_shift_long = list(moves = orvex_moves(change = 0.4, leaf_shift = TRUE), n_draws = 5000),
  trees200_thin1_bart = list(pihat = "bart", n_trees_mu = 200, thin = 1),
  trees100_thin2_bart = list(pihat = "bart", n_trees_mu = 100, thin = 2),
  trees50_thin3_bart = list(pihat = "bart", n_trees_mu = 50, thin = 3),
  trees50_thin3_sdt_bart = list(pihat = "bart", n_trees_mu = 50, thin = 3,
                                prior = orvex_prior(sample_depth_tau = seq(0.05, 0.95, by = 0.05))),
  trees50_thin3_sdtlog05_bart = list(pihat = "bart", n_trees_mu = 50, thin = 3,
                                     prior = orvex_prior(sample_depth_tau =
                                                           exp(seq(log(0.05), log(0.95), length.out = 20)))),
  trees50_thin3_sdtlog05_tau25_bart = list(pihat = "bart", n_trees_mu = 50, thin = 3, n_trees_tau = 25,
                                           prior = orvex_prior(sample_depth_tau =
                                                                 exp(seq(log(0.05), log(0.95), length.out = 20)))),
  tempered90_bart = list(pihat = "bart", moves = orvex_moves(tempering = 0.9)),
  tempered95_90_bart = list(pihat = "bart", moves = orvex_moves(tempering = c(0.95, 0.9))),
  tempered90_80_bart = list(pihat = "bart", moves = orvex_moves(tempering = c(0.9, 0.8))),
  tempered95_bart = list(pihat = "bart", moves = orvex_moves(tempering = 0.95)),
  tempered97_94_bart = list(pihat = "bart", moves = orvex_moves(tempering = c(0.97, 0.94))),
  tempered97_94_91_bart = list(pihat = "bart", moves = orvex_moves(tempering = c(0.97, 0.94, 0.91))),
  tempered98_96_94_92_bart = list(pihat = "bart", moves = orvex_moves(tempering = c(0.98, 0.96, 0.94, 0.92))),
  swap10_bart = list(pihat = "bart", moves = orvex_moves(swap = 0.1)),
  change40_swap10_bart = list(pihat = "bart", moves = orvex_moves(change = 0.4, swap = 0.1)),
  change40_swap10_both_bart = list(pihat = "bart", moves = orvex_moves(change = 0.4, swap = 0.1),
                                   pihat_in = "both"),
  warm10_bart = list(pihat = "bart", moves = orvex_moves(change = 0, swap = 0, warm_start = 10)),
  burn100_bart = list(pihat = "bart", moves = grow_prune, n_burn = 100),
  warm10_burn100_bart = list(pihat = "bart", moves = orvex_moves(change = 0, swap = 0, warm_start = 10),
                             n_burn = 100),
  long5000_bart = list(pihat = "bart", moves = grow_prune, n_draws = 5000),
  change40_swap10_long5000_bart = list(pihat = "bart", moves = orvex_moves(change = 0.4, swap = 0.1), n_draws = 5000),
  shift_long5000_bart = list(pihat = "bart", moves = orvex_moves(change = 0, swap = 0, leaf_shift = TRUE),
                             n_draws = 5000),
  tempered97_94_long5000_bart = list(pihat = "bart", moves = orvex_moves(change = 0, swap = 0,
                                                                         tempering = c(0.97, 0.94)),
                                     n_draws = 5000),
  warm10_long5000_bart = list(pihat = "bart", moves = orvex_moves(change = 0, swap = 0, warm_start = 10),
                              n_draws = 5000))
cate_configs <- c("default_now_bart", "adaptive_bart", "adaptive_leafsd_bart", "adaptive_trees_bart",
                  "scale_mu_bart", "adaptive_scale_bart", "default_long_bart", "trees200_thin1_bart",
                  "trees100_thin2_bart", "trees50_thin3_bart", "tempered90_bart", "tempered95_90_bart",
                  "tempered90_80_bart", "tempered95_bart", "tempered97_94_bart", "tempered97_94_91_bart",
                  "tempered98_96_94_92_bart", "swap10_bart", "change40_swap10_bart", "change40_swap10_both_bart",
                  "warm10_bart",
                  "burn100_bart", "warm10_burn100_bart", "long5000_bart", "change40_swap10_long5000_bart",
                  "shift_long5000_bart", "tempered97_94_long5000_bart", "warm10_long5000_bart")

run_config <- function(d, name, seed) {
  args <- modifyList(list(d$y, d$z, d$x, pihat = "glm", seed = seed, cores = 1, progress = FALSE),
                     settings[[name]])
  t <- system.time(fit <- suppressWarnings(do.call(orvex, args)))
  # The fit's own diagnostics, as summary() reports them.
  warned <- character()
  withCallingHandlers(summary(fit), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  draws <- orvex:::main_draws(fit)
  out <- list(config = name, ate = draws[, , "ATE"], sigma = draws[, , "sigma"],
              cpu = t[["user.self"]] + t[["sys.self"]],
              converged = !any(grepl("may not have converged", warned, fixed = TRUE)))
  if (!is.null(fit$exchanges)) {
    out$exchange_rate <- colSums(fit$exchanges[, , "accepted", drop = FALSE]) /
      colSums(fit$exchanges[, , "proposed", drop = FALSE])
  }
  if (name %in% cate_configs) {
    cate <- predict(fit, summary = TRUE)
    out$cate_rmse <- sqrt(mean((cate$mean - d$tau)^2))
    out$cate_cover <- mean(cate$lower <= d$tau & d$tau <= cate$upper)
  }
  out
}

if (!cl$report) {
  part <- as.integer(strsplit(cl$values[["--part"]], "/")[[1L]])
  run_mixing_study(cell, reps, part, configs, run_config, out_dir)
}
mixing_table(cell, reps, configs, out_dir)
