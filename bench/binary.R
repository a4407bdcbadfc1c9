# Binary outcomes with known truth: the Hahn, Murray and Carvalho (2020)
# linear design moved to the probit scale. The latent prognostic function is
# the design's mu, standardised to sd 0.8 and shifted by `base` (0: a common
# outcome, about half the units have it; -2: a rare one, about 8%); the latent
# effect is the design's tau / 4 (1 + 2 x2 x4, so 0.25 on average, varying
# with x2 among units with x4 = 1); y = 1 when mu + z tau + e > 0, e ~ N(0, 1);
# assignment follows the latent prognosis as in the design. Cells named
# flat-* have the design's constant effect instead, 0.25 on the latent scale
# for every unit (the risk differences still vary with the risk under
# control). Estimands: the
# sample average risk difference, mean(Phi(mu + tau) - Phi(mu)), the
# marginal risk ratio, mean(Phi(mu + tau)) / mean(Phi(mu)), and every unit's
# risk difference.
#
# CPU seconds are those of the fit itself (propensity model included), not of
# reading its summaries. Systems, each as its users call it (chains one after
# another on one core):
#   orvex       orvex(y, z, x, n_trees_mu = 200, thin = 1, seed = s): the
#               probit model a 0/1 outcome gets, with the trees and
#               thinning of 0.6.1 (since 0.6.1 with depth_tau (0.95, 1);
#               mu50_thin3 below is the defaults since 0.6.2)
#   probit_former  the probit model at the defaults before 0.6.1,
#               orvex_prior(depth_tau = c(0.95, 2))
#   continuous  the same with outcome = "continuous": the 0/1 outcome fitted
#               with Gaussian noise, as before binary outcomes were modelled
#               (at the continuous outcome's defaults of 0.6.x: adaptive
#               coding and depth_tau (0.25, 2) since 0.6.0, 200 trees, every
#               iteration)
#   continuous_former  the same at the defaults before 0.6.0 (plain coding,
#               depth_tau (0.95, 2))
#   continuous_mu50_thin3  continuous with 50 prognostic trees and every
#               third iteration kept (the continuous defaults of 0.7.0)
#   continuous_defaults  continuous at the library's own defaults, nothing
#               named (since 0.8.0: 25 effect trees, the depth base drawn)
#   shallow     the probit model with the continuous outcome's effect depth
#               prior, orvex_prior(depth_tau = c(0.25, 2))
#   shallow_ac  the same with adaptive coding
#   wide        probit_former with the continuous outcome's leaf scales,
#               orvex_prior(sd_mu = 2, sd_tau = 1)
#   tau100      probit_former with 100 effect trees instead of 50
#   deep_tau    the probit model with effect trees that split more readily,
#               orvex_prior(depth_tau = c(0.95, 1))
#   deeper_tau  the same with depth_tau = c(0.95, 0.5)
#   wide_tau    the probit model with orvex_prior(sd_tau = 1), twice the
#               default's effect leaf scale
#   sampled_tau the probit model with the effect trees' leaf scale sampled,
#               orvex_prior(sample_sd_tau = TRUE)
#   mu50, mu100 the probit model with 50 or 100 prognostic trees instead of
#               200
#   mu50_thin2, mu50_thin3  mu50 run two or three times as long, every
#               second or third draw kept (as many kept draws as the default;
#               thin 3 at about the CPU time of 200 trees and thin 1)
#   mu50_thin3_deeper  mu50_thin3 with depth_tau = c(0.95, 0.5)
#   mu50_thin3_sdt, mu50_thin3_sdt05  mu50_thin3 with the effect trees' depth
#               base drawn by the chain (orvex_prior(sample_depth_tau =
#               seq(0.05, 0.95, by = 0.05))), at the power of the default,
#               1, or at 0.5
#   mu50_thin3_sd35, mu50_thin3_sd25  mu50_thin3 with a narrower effect leaf
#               scale, orvex_prior(sd_tau = 0.35) or 0.25
#   mu50_thin3_tau5, _tau10, _tau15, _tau25, _tau100  mu50_thin3 with 5, 10,
#               15, 25 or 100 effect trees
#   mu50_thin3_tau5_moves  mu50_thin3_tau5 (the binary defaults since 0.8.0)
#               with 40% of tree proposals changing a rule and 10% swapping
#               two, orvex_moves(change = 0.4, swap = 0.1); every other
#               orvex system has grow and prune proposals only
#   mu50_thin3_tau5_moves_both  the same with the propensity score an input
#               of the effect trees too, pihat_in = "both" (0.12.0 on); every
#               other system keeps it in the prognostic trees
#   coded       the probit model with adaptive coding of the treatment,
#               orvex_prior(adaptive_coding = TRUE)
#   sd_mu_1     probit_former with orvex_prior(sd_mu = 1): a stronger pull
#               of the prognostic fit towards the mean risk (the default was
#               first set so, and changed on these figures)
#   stochtree   stochtree's bcf() with its probit outcome model, defaults
#               otherwise (a peer, loaded from the library given by --peers)
#
#   Rscript bench/binary.R <lib> [reps] [--cells common-500,rare-500,...]
#       [--systems orvex,continuous,stochtree] [--peers <lib>] [--worker k/K]
#       [--report] [--prior]
#
# Replicates are saved under build/binary-sim/ as they finish (a run resumes
# where it stopped); `--worker k/K` takes every K-th replicate from the k-th.
# `--prior` prints the prior predictive check of the default leaf scales.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "binary-design.R"))
cl <- command_line(c("--cells" = "common-500,rare-500,common-2000,rare-2000",
                     "--systems" = "orvex,continuous,stochtree", "--peers" = "",
                     "--worker" = "1/1"))
