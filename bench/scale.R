# Peak memory of one fit at scale, against a model of the fit's own data.
#
#   Rscript bench/scale.R [n] [library] [prognostic trees]
#
# Runs the fit routine in a child Rscript under /usr/bin/time -v with 200
# prognostic trees (or as many as given; 50 is the default of a fit since
# 0.7.0) and 50 effect trees, a handful of inputs and three
# iterations (nd 2, burn 1), and reports the child's maximum resident set size
# next to the bytes that the model below predicts. A second child builds the
# same inputs without fitting, so the fit's own share can be read off.
#
# Memory model (bytes; n observations, n_t treated, M_mu + M_tau trees):
#   leaf maps      4 * (M_mu * n + M_tau * n_t) * g   one int per observation
#                                                      per tree; g in [1, 2) is
#                                                      the vector growth slack
#   grow proposal  4 * n * g                          lists of the two children
#                                                      of the split leaf, at most
#                                                      one leaf's observations
#   residuals      8 * n
#   leaf terms     8 * n                              residual / sigma^2 by
#                                                      observation, for the sums
#                                                      of proposed children
#   input columns  n * (8 * p_cont + 4 * p_cat) + n_t * (8 * p_cont + 4 * p_cat)
#                                                      each side's inputs copied
#                                                      input by input
#   inputs         8 * n * (1 + p_cont) + 4 * n * (1 + p_cat) on the mu side,
#                  8 * n_t * p_cont + 4 * n_t * p_cat on the tau side (held by R)
#   trees, strings, count matrices: independent of n (a few hundred bytes per
#                  node, one string per tree and kept draw)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
lib <- if (length(args) >= 2) args[2] else .libPaths()[1]
p_cont <- 4L
p_cat <- 1L
K <- 5L
M_mu <- if (length(args) >= 3) as.integer(args[3]) else 200L
M_tau <- 50L

child <- function(fit) {
  sprintf('
library(orvex, lib.loc = "%s")
set.seed(1)
n <- %d; n_t <- n %%/%% 2; p_cont <- %d; p_cat <- %d; K <- %d
z <- c(rep(0L, n - n_t), rep(1L, n_t))
x_cont <- matrix(runif(n * p_cont, -1, 1), p_cont, n)
x_cat <- matrix(sample.int(K, n * p_cat, TRUE) - 1L, p_cat, n)
y <- x_cont[1, ] + z * (1 + x_cont[2, ]) + rnorm(n)
levels <- rep(list(seq_len(K) - 1L), p_cat)
tau_cols <- (n - n_t + 1):n
if (%s) {
  t0 <- proc.time()[["elapsed"]]
  fit <- .Call("_orvex_orvex", y, z, x_cont, x_cat,
               x_cont[, tau_cols, drop = FALSE], x_cat[, tau_cols, drop = FALSE],
               rep(TRUE, p_cont), rep(TRUE, p_cont), NULL, NULL, levels, levels,
               rep(FALSE, p_cat), rep(FALSE, p_cat), 0L, 0L, NULL, NULL,
               FALSE, 0.5, 1, c(0, 0), c(2 / sqrt(%d), 1 / sqrt(%d)), 0.1, 3,
               %dL, %dL, 2L, 1L, 1L, FALSE, 100L, PACKAGE = "orvex")
  cat("seconds", proc.time()[["elapsed"]] - t0, "\\n")
  cat("trees", length(fit$mu[[2]]), "+", length(fit$tau[[2]]), "\\n")
}
', lib, as.integer(n), p_cont, p_cat, K, if (fit) "TRUE" else "FALSE",
          M_mu, M_tau, M_mu, M_tau)
}

peak_rss <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  on.exit(unlink(script))
  out <- system2("/usr/bin/time",
                 c("-v", file.path(R.home("bin"), "Rscript"), script),
                 stdout = TRUE, stderr = TRUE)
  line <- grep("Maximum resident set size", out, value = TRUE)
  if (!length(line)) stop("no memory figure from /usr/bin/time:\n", paste(out, collapse = "\n"))
  cat(grep("^(seconds|trees)", out, value = TRUE), sep = "\n")
  1024 * as.numeric(sub(".*: *", "", line))
}

n_t <- n %/% 2
maps <- 4 * (M_mu * n + M_tau * n_t)
columns <- (n + n_t) * (8 * p_cont + 4 * p_cat)
fit_model <- c(low = maps + 4 * n + 16 * n + columns, high = 2 * maps + 8 * n + 16 * n + columns)
mb <- function(b) sprintf("%.0f MiB", b / 2^20)

base <- peak_rss(child(FALSE))
full <- peak_rss(child(TRUE))
cat(sprintf("n = %.0f, n_treat = %.0f, trees %d + %d, p_cont %d, p_cat %d\n",
            n, n_t, M_mu, M_tau, p_cont, p_cat))
cat("peak RSS, inputs only:", mb(base), "\n")
cat("peak RSS, with fit:   ", mb(full), "\n")
cat("fit's share:          ", mb(full - base), "\n")
cat("model of fit's share: ", mb(fit_model[["low"]]), "to", mb(fit_model[["high"]]), "\n")
cat(sprintf("bytes per observation per tree (fit's share / (M_mu n + M_tau n_t)): %.2f\n",
            (full - base) / (M_mu * n + M_tau * n_t)))
