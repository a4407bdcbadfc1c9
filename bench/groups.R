# Grouped data with known truth: a multi-site design. Sites of 10 to 50 units
# each (uniform), 20 or 100 of them; the Hahn, Murray and Carvalho (2020)
# covariates and surfaces with a site intercept a_s ~ N(0, 1) in the
# prognostic function and a site effect b_s ~ N(0, 0.5^2) in the treatment
# effect:
#
#   mu = 1 + g(x5) + x1 x3 + a_s,   tau = 1 + 2 x2 x4 + b_s,
#   pi = 0.8 Phi(3 mu / sd(mu) - 0.5 x1) + 0.05 + u / 10,   y = mu + z tau + e,
#
# e ~ N(0, 1), so that assignment follows the site's baseline too (sites
# that do well are treated more). Estimands: the sample ATE (mean of tau over
# the units), each site's effect (mean of tau over its units), each unit's
# effect, and the sd of the site effects (0.5).
#
# Systems, each as its users call it (chains one after another on one core):
#   groups      orvex(y, z, x, groups = site, seed = s): a random intercept
#               and a random effect per site
#   covariate   orvex(y, z, cbind(x, site = factor(site)), seed = s): the site
#               as a factor covariate of both ensembles
#   ignore      orvex(y, z, x, seed = s): the site left out
#   groups_ac   groups with the continuous outcome's defaults of 0.6.0,
#               adaptive coding and depth_tau = c(0.25, 2)
#   groups_mu50_thin3  groups with 50 prognostic trees and every third
#               iteration kept (an ungrouped fit's defaults since 0.7.0)
#   groups_tau25  groups with 25 effect trees instead of 50 (a continuous
#               ungrouped fit's default since 0.8.0)
#   groups_tau25_moves  groups_tau25 with 40% of tree proposals changing a
#               rule and 10% swapping two, orvex_moves(change = 0.4, swap =
#               0.1); every other orvex system has grow and prune only
#   groups_both groups with the propensity score an input of the effect
#               trees too, pihat_in = "both" (the default of an ungrouped
#               continuous fit since 0.12.0)
#   covariate_former, ignore_former
#               covariate and ignore at the defaults before 0.6.0 (plain
#               coding, depth_tau = c(0.95, 2)), which their saved replicates
#               from before 0.6.0 were fitted with
#   stochtree   stochtree's bcf() with random effects on (1, z) by site,
#               defaults otherwise (a peer, loaded from the library given by
#               --peers)
#
#   Rscript bench/groups.R <lib> [reps] [--cells sites-20,sites-100]
#       [--systems groups,covariate,ignore,stochtree] [--peers <lib>]
#       [--worker k/K] [--report]
#
# Replicates are saved under build/groups-sim/ as they finish (a run resumes
# where it stopped); `--worker k/K` takes every K-th replicate from the k-th.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))
cl <- command_line(c("--cells" = "sites-20,sites-100", "--systems" = "groups,covariate,ignore,stochtree",
                     "--peers" = "", "--worker" = "1/1"))
# lib, reps, cells, systems, worker and out_dir.
invisible(list2env(study_settings(cl, root, "groups-sim"), environment()))

effect_sd <- 0.5

multisite <- function(n_sites, seed) {
  set.seed(seed)
  sizes <- sample(10:50, n_sites, replace = TRUE)
  site <- rep(seq_len(n_sites), sizes)
  n <- length(site)
  x <- data.frame(x1 = stats::rnorm(n), x2 = stats::rnorm(n), x3 = stats::rnorm(n),
                  x4 = stats::rbinom(n, 1, 0.5), x5 = factor(sample(1:3, n, replace = TRUE)))
  a <- stats::rnorm(n_sites, 0, 1)
  b <- stats::rnorm(n_sites, 0, effect_sd)
  mu <- 1 + c(2, -1, -4)[as.integer(x$x5)] + x$x1 * x$x3 + a[site]
  tau <- 1 + 2 * x$x2 * x$x4 + b[site]
  pi <- 0.8 * stats::pnorm(3 * mu / stats::sd(mu) - 0.5 * x$x1) + 0.05 + stats::runif(n) / 10
  z <- stats::rbinom(n, 1, pi)
  y <- mu + z * tau + stats::rnorm(n)
  list(y = y, z = z, x = x, site = factor(site), tau = tau, ate = mean(tau),
       site_effect = as.vector(tapply(tau, site, mean)))
}

cpu_now <- function() sum(proc.time()[c(1L, 2L, 4L, 5L)], na.rm = TRUE)

