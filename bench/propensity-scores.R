# Accuracy and cost of propensity estimates alone on the Hahn, Murray and
# Carvalho (2020) design, against the true score: the probit tree ensemble
# (pihat = "bart") at several sizes, in-sample and cross-fitted, beside the
# logistic regression.
# Cheap next to outcome fits, so it compares many settings; bench/defaults.R
# measures the chosen one through whole fits.
#
#   Rscript bench/propensity-scores.R <lib> [reps]
#
# Prints (and rewrites build/propensity-scores.md after every replicate),
# per cell and method, the mean RMSE and mean absolute error of the
# scores against the true propensity, the mean log loss of the observed
# treatment, and the median CPU seconds of the estimate.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/propensity-scores.R <lib> [reps]")
lib <- args[[1L]]
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
library(orvex, lib.loc = lib)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))

bart <- function(n_trees, n_burn, n_draws) {
  settings <- list(n_trees = as.integer(n_trees), n_burn = as.integer(n_burn),
                   n_draws = as.integer(n_draws), k = 2)
  function(z, x, seed) orvex:::probit_propensity(z, x, seed, settings)$scores
}

# Each unit scored by an ensemble fitted on the other folds.
cross_fitted <- function(folds) {
  function(z, x, seed) {
    set.seed(seed)
    fold <- sample(rep_len(seq_len(folds), length(z)))
    scores <- numeric(length(z))
    for (k in seq_len(folds)) {
      out <- fold == k
      model <- orvex:::probit_propensity(z[!out], x[!out, ], seed + k)$model
      enc <- orvex:::encode_covariates(model$recipe, x[out, ], "x")
      scores[out] <- orvex:::probit_scores(model, enc)
    }
    scores
  }
}

methods <- list(
  glm = function(z, x, seed) propensity("glm", list(z = z, x = x), seed),
  "bart 50 trees" = bart(50, 250, 500),
  "bart 20 trees" = bart(20, 250, 500),
  "bart 200 trees" = bart(200, 250, 500),
  "bart 50 trees, 5-fold cross-fitted" = cross_fitted(5))

summary_table <- function(rows) {
  table <- do.call(rbind, lapply(split(rows, list(rows$method, rows$n, rows$design), drop = TRUE),
                                 function(x) {
    data.frame(design = x$design[1L], n = x$n[1L], method = x$method[1L], reps = nrow(x),
               rmse = mean(x$rmse), mae = mean(x$mae), log_loss = mean(x$log_loss),
               cpu_s = stats::median(x$cpu))
  }))
  table[order(table$design, table$n, table$method), ]
}

# Replicates outermost, so that the table written after each one covers
# every cell evenly when the run is cut short.
cells <- expand.grid(design = c("linear", "nonlinear"), n = c(250L, 500L),
                     stringsAsFactors = FALSE)
out <- file.path(root, "build", "propensity-scores.md")
dir.create(dirname(out), showWarnings = FALSE)
rows <- list()
for (rep in seq_len(reps)) {
  for (i in seq_len(nrow(cells))) {
    seed <- 1000L * i + rep
    d <- hmc_data(cells$n[i], cells$design[i], seed)
    for (m in names(methods)) {
      t <- system.time(p <- methods[[m]](d$z, d$x, seed))
      q <- pmin(pmax(p, 1e-6), 1 - 1e-6)
      rows[[length(rows) + 1L]] <- data.frame(
        design = cells$design[i], n = cells$n[i], method = m,
        rmse = sqrt(mean((p - d$pi)^2)), mae = mean(abs(p - d$pi)),
        log_loss = -mean(d$z * log(q) + (1 - d$z) * log(1 - q)),
        cpu = t[["user.self"]] + t[["sys.self"]])
    }
  }
  writeLines(utils::capture.output(markdown(summary_table(do.call(rbind, rows)))), out)
}
markdown(summary_table(do.call(rbind, rows)))
