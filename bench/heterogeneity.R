# Which covariates drive the effect, on known truth: how often each
# importance ranks the true moderators first, and how often a design whose
# effect is constant is declared heterogeneous, for orvex's summaries of the
# posterior, its split shares, and grf's variable_importance(),
# best_linear_projection() and test_calibration() on the same data.
#
#   Rscript bench/heterogeneity.R <lib> [reps] [--peers <grf lib>] [--designs a,b]
#       [--prior name] [--report]
#
# <lib> holds the installed package, reps is the number of replicates per
# design (default 50), --peers a library holding grf (its runs are skipped
# without it), --designs the designs to run (default all; the tables show
# every saved one), --prior a candidate prior of the package's fits instead of
# its defaults (one of the names in `priors` below), --report only prints the
# tables of what is saved. Each replicate is saved under
# build/heterogeneity-sim/ (build/heterogeneity-sim-<prior> for a candidate)
# as it finishes, so an interrupted run resumes where it stopped.
#
# A replicate keeps what the summaries need rather than the fit: every 10th
# kept draw of the unit effects (400 of 4 x 1000), the posterior mean effect
# and the spread of the effects in every draw, the residual sd of every draw
# and the effect ensemble's split counts. The report computes the summaries from
# those draws with the package's own functions.

args <- commandArgs(trailingOnly = TRUE)
report_only <- "--report" %in% args
args <- setdiff(args, "--report")
peers <- NULL
at <- match("--peers", args)
if (!is.na(at)) {
  peers <- args[[at + 1L]]
  args <- args[-c(at, at + 1L)]
}
run_designs <- NULL
at <- match("--designs", args)
if (!is.na(at)) {
  run_designs <- strsplit(args[[at + 1L]], ",", fixed = TRUE)[[1L]]
  args <- args[-c(at, at + 1L)]
}
prior_name <- "default"
at <- match("--prior", args)
if (!is.na(at)) {
  prior_name <- args[[at + 1L]]
  args <- args[-c(at, at + 1L)]
}
if (length(args) < 1L) {
  stop("usage: Rscript bench/heterogeneity.R <lib> [reps] [--peers <lib>] [--designs a,b] [--prior name] ",
       "[--report]")
}
lib <- args[[1L]]
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
library(orvex, lib.loc = lib)
# Candidate defaults whose effect summaries are measured before they become
# the defaults.
priors <- list(default = orvex_prior(),
               former = orvex_prior(adaptive_coding = FALSE, depth_tau = c(0.95, 2)),
               tau25 = orvex_prior(adaptive_coding = FALSE, scale_mu = FALSE, depth_tau = c(0.25, 2)),
               ac_tau25 = orvex_prior(adaptive_coding = TRUE, scale_mu = TRUE, depth_tau = c(0.25, 2)),
               acn_tau25 = orvex_prior(adaptive_coding = TRUE, scale_mu = FALSE, depth_tau = c(0.25, 2)),
               # The defaults of 0.7.0, whose effect depth prior is fixed.
               fixed_depth = orvex_prior(sample_depth_tau = FALSE))
if (!prior_name %in% names(priors)) stop("--prior must be one of ", paste(names(priors), collapse = ", "))
# grf and the packages it needs for its projection (lmtest, sandwich) come
# from the peers' library; grf is called through its namespace only.
if (!is.null(peers)) .libPaths(c(peers, .libPaths()))
has_grf <- !is.null(peers) && requireNamespace("grf", quietly = TRUE)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))
out_dir <- file.path(root, "build", if (prior_name == "default") "heterogeneity-sim" else
  paste0("heterogeneity-sim-", prior_name))
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)