# Per-draw unit effects (draws x units) of one system, and what else it says.
fit_system <- function(system, d, seed) {
  if (system != "stochtree") {
    x <- if (startsWith(system, "covariate")) cbind(d$x, site = d$site) else d$x
    grouped <- startsWith(system, "groups")
    prior <- if (system == "groups_ac") {
      orvex::orvex_prior(adaptive_coding = TRUE, depth_tau = c(0.25, 2))
    } else if (endsWith(system, "_former")) {
      orvex::orvex_prior(adaptive_coding = FALSE, depth_tau = c(0.95, 2))
    } else {
      orvex::orvex_prior()
    }
    fewer_trees <- system == "groups_mu50_thin3"
    score_choice <- if (system == "groups_both") list(pihat_in = "both")
    warned <- FALSE
    start <- cpu_now()
    fit <- withCallingHandlers(
      do.call(orvex::orvex, c(list(
        d$y, d$z, x, seed = seed, cores = 1, groups = if (grouped) d$site, prior = prior,
        n_trees_mu = if (fewer_trees) 50, thin = if (fewer_trees) 3,
        n_trees_tau = if (system %in% c("groups_tau25", "groups_tau25_moves")) 25 else 50,
        moves = if (system == "groups_tau25_moves") {
          orvex::orvex_moves(change = 0.4, swap = 0.1)
        } else {
          orvex::orvex_moves(change = 0)
        }), score_choice)),
      warning = function(w) invokeRestart("muffleWarning"))
    seconds <- cpu_now() - start
    s <- withCallingHandlers(summary(fit), warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    sd_draws <- if (grouped) {
      as.vector(posterior::extract_variable(orvex::as_draws(fit), "sd_slope"))
    }
    return(list(tau = predict(fit, type = "tau"), sd_draws = sd_draws, passed = !warned,
                ate_ess = s$diagnostics["ATE", "ess_bulk"], seconds = seconds))
  }
  x <- model.matrix(~ . - 1, d$x)
  n <- length(d$y)
  ids <- as.integer(d$site)
  set.seed(seed)
  start <- cpu_now()
  fit <- stochtree::bcf(X_train = x, Z_train = d$z, y_train = d$y, rfx_group_ids_train = ids,
                        rfx_basis_train = cbind(1, d$z), general_params = list(random_seed = seed))
  seconds <- cpu_now() - start
  # A unit's effect in its site: the expected outcome under treatment less
  # that under control, both with the site's random terms.
  pi <- fit$train_set_metadata$propensity_train
  at <- function(z) {
    predict(fit, X = x, Z = rep(z, n), propensity = pi, rfx_group_ids = ids,
            rfx_basis = cbind(rep(1, n), rep(z, n)))$y_hat
  }
  tau <- t(at(1) - at(0))
  list(tau = tau, sd_draws = NULL, passed = NA, ate_ess = NA, seconds = seconds)
}

summarise_fit <- function(res, d) {
  ci <- function(x) stats::quantile(x, c(0.025, 0.975), names = FALSE)
  ate <- rowMeans(res$tau)
  ate_ci <- ci(ate)
  shares <- stats::model.matrix(~ site - 1, data.frame(site = d$site))
  shares <- sweep(shares, 2L, colSums(shares), "/")
  site <- res$tau %*% shares
  site_ci <- apply(site, 2L, ci)
  unit_ci <- apply(res$tau, 2L, ci)
  sd_ci <- if (!is.null(res$sd_draws)) ci(res$sd_draws) else c(NA, NA)
  data.frame(ate_err = mean(ate) - d$ate, ate_cover = ate_ci[1L] <= d$ate && d$ate <= ate_ci[2L],
             ate_width = diff(ate_ci),
             site_rmse = sqrt(mean((colMeans(site) - d$site_effect)^2)),
             site_cover = mean(site_ci[1L, ] <= d$site_effect & d$site_effect <= site_ci[2L, ]),
             unit_rmse = sqrt(mean((colMeans(res$tau) - d$tau)^2)),
             unit_cover = mean(unit_ci[1L, ] <= d$tau & d$tau <= unit_ci[2L, ]),
             sd_mean = if (!is.null(res$sd_draws)) mean(res$sd_draws) else NA,
             sd_cover = if (!is.null(res$sd_draws)) sd_ci[1L] <= effect_sd && effect_sd <= sd_ci[2L] else NA,
             passed = res$passed, ate_ess = res$ate_ess, seconds = res$seconds, n = length(d$y))
}

if (!cl$report) {
  .libPaths(c(lib, if (nzchar(cl$values[["--peers"]])) cl$values[["--peers"]], .libPaths()))
  run_replicates(out_dir, systems, cells, reps, worker, function(job) {
    d <- multisite(as.integer(sub("^sites-", "", job$cell)), seed = 9000 + job$rep)
    summarise_fit(fit_system(job$system, d, seed = job$rep), d)
  })
}

all <- load_replicates(out_dir, reps, cells, systems)
if (is.null(all)) quit(save = "no")
parts <- split(all, list(all$cell, all$system), drop = TRUE)
tab <- do.call(rbind, lapply(parts, function(g) {
  na_mean <- function(x) if (all(is.na(x))) NA else mean(x)
  data.frame(cell = g$cell[1L], system = g$system[1L], reps = nrow(g), n = mean(g$n),
             ate_bias = mean(g$ate_err), ate_rmse = sqrt(mean(g$ate_err^2)), ate_cover = mean(g$ate_cover),
             ate_width = mean(g$ate_width), site_rmse = mean(g$site_rmse), site_cover = mean(g$site_cover),
             unit_rmse = mean(g$unit_rmse), unit_cover = mean(g$unit_cover), sd_mean = na_mean(g$sd_mean),
             sd_cover = na_mean(g$sd_cover), passed = na_mean(g$passed),
             ate_ess = stats::median(g$ate_ess), cpu_s = stats::median(g$seconds))
}))
tab <- tab[order(match(tab$cell, cells), match(tab$system, systems)), ]
rownames(tab) <- NULL
markdown(tab)
