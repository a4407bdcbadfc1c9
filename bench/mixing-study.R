# The replicate loop and the table shared by bench/mixing.R (this package's
# sampler settings) and bench/peer-mixing.R (a peer's): each replicate of the
# Hahn, Murray and Carvalho (2020) design is fitted with every configuration
# on the same data and seed, and each fit returns its ATE and sigma draws
# (iterations x chains) and its CPU seconds.

source(file.path(root, "bench", "propensity-design.R"))

# A cell is "linear-250" and the like, with "-homogeneous" for the constant
# effect; both effects of a design and size share their seeds, as in
# bench/defaults.R.
cell_seed <- function(cell, rep) {
  design_size <- paste(strsplit(cell, "-")[[1L]][1:2], collapse = "-")
  1000L * match(design_size, c("linear-250", "nonlinear-250", "linear-500", "nonlinear-500")) + rep
}

# Fits the configurations missing from each replicate's file under `out_dir`
# (so a run resumes where it stopped); with part = c(k, K) only the
# replicates r with r %% K == k - 1. `run_config(d, name, seed)` returns
# list(config, ate, sigma, cpu).
run_mixing_study <- function(cell, reps, part, configs, run_config, out_dir) {
  dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
  parts <- strsplit(cell, "-")[[1L]]
  for (rep in seq_len(reps)) {
    if (rep %% part[2L] != part[1L] - 1L) next
    file <- file.path(out_dir, sprintf("%s-%03d.rds", cell, rep))
    seed <- cell_seed(cell, rep)
    saved <- if (file.exists(file)) readRDS(file) else list(rep = rep, seed = seed, runs = list())
    todo <- setdiff(configs, names(saved$runs))
    if (!length(todo)) next
    effect <- if (length(parts) > 2L) parts[3L] else "heterogeneous"
    d <- hmc_data(as.integer(parts[2L]), parts[1L], seed, effect)
    saved$ate_true <- d$ate
    for (name in todo) {
      saved$runs[[name]] <- run_config(d, name, seed)
      saveRDS(saved, file)
    }
    cat(format(Sys.time(), "%H:%M:%S"), basename(file), paste(todo, collapse = ","), "\n")
  }
}

# Each configuration's ESS against the first configuration's on the same
# replicates: the geometric mean over replicates of the ratio, and its
# standard error (from the log ratios), of the ATE's and sigma's bulk ESS per
# draw and of the ATE's per CPU second.
paired_ratios <- function(rows, configs) {
  base <- rows[rows$config == configs[1L], ]
  one <- function(config, value) {
    x <- rows[rows$config == config, ]
    both <- intersect(x$rep, base$rep)
    l <- log(value(x[match(both, x$rep), ]) / value(base[match(both, base$rep), ]))
    sprintf("%.2f +- %.2f", exp(mean(l)), exp(mean(l)) * stats::sd(l) / sqrt(length(l)))
  }
  per_draw <- function(what) function(x) x[[what]] / x$kept
  data.frame(ate_ess_ratio = vapply(configs, one, "", per_draw("ate_ess")),
             sigma_ess_ratio = vapply(configs, one, "", per_draw("sigma_ess")),
             ate_cpu_ratio = vapply(configs, one, "", function(x) x$ate_ess / x$cpu),
             row.names = NULL)
}

# Per configuration over the saved replicates 1..reps: ATE bias, RMSE and
# 95% coverage; medians of the bulk ESS of the ATE and sigma per 1,000 kept
# draws and per CPU second, and of the mean single-chain bulk ESS per 1,000
# draws of a chain (which leaves out disagreement between chains); shares of
# fits with R-hat above 1.01 and of fits whose ATE and sigma pass the fit's
# diagnostics; mean CATE RMSE and coverage where recorded;
# median CPU seconds.
mixing_table <- function(cell, reps, configs, out_dir) {
  files <- list.files(out_dir, pattern = paste0("^", cell, "-[0-9]+\\.rds$"), full.names = TRUE)
  res <- Filter(function(r) r$rep <= reps, lapply(files, readRDS))
  # The fit's own diagnostics on these two: R-hat at most 1.01, bulk and
  # tail ESS at least 400 (its ATT and ATC move with the ATE).
  passes <- function(draws) {
    posterior::rhat(draws) <= 1.01 && min(posterior::ess_bulk(draws), posterior::ess_tail(draws)) >= 400
  }
  within_chain <- function(draws) {
    mean(apply(draws, 2L, posterior::ess_bulk)) / nrow(draws) * 1000
  }
  rows <- do.call(rbind, lapply(res, function(r) {
    do.call(rbind, lapply(r$runs[intersect(configs, names(r$runs))], function(run) {
      kept <- length(run$ate) / 1000
      b <- stats::quantile(as.vector(run$ate), c(0.025, 0.975), type = 5, names = FALSE)
      data.frame(config = run$config, err = mean(run$ate) - r$ate_true,
                 cover = b[1L] <= r$ate_true && r$ate_true <= b[2L],
                 ate_ess = posterior::ess_bulk(run$ate), sigma_ess = posterior::ess_bulk(run$sigma),
                 ate_chain = within_chain(run$ate), sigma_chain = within_chain(run$sigma),
                 ate_rhat = posterior::rhat(run$ate), sigma_rhat = posterior::rhat(run$sigma),
                 passed = passes(run$ate) && passes(run$sigma),
                 cate_rmse = if (is.null(run$cate_rmse)) NA else run$cate_rmse,
                 cate_cover = if (is.null(run$cate_cover)) NA else run$cate_cover,
                 kept = kept, cpu = run$cpu, rep = r$rep)
    }))
  }))
  table <- do.call(rbind, lapply(split(rows, rows$config), function(x) {
    data.frame(config = x$config[1L], reps = nrow(x), bias = mean(x$err), rmse = sqrt(mean(x$err^2)),
               coverage = mean(x$cover),
               ate_ess_per_1000 = stats::median(x$ate_ess / x$kept),
               ate_ess_per_cpu_s = stats::median(x$ate_ess / x$cpu),
               ate_chain_ess_per_1000 = stats::median(x$ate_chain),
               sigma_ess_per_1000 = stats::median(x$sigma_ess / x$kept),
               sigma_ess_per_cpu_s = stats::median(x$sigma_ess / x$cpu),
               sigma_chain_ess_per_1000 = stats::median(x$sigma_chain),
               ate_rhat_over = mean(x$ate_rhat > 1.01), sigma_rhat_over = mean(x$sigma_rhat > 1.01),
               passed = mean(x$passed),
               cate_rmse = mean(x$cate_rmse), cate_coverage = mean(x$cate_cover),
               cpu_s = stats::median(x$cpu))
  }))
  table <- table[match(intersect(configs, table$config), table$config), ]
  table <- cbind(table, paired_ratios(rows, table$config))
  # CATE columns only where some configuration recorded them.
  if (all(is.na(table$cate_rmse))) table$cate_rmse <- table$cate_coverage <- NULL
  markdown(table)
}