# The getting-started design (tools/demo.R): age and region (16 regions on a
# 4 x 4 grid, neighbours sharing a border) moderate the effect, income and
# smoking only the prognosis; or a constant effect of 1 on the same units.
demo_data <- function(n, seed, effect = c("heterogeneous", "homogeneous")) {
  effect <- match.arg(effect)
  set.seed(seed)
  regions <- paste0(rep(LETTERS[1:4], 4), rep(1:4, each = 4))
  row <- rep(1:4, 4)
  col <- rep(1:4, each = 4)
  border <- outer(seq_along(regions), seq_along(regions),
                  function(i, j) abs(row[i] - row[j]) + abs(col[i] - col[j]) == 1)
  dimnames(border) <- list(regions, regions)
  r <- sample.int(length(regions), n, replace = TRUE)
  x <- data.frame(age = round(runif(n, 20, 80)), income = rlnorm(n, 10, 0.5),
                  smoker = rbinom(n, 1, 0.3) == 1, region = factor(regions[r], levels = regions))
  region_effect <- 1.5 * exp(-((row - 1)^2 + (col - 1)^2) / 8)
  mu <- 2 + 0.04 * (x$age - 50) - 0.5 * x$smoker + 0.3 * log(x$income / 20000)
  tau <- if (effect == "heterogeneous") 0.5 + 0.02 * (x$age - 50) + region_effect[r] else rep(1, n)
  z <- rbinom(n, 1, plogis(-1.2 * (mu - mean(mu))))
  y <- mu + z * tau + rnorm(n, sd = 0.6)
  list(y = y, z = z, x = x, tau = tau, graphs = list(region = border))
}

n_units <- 250L
designs <- list(
  "hmc-het" = list(data = function(seed) hmc_data(n_units, "linear", seed), moderators = c("x2", "x4")),
  "hmc-hom" = list(data = function(seed) hmc_data(n_units, "linear", seed, "homogeneous"),
                   moderators = character()),
  "demo-het" = list(data = function(seed) demo_data(n_units, seed), moderators = c("age", "region")),
  "demo-hom" = list(data = function(seed) demo_data(n_units, seed, "homogeneous"),
                    moderators = character()))

cpu_of <- function(t) t[["user.self"]] + t[["sys.self"]]

run_orvex <- function(d, seed) {
  t <- system.time({
    fit <- orvex(d$y, d$z, d$x, graphs = d$graphs, chains = 4, cores = 1, progress = FALSE,
                 seed = seed, prior = priors[[prior_name]])
    tau <- predict(fit, type = "tau")
  })
  kept <- orvex:::kept_iterations(fit)
  counts <- apply(fit$varcount_tau[kept, , , drop = FALSE], 2L, sum)
  list(method = "orvex", tau = tau[seq(10L, nrow(tau), by = 10L), , drop = FALSE],
       tau_mean = colMeans(tau), tau_sd = apply(tau, 1L, stats::sd),
       sigma = as.vector(orvex:::kept_sigma(fit)), split_counts = counts, cpu = cpu_of(t))
}

# grf sees factors as one column per level (dummies with a baseline level
# for the projection) and logicals as 0/1; a covariate's importance is the
# sum over its columns.
grf_columns <- function(x, baseline) {
  x[] <- lapply(x, function(v) if (is.logical(v)) as.numeric(v) else v)
  contrasts <- lapply(Filter(is.factor, x), stats::contrasts, contrasts = baseline)
  m <- stats::model.matrix(~ ., x, contrasts.arg = if (length(contrasts)) contrasts)
  list(matrix = m[, -1L, drop = FALSE], input = names(x)[attr(m, "assign")[-1L]])
}

run_grf <- function(d, seed) {
  full <- grf_columns(d$x, FALSE)
  coded <- grf_columns(d$x, TRUE)
  t <- system.time({
    cf <- grf::causal_forest(full$matrix, d$y, d$z, num.threads = 1, seed = seed)
    vi <- grf::variable_importance(cf)
    blp <- grf::best_linear_projection(cf, coded$matrix)
    cal <- grf::test_calibration(cf)
  })
  list(method = "grf", importance = tapply(as.vector(vi), full$input, sum),
       blp = data.frame(input = coded$input, estimate = blp[-1L, 1L], p = blp[-1L, 4L]),
       calibration_p = cal["differential.forest.prediction", 4L], cpu = cpu_of(t))
}

