# Fit cost at large n once past warm-up: for each n, two fits from the same
# seed that differ only in the number of burn-in iterations (w and w + t; one
# kept draw each) run the same first w iterations, so the difference of their
# CPU times is the cost of t iterations after warm-up. Reported as ns per
# observation per tree update: difference / (t * (n * M_mu + n_treat * M_tau)).
#
#   R_LIBS=<library> Rscript bench/large_n.R [n ...]
#
# Data and settings as in bench/run.R (bench_args: 5 continuous inputs, 5
# categorical ones, one with a graph; half the units treated; 200 + 50 trees).
# Warm-up w and timed iterations t: 10 and 40 up to n = 1e5, 3 and 6 above.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(orvex))
a <- commandArgs(trailingOnly = TRUE)
ns <- if (length(a)) as.numeric(a) else c(1e4, 1e5, 1e6)

cpu <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)
  t[["user.self"]] + t[["sys.self"]]
}

for (n in ns) {
  n <- as.integer(n)
  w <- if (n <= 1e5) 10L else 3L
  t <- if (n <= 1e5) 40L else 6L
  timed <- function(burn) {
    args <- bench_args(n, 200L, 50L, nd = 1L, burn = burn)
    set.seed(1)
    s <- cpu(fit <- run_bench_fit(args))
    list(s = s, trees = fit$mu[[1]])
  }
  short <- timed(w)
  long <- timed(w + t)
  updates <- t * (n * 200 + (n %/% 2) * 50)
  cat(sprintf("n %8d  warm-up %2d: %7.2f s  warm-up + %2d: %7.2f s  past warm-up %.2f ns per observation per tree update\n",
              n, w, short$s, t, long$s, 1e9 * (long$s - short$s) / updates))
}
