# Can the data choose the effect trees' depth prior? On designs of the suite
# (bench/designs.R), each replicate is fitted at the defaults (effect depth
# prior (0.25, 2)) and with effect trees that split readily ((0.95, 2)); the
# rule keeps the fit with the lower WAIC of the outcome (Watanabe 2010,
# from the pointwise normal log-likelihood of every kept draw), which needs
# no truth. Per design: the per-unit effect RMSE of each prior, of the
# rule's choice and of the better of the two per replicate (an oracle), the
# share of replicates where the rule chose the deeper prior, and the ATE's
# 95% coverage of the rule's choice.
#
#   Rscript bench/depth-choice.R <lib> [reps] [--cells a,b] [--worker k/K] [--report]
#
# Replicates are saved under build/depth-choice/ as they finish (a run
# resumes where it stopped); their data and seeds are those of
# bench/suite.R, so its saved replicates pair with these.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "designs.R"))
cl <- command_line(c("--cells" = "nw-C-250,nw-D-250,nw-D-500,lalonde-linear-strong,wa-1000,hmc-linear-250",
                     "--systems" = "rule", "--worker" = "1/1"))
if (length(cl$positional) < 1L) stop("usage: Rscript bench/depth-choice.R <lib> [reps] [options]")
st <- study_settings(cl, root, "depth-choice")
library(orvex, lib.loc = st$lib)

priors <- list(shallow = c(0.25, 2), deep = c(0.95, 2))

waic <- function(fit, y) {
  mean_y <- predict(fit, type = "y")
  sigma <- as.vector(posterior::extract_variable(as_draws(fit), "sigma"))
  loglik <- stats::dnorm(matrix(y, nrow(mean_y), ncol(mean_y), byrow = TRUE), mean_y, sigma, log = TRUE)
  peak <- apply(loglik, 2L, max)
  lppd <- sum(peak + log(colMeans(exp(sweep(loglik, 2L, peak)))))
  -2 * (lppd - sum(apply(loglik, 2L, stats::var)))
}

run_one <- function(job) {
  start <- proc.time()
  seed <- design_seed(job$cell, job$rep)
  d <- suite_designs[[job$cell]](seed)
  out <- lapply(priors, function(depth) {
    fit <- suppressWarnings(orvex(d$y, d$z, d$x, prior = orvex_prior(depth_tau = depth), seed = seed,
                                  cores = 1, progress = FALSE))
    tau <- predict(fit, type = "tau")
    ate <- rowMeans(tau)
    limits <- stats::quantile(ate, c(0.025, 0.975), type = 5, names = FALSE)
    c(pehe = sqrt(mean((colMeans(tau) - d$tau)^2)), waic = waic(fit, d$y),
      ate_cover = limits[1L] <= mean(d$tau) && mean(d$tau) <= limits[2L])
  })
  deep <- out$deep[["waic"]] < out$shallow[["waic"]]
  chosen <- if (deep) out$deep else out$shallow
  data.frame(pehe_shallow = out$shallow[["pehe"]], pehe_deep = out$deep[["pehe"]],
             pehe_chosen = chosen[["pehe"]], chose_deep = deep, ate_cover_chosen = chosen[["ate_cover"]] == 1,
             ate_cover_shallow = out$shallow[["ate_cover"]] == 1,
             seconds = sum((proc.time() - start)[c("user.self", "sys.self")]))
}

if (!cl$report) run_replicates(st$out_dir, "rule", st$cells, st$reps, st$worker, run_one)

rows <- load_replicates(st$out_dir, st$reps, st$cells, "rule")
if (is.null(rows)) quit(save = "no")
se <- function(v) stats::sd(v) / sqrt(length(v))
tab <- do.call(rbind, lapply(split(rows, rows$cell), function(r) {
  data.frame(design = r$cell[1], reps = nrow(r), shallow = mean(r$pehe_shallow), deep = mean(r$pehe_deep),
             chosen = mean(r$pehe_chosen), oracle = mean(pmin(r$pehe_shallow, r$pehe_deep)),
             chosen_minus_shallow = mean(r$pehe_chosen - r$pehe_shallow),
             se = se(r$pehe_chosen - r$pehe_shallow), chose_deep = mean(r$chose_deep),
             ate_cover_shallow = mean(r$ate_cover_shallow), ate_cover_chosen = mean(r$ate_cover_chosen))
}))
tab <- tab[order(match(tab$design, names(suite_designs))), ]
rownames(tab) <- NULL
markdown(tab)