methods <- c("orvex", if (has_grf) "grf")
if (!report_only) {
  for (rep in seq_len(reps)) {
    for (name in if (is.null(run_designs)) names(designs) else run_designs) {
      file <- file.path(out_dir, sprintf("%s-%03d.rds", name, rep))
      seed <- 1000L * match(name, names(designs)) + rep
      saved <- if (file.exists(file)) readRDS(file) else list(design = name, rep = rep, seed = seed, runs = list())
      todo <- setdiff(methods, names(saved$runs))
      if (!length(todo)) next
      d <- designs[[name]]$data(seed)
      saved$x <- d$x
      saved$tau <- d$tau
      saved$y_sd <- stats::sd(d$y)
      for (m in todo) saved$runs[[m]] <- switch(m, orvex = run_orvex(d, seed), grf = run_grf(d, seed))
      saveRDS(saved, file)
      cat(format(Sys.time(), "%H:%M:%S"), basename(file), paste(todo, collapse = ","), "cpu s:",
          paste(vapply(saved$runs[todo], function(r) format(r$cpu, digits = 3), ""), collapse = " "), "\n")
    }
  }
}

# --- Report -----------------------------------------------------------------

files <- list.files(out_dir, pattern = "\\.rds$", full.names = TRUE)
res <- Filter(function(r) r$rep <= reps, lapply(files, readRDS))
if (!length(res)) stop("no saved replicates in ", out_dir)

# Ranks of the true moderators among the inputs, from an importance per
# input (larger first; ties keep the inputs' order).
top_hits <- function(importance, moderators) {
  ranked <- names(importance)[order(-importance, seq_along(importance))]
  c(first = ranked[1L] %in% moderators,
    top = all(moderators %in% ranked[seq_along(moderators)]))
}

probs <- c(0.025, 0.975)
min_units <- orvex:::default_min_units(n_units)

# Every importance and heterogeneity statistic of one replicate.
replicate_row <- function(r) {
  moderators <- designs[[r$design]]$moderators
  x <- r$x
  out <- list(design = r$design, rep = r$rep)
  o <- r$runs$orvex
  if (!is.null(o)) {
    tau <- o$tau
    tree3 <- orvex:::withheld_drop(x, orvex:::tree_share(tau, o$tau_mean, 3L, min_units))
    importances <- list(
      splits = o$split_counts / sum(o$split_counts),
      tree2 = colMeans(orvex:::withheld_drop(x, orvex:::tree_share(tau, o$tau_mean, 2L, min_units))),
      tree3 = colMeans(tree3),
      tree4 = colMeans(orvex:::withheld_drop(x, orvex:::tree_share(tau, o$tau_mean, 4L, min_units))),
      linear = colMeans(orvex:::withheld_drop(x, orvex:::linear_share(tau))))
    # Which inputs the default importance (depth 3) sets apart: the lower
    # end of the 95% interval above 0.
    apart <- apply(tree3, 2L, stats::quantile, 0.025, type = 5) > 0
    out$tree3_moderators_apart <- if (length(moderators)) all(apart[moderators]) else NA
    out$tree3_noise_apart <- any(apart[setdiff(names(x), moderators)])
    for (m in names(importances)) {
      hits <- top_hits(importances[[m]], moderators)
      out[[paste0(m, "_first")]] <- hits[["first"]]
      out[[paste0(m, "_top")]] <- hits[["top"]]
    }
    ratio <- o$tau_sd / o$sigma
    for (c in c(0.1, 0.2, 0.3, 0.5)) out[[sprintf("sd_over_%.1f_sigma", c)]] <- mean(ratio > c) >= 0.95
    out$consistency <- stats::var(o$tau_mean) / mean(o$tau_sd^2)
    out$agreement <- mean(orvex:::agreement_draws(tau, o$tau_mean))
    for (a in c(0.4, 0.5, 0.6)) out[[sprintf("agreement_%.1f", a)]] <- out$agreement >= a
    out$sd_ratio_median <- stats::median(ratio)
    out$tree_r2 <- mean(orvex:::tree_share(tau, o$tau_mean, 2L, min_units)(x))
    # Subgroups found on the first two chains' draws, read on the other two.
    half <- seq_len(nrow(tau) / 2L)
    leaf <- orvex:::summary_tree(colMeans(tau[half, ]), x, 2L, min_units)$leaf
    means <- vapply(sort(unique(leaf)), function(l) rowMeans(tau[-half, leaf == l, drop = FALSE]),
                    numeric(nrow(tau) - length(half)))
    hi <- which.max(colMeans(means))
    lo <- which.min(colMeans(means))
    out$held_out_contrast <- ncol(means) > 1L && mean(means[, hi] > means[, lo]) >= 0.975
    out$orvex_cpu <- o$cpu
  }
  g <- r$runs$grf
  if (!is.null(g)) {
    blp_p <- tapply(g$blp$p, g$blp$input, function(p) min(1, length(p) * min(p)))
    for (m in c("vi", "blp")) {
      value <- if (m == "vi") g$importance else -blp_p
      hits <- top_hits(value[names(x)], moderators)
      out[[paste0("grf_", m, "_first")]] <- hits[["first"]]
      out[[paste0("grf_", m, "_top")]] <- hits[["top"]]
    }
    out$grf_calibration <- g$calibration_p < 0.05
    out$grf_blp_any <- any(blp_p < 0.05 / length(blp_p))
    out$grf_cpu <- g$cpu
  }
  out
}

