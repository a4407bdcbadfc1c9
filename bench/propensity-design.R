# Simulation design of Hahn, Murray and Carvalho (2020, Bayesian Analysis):
# strong confounding through a propensity that follows the prognostic
# function, and an effect that varies with one continuous and one binary
# input. The sample ATE, mean(tau), is the estimand. `effect = "homogeneous"`
# gives the design's constant effect, tau = 3, on the same covariates and
# draws.

hmc_data <- function(n, design = c("linear", "nonlinear"), seed,
                     effect = c("heterogeneous", "homogeneous")) {
  design <- match.arg(design)
  effect <- match.arg(effect)
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  x3 <- rnorm(n)
  x4 <- rbinom(n, 1, 0.5)
  x5 <- sample.int(3L, n, replace = TRUE)
  g <- c(2, -1, -4)[x5]
  mu <- if (design == "linear") 1 + g + x1 * x3 else -6 + g + 6 * abs(x3 - 1)
  tau <- if (effect == "heterogeneous") 1 + 2 * x2 * x4 else rep(3, n)
  pi <- 0.8 * pnorm(3 * mu / sd(mu) - 0.5 * x1) + 0.05 + runif(n) / 10
  z <- rbinom(n, 1, pi)
  y <- mu + z * tau + rnorm(n)
  x <- data.frame(x1 = x1, x2 = x2, x3 = x3, x4 = x4,
                  x5 = factor(x5, levels = 1:3))
  list(y = y, z = z, x = x, pi = pi, ate = mean(tau), tau = tau, mu = mu)
}

# Propensity scores passed to the fit as `pihat`; NULL fits without one.
propensity <- function(method, d, seed) {
  switch(method,
    ranger = ranger::ranger(z ~ ., data = data.frame(z = factor(d$z), d$x),
                            probability = TRUE, num.trees = 500,
                            num.threads = 1, seed = seed)$predictions[, "1"],
    glm = stats::fitted(stats::glm(z ~ ., data = data.frame(z = d$z, d$x),
                                   family = stats::binomial)),
    none = NULL,
    true = d$pi,
    stop("unknown propensity method ", method))
}

# The studies' tables in Markdown, numbers to three decimals.
markdown <- function(tab) {
  num <- vapply(tab, is.double, TRUE)
  tab[num] <- lapply(tab[num], function(v) sprintf("%.3f", v))
  cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
  cat("|", strrep("---|", ncol(tab)), "\n", sep = "")
  for (i in seq_len(nrow(tab))) {
    cat("| ", paste(vapply(tab[i, ], as.character, ""), collapse = " | "), " |\n", sep = "")
  }
}

# A study script's command line: `--report` present or not, each option of
# `defaults` (named by its flag) with its value or default, and the
# positional arguments left.
command_line <- function(defaults) {
  args <- commandArgs(trailingOnly = TRUE)
  report <- "--report" %in% args
  args <- setdiff(args, "--report")
  values <- defaults
  for (name in names(defaults)) {
    at <- match(name, args)
    if (is.na(at)) next
    values[[name]] <- args[at + 1L]
    args <- args[-c(at, at + 1L)]
  }
  list(positional = args, report = report, values = values)
}

# Runs `run_one(job)` (a one-row data frame with its `seconds`) for every
# system, cell and replicate not yet saved in `out_dir`, replicate by
# replicate, so that a stopped run leaves every cell and system with as many
# replicates; `worker` = c(k, K) takes every K-th replicate from the k-th, so
# that each worker runs every cell and system. Each row is saved as it
# finishes, with its cell, system and replicate, and a later run resumes
# where this one stopped.
run_replicates <- function(out_dir, systems, cells, reps, worker, run_one) {
  jobs <- expand.grid(system = systems, cell = cells, rep = seq_len(reps), stringsAsFactors = FALSE)
  jobs <- jobs[(jobs$rep - 1L) %% worker[2L] == worker[1L] - 1L, , drop = FALSE]
  for (j in seq_len(nrow(jobs))) {
    job <- jobs[j, ]
    file <- file.path(out_dir, sprintf("%s-%s-%03d.rds", job$cell, job$system, job$rep))
    if (file.exists(file)) next
    row <- run_one(job)
    saveRDS(cbind(cell = job$cell, system = job$system, rep = job$rep, row), file)
    cat(job$cell, job$system, job$rep, sprintf("%.1f s", row$seconds), "\n")
  }
}

# The saved rows of the first `reps` replicates of `cells` and `systems`, or
# NULL when none is saved.
load_replicates <- function(out_dir, reps, cells, systems) {
  files <- list.files(out_dir, "\\.rds$", full.names = TRUE)
  if (!length(files)) return(NULL)
  all <- do.call(rbind, lapply(files, readRDS))
  all[all$rep <= reps & all$cell %in% cells & all$system %in% systems, , drop = FALSE]
}

# The settings of a replicated study from its command line (see
# command_line()): the library to load, the replicates, the cells and
# systems as comma-separated lists, this worker's share, and the folder
# build/<name> that keeps the replicates, made if missing.
study_settings <- function(cl, root, name) {
  out_dir <- file.path(root, "build", name)
  dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
  list(lib = cl$positional[1L],
       reps = if (length(cl$positional) > 1L) as.integer(cl$positional[2L]) else 50L,
       cells = strsplit(cl$values[["--cells"]], ",")[[1L]],
       systems = strsplit(cl$values[["--systems"]], ",")[[1L]],
       worker = as.integer(strsplit(cl$values[["--worker"]], "/")[[1L]]), out_dir = out_dir)
}