if ("--prior" %in% cl$positional) {
  # Risks under control and risk differences a priori: mu ~ N(offset, sd_mu^2)
  # and tau ~ N(0, sd_tau^2) at a unit, for the outcome's mean risk pbar.
  set.seed(1)
  m <- 1e6
  rows <- list()
  for (pbar in c(0.5, 0.1)) for (sd_mu in c(1, 1.5, 2)) for (sd_tau in c(0.25, 0.5, 1)) {
    mu <- stats::qnorm(pbar) + stats::rnorm(m, 0, sd_mu)
    tau <- stats::rnorm(m, 0, sd_tau)
    p0 <- stats::pnorm(mu)
    rd <- abs(stats::pnorm(mu + tau) - p0)
    q <- function(x, p) unname(stats::quantile(x, p))
    rows[[length(rows) + 1L]] <- data.frame(
      mean_risk = pbar, sd_mu = sd_mu, sd_tau = sd_tau, risk_q05 = q(p0, 0.05), risk_q95 = q(p0, 0.95),
      risk_extreme = mean(p0 < 0.01 | p0 > 0.99), abs_rd_q50 = q(rd, 0.5), abs_rd_q90 = q(rd, 0.9),
      abs_rd_q99 = q(rd, 0.99))
  }
  markdown(do.call(rbind, rows))
  quit(save = "no")
}
# lib, reps, cells, systems, worker and out_dir.
invisible(list2env(study_settings(cl, root, "binary-sim"), environment()))

cpu_now <- function() sum(proc.time()[c(1L, 2L, 4L, 5L)], na.rm = TRUE)

