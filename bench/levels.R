# Fit cost against the number of levels K of one factor split into random
# subsets (no graph): n = 3,000 (half treated), one continuous input and the
# factor on both ensembles, 200 + 50 trees, 40 iterations (20 burn-in),
# `sighat` given so that the default residual-sd estimate is not timed (set
# ORVEX_BENCH_SIGHAT=default to time it too). The factor has exactly K
# levels, most of them unseen when K > n.
#
#   R_LIBS=<library> Rscript bench/levels.R [K ...]
#
# Prints CPU seconds (user + system) of orvex() per K and per iteration, and
# of predict() on the fitted data. A fit that does not finish within the
# limit of ORVEX_BENCH_LIMIT seconds (default 600) is reported as such.
suppressPackageStartupMessages(library(orvex))
a <- commandArgs(trailingOnly = TRUE)
Ks <- if (length(a)) as.numeric(a) else c(300, 3000, 250, 2500, 25000, 70000)
limit <- as.numeric(Sys.getenv("ORVEX_BENCH_LIMIT", "600"))
prior <- if (Sys.getenv("ORVEX_BENCH_SIGHAT") == "default") orvex_prior() else orvex_prior(sighat = 0.5)
n <- 3000L
iters <- 40L

cpu <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)
  t[["user.self"]] + t[["sys.self"]]
}

for (K in Ks) {
  set.seed(1)
  f <- factor(sample.int(K, n, TRUE), levels = seq_len(K))
  x <- data.frame(a = runif(n), f = f)
  z <- rep(0:1, length.out = n)
  y <- x$a + (as.integer(f) %% 7) / 7 + z * (1 + x$a) + rnorm(n, sd = 0.5)
  setTimeLimit(elapsed = limit, transient = TRUE)
  fit <- NULL
  t_fit <- tryCatch(cpu(fit <- orvex(y, z, x, n_draws = iters / 2, n_burn = iters / 2,
                                     seed = 1, prior = prior)),
                    error = function(e) NA_real_)
  setTimeLimit()
  t_pred <- if (is.null(fit)) NA_real_ else cpu(predict(fit, x))
  cat(sprintf("K %6d  fit %8.2f s  per iteration %7.4f s  predict %7.2f s%s\n", as.integer(K),
              t_fit, t_fit / iters, t_pred,
              if (is.na(t_fit)) sprintf("  (not finished in %.0f s)", limit) else ""))
}