rows <- lapply(res, replicate_row)
columns <- unique(unlist(lapply(rows, names)))
table <- do.call(rbind, lapply(rows, function(r) {
  r[setdiff(columns, names(r))] <- NA
  as.data.frame(r[columns], stringsAsFactors = FALSE)
}))

by_design <- function(columns, designs_shown) {
  do.call(rbind, lapply(designs_shown, function(d) {
    part <- table[table$design == d, , drop = FALSE]
    shown <- intersect(columns, names(part))
    cbind(data.frame(design = d, reps = sum(!is.na(part$orvex_cpu)),
                     reps_grf = if (is.null(part$grf_cpu)) 0L else sum(!is.na(part$grf_cpu))),
          as.data.frame(lapply(part[shown], function(v) mean(v, na.rm = TRUE))))
  }))
}

ranking <- c(paste0(rep(c("splits", "tree2", "tree3", "tree4", "linear"), each = 2L), c("_first", "_top")),
             "tree3_moderators_apart", "tree3_noise_apart",
             "grf_vi_first", "grf_vi_top", "grf_blp_first", "grf_blp_top")
claims <- c(sprintf("agreement_%.1f", c(0.4, 0.5, 0.6)),
            sprintf("sd_over_%.1f_sigma", c(0.1, 0.2, 0.3, 0.5)), "held_out_contrast",
            "grf_calibration", "grf_blp_any")
spread <- c("consistency", "agreement", "sd_ratio_median", "tree_r2")

cat("\nRanking of the true moderators (share of replicates)\n\n")
markdown(by_design(ranking, c("hmc-het", "demo-het")))
cat("\nInputs set apart by the default importance in the constant-effect designs (share of replicates)\n\n")
markdown(by_design("tree3_noise_apart", c("hmc-hom", "demo-hom")))
cat("\nHeterogeneity declared (share of replicates)\n\n")
markdown(by_design(claims, names(designs)))
cat("\nSpread statistics, mean over replicates\n\n")
markdown(by_design(spread, names(designs)))
cat("\nAgreement of the draws, quantiles over replicates (min, 5%, 50%, 95%, max)\n\n")
for (d in names(designs)) {
  v <- table$agreement[table$design == d]
  cat(d, ":", format(stats::quantile(v, c(0, 0.05, 0.5, 0.95, 1), na.rm = TRUE), digits = 3), "\n")
}
cat("\nCPU seconds per replicate, medians: orvex fit + predict",
    format(stats::median(table$orvex_cpu, na.rm = TRUE), digits = 3),
    if ("grf_cpu" %in% names(table)) paste("; grf", format(stats::median(table$grf_cpu, na.rm = TRUE), digits = 3)),
    "\n")