# Per-draw ATE and risk ratio and per-unit risk differences of one system.
fit_system <- function(system, d, seed) {
  # Libraries before 0.12.0 have no choice: the score is in the prognostic
  # trees; continuous_defaults takes its library's choice.
  score_choice <- if ("pihat_in" %in% names(formals(orvex::orvex)) && system != "continuous_defaults") {
    list(pihat_in = if (endsWith(system, "_both")) "both" else "control")
  }
  system <- sub("_both$", "", system)
  if (system %in% c("orvex", "continuous", "continuous_former", "wide", "sd_mu_1", "shallow", "shallow_ac",
                    "tau100", "deep_tau", "deeper_tau", "probit_former", "wide_tau", "sampled_tau",
                    "coded", "mu50", "mu100", "mu50_thin2", "mu50_thin3", "continuous_mu50_thin3",
                    "mu50_thin3_deeper", "mu50_thin3_sdt", "mu50_thin3_sdt05", "mu50_thin3_sd35",
                    "mu50_thin3_sd25", "mu50_thin3_tau25", "mu50_thin3_tau100", "mu50_thin3_tau10",
                    "mu50_thin3_tau15", "mu50_thin3_tau5", "mu50_thin3_tau5_moves", "continuous_defaults")) {
    continuous <- startsWith(system, "continuous")
    warned <- FALSE
    start <- cpu_now()
    fit <- withCallingHandlers(
      do.call(orvex::orvex, c(list(d$y, d$z, d$x, seed = seed, cores = 1,
                   n_trees_tau = switch(system, continuous_defaults = NULL, tau100 = , mu50_thin3_tau100 = 100,
                                        mu50_thin3_tau25 = 25,
                                        mu50_thin3_tau15 = 15, mu50_thin3_tau10 = 10, mu50_thin3_tau5 = ,
                                        mu50_thin3_tau5_moves = 5, 50),
                   moves = if (system == "mu50_thin3_tau5_moves") {
                     orvex::orvex_moves(change = 0.4, swap = 0.1)
                   } else {
                     orvex::orvex_moves(change = 0)
                   },
                   n_trees_mu = switch(system, continuous_defaults = NULL,
                                       mu50 = , mu50_thin2 = , mu50_thin3 = , continuous_mu50_thin3 = ,
                                       mu50_thin3_deeper = , mu50_thin3_sdt = , mu50_thin3_sdt05 = ,
                                       mu50_thin3_sd35 = , mu50_thin3_sd25 = , mu50_thin3_tau25 = ,
                                       mu50_thin3_tau100 = , mu50_thin3_tau15 = , mu50_thin3_tau10 = ,
                                       mu50_thin3_tau5 = , mu50_thin3_tau5_moves = 50,
                                       mu100 = 100, 200),
                   thin = switch(system, continuous_defaults = NULL, mu50_thin2 = 2,
                                 mu50_thin3 = , continuous_mu50_thin3 = ,
                                 mu50_thin3_deeper = , mu50_thin3_sdt = , mu50_thin3_sdt05 = ,
                                 mu50_thin3_sd35 = , mu50_thin3_sd25 = , mu50_thin3_tau25 = ,
                                 mu50_thin3_tau100 = , mu50_thin3_tau15 = , mu50_thin3_tau10 = ,
                                 mu50_thin3_tau5 = , mu50_thin3_tau5_moves = 3, 1),
                   outcome = if (continuous) "continuous" else "binary",
                   prior = switch(system, wide = orvex::orvex_prior(sd_mu = 2, sd_tau = 1, depth_tau = c(0.95, 2)),
                                  sd_mu_1 = orvex::orvex_prior(sd_mu = 1, depth_tau = c(0.95, 2)),
                                  probit_former = , tau100 = orvex::orvex_prior(depth_tau = c(0.95, 2)),
                                  continuous_former = orvex::orvex_prior(adaptive_coding = FALSE,
                                                                         depth_tau = c(0.95, 2)),
                                  shallow = orvex::orvex_prior(depth_tau = c(0.25, 2)),
                                  deep_tau = orvex::orvex_prior(depth_tau = c(0.95, 1)),
                                  deeper_tau = , mu50_thin3_deeper = orvex::orvex_prior(depth_tau = c(0.95, 0.5)),
                                  wide_tau = orvex::orvex_prior(sd_tau = 1),
                                  sampled_tau = orvex::orvex_prior(sample_sd_tau = TRUE),
                                  mu50_thin3_sdt = orvex::orvex_prior(sample_depth_tau = seq(0.05, 0.95, by = 0.05)),
                                  mu50_thin3_sd35 = orvex::orvex_prior(sd_tau = 0.35),
                                  mu50_thin3_sd25 = orvex::orvex_prior(sd_tau = 0.25),
                                  mu50_thin3_sdt05 = orvex::orvex_prior(depth_tau = c(0.95, 0.5),
                                                                        sample_depth_tau = TRUE),
                                  coded = orvex::orvex_prior(adaptive_coding = TRUE),
                                  shallow_ac = orvex::orvex_prior(adaptive_coding = TRUE,
                                                                  depth_tau = c(0.25, 2)),
                                  orvex::orvex_prior())), score_choice)),
      warning = function(w) invokeRestart("muffleWarning"))
    seconds <- cpu_now() - start
    s <- withCallingHandlers(summary(fit), warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    rd <- predict(fit, type = "tau")
    if (!continuous) {
      draws <- orvex::as_draws(fit)
      ate <- as.vector(posterior::extract_variable(draws, "ATE"))
      rr <- as.vector(posterior::extract_variable(draws, "risk_ratio"))
    } else {
      risk0 <- predict(fit, type = "mu")
      ate <- rowMeans(rd)
      rr <- rowMeans(risk0 + rd) / rowMeans(risk0)
    }
    return(list(ate = ate, rr = rr, rd = rd, passed = !warned, ate_rhat = s$diagnostics["ATE", "rhat"],
                ate_ess = s$diagnostics["ATE", "ess_bulk"], seconds = seconds))
  }
  x <- model.matrix(~ . - 1, d$x)
  set.seed(seed)
  start <- cpu_now()
  probit <- stochtree::OutcomeModel(outcome = "binary", link = "probit")
  fit <- stochtree::bcf(X_train = x, Z_train = d$z, y_train = d$y,
                        general_params = list(outcome_model = probit, random_seed = seed))
  mu <- fit$mu_hat_train
  tau <- fit$tau_hat_train
  seconds <- cpu_now() - start
  risk1 <- stats::pnorm(mu + tau)
  risk0 <- stats::pnorm(mu)
  rd <- t(risk1 - risk0)
  list(ate = rowMeans(rd), rr = colMeans(risk1) / colMeans(risk0), rd = rd, passed = NA,
       ate_rhat = NA, ate_ess = NA, seconds = seconds)
}

summarise_fit <- function(res, d) {
  ci <- function(x) stats::quantile(x, c(0.025, 0.975), names = FALSE)
  ate_ci <- ci(res$ate)
  rr_ci <- ci(res$rr)
  unit_ci <- apply(res$rd, 2L, ci)
  rd_mean <- colMeans(res$rd)
  data.frame(ate_err = mean(res$ate) - d$ate, ate_cover = ate_ci[1L] <= d$ate && d$ate <= ate_ci[2L],
             rr_err = mean(res$rr) - d$rr, rr_cover = rr_ci[1L] <= d$rr && d$rr <= rr_ci[2L],
             unit_rmse = sqrt(mean((rd_mean - d$rd)^2)),
             unit_cover = mean(unit_ci[1L, ] <= d$rd & d$rd <= unit_ci[2L, ]),
             prob_range_ok = all(abs(rd_mean) <= 1),
             passed = res$passed, ate_rhat = res$ate_rhat, ate_ess = res$ate_ess, seconds = res$seconds,
             event_rate = mean(d$y))
}

if (!cl$report) {
  .libPaths(c(lib, if (nzchar(cl$values[["--peers"]])) cl$values[["--peers"]], .libPaths()))
  run_replicates(out_dir, systems, cells, reps, worker, function(job) {
    d <- binary_cell_data(job$cell, job$rep)
    summarise_fit(fit_system(job$system, d, seed = job$rep), d)
  })
}

all <- load_replicates(out_dir, reps, cells, systems)
if (is.null(all)) quit(save = "no")
groups <- split(all, list(all$cell, all$system), drop = TRUE)
tab <- do.call(rbind, lapply(groups, function(g) {
  data.frame(cell = g$cell[1L], system = g$system[1L], reps = nrow(g), event_rate = mean(g$event_rate),
             ate_bias = mean(g$ate_err), ate_rmse = sqrt(mean(g$ate_err^2)), ate_cover = mean(g$ate_cover),
             rr_bias = mean(g$rr_err), rr_rmse = sqrt(mean(g$rr_err^2)), rr_cover = mean(g$rr_cover),
             unit_rmse = mean(g$unit_rmse), unit_cover = mean(g$unit_cover),
             passed = if (all(is.na(g$passed))) NA else mean(g$passed),
             ate_ess = stats::median(g$ate_ess), cpu_s = stats::median(g$seconds))
}))
tab <- tab[order(match(tab$cell, cells), match(tab$system, systems)), ]
rownames(tab) <- NULL
markdown(tab)
