# One benchmark job in a process of its own, so that its peak memory can be
# read from outside. Arguments: kind (fit, predict, satt), n, M_mu, M_tau,
# iterations (fit) or draws (readers), repetitions, and "setup" to build the
# inputs only (the memory baseline). Prints one line "times <seconds>..." and
# one line "info <key=value>...".
suppressPackageStartupMessages(library(orvex))
a <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
kind <- a[1]; n <- as.integer(a[2]); M_mu <- as.integer(a[3]); M_tau <- as.integer(a[4])
iters <- as.integer(a[5]); reps <- as.integer(a[6]); setup_only <- isTRUE(a[7] == "setup")

# CPU time (user + system) of the single-threaded call: on a shared machine
# it is steadier than elapsed time.
cpu_time <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)
  t[["user.self"]] + t[["sys.self"]]
}
times <- numeric(0)
info <- character(0)
if (kind == "fit") {
  # Burn-in is half the iterations; every iteration is timed alike.
  args <- bench_args(n, M_mu, M_tau, nd = iters - iters %/% 2, burn = iters %/% 2)
  if (!setup_only) for (r in seq_len(reps)) {
    set.seed(r)
    times[r] <- cpu_time(fit <- run_bench_fit(args))
    leaves <- mean(vapply(strsplit(fit$mu[[length(fit$mu)]], "\n"), function(l) sum(grepl(" m ", l)), 0))
    info <- sprintf("leaves_per_mu_tree_at_end=%.2f", leaves)
  }
} else {
  # Stored trees of a fit of one ensemble of M_mu trees, read back draws
  # times: the fit's kept draws are repeated to reach the number of draws.
  store <- file.path(Sys.getenv("BENCH_DIR"), sprintf("trees_%d_%d.rds", n, M_mu))
  args <- bench_args(n)
  if (!file.exists(store)) {
    fa <- bench_args(n, M_mu, 1L, nd = 25L, burn = 25L, seed = 2)
    set.seed(3)
    fit <- run_bench_fit(fa)
    saveRDS(fit$mu, store)
  }
  draws <- rep(readRDS(store), length.out = iters)
  leaves <- mean(vapply(strsplit(unlist(draws[1:25]), "\n"), function(l) sum(grepl(" m ", l)), 0))
  info <- sprintf("leaves_per_tree=%.2f", leaves)
  levels <- args[[11]]
  if (!setup_only) for (r in seq_len(reps)) {
    call <- if (kind == "predict") {
      quote(.Call("_orvex_predict_kestrum", draws, args[[3]], args[[4]], FALSE, 0, 1,
                  levels, FALSE, 1000000L, PACKAGE = "orvex"))
    } else {
      quote(.Call("_orvex_compute_SATT", draws, args[[3]], args[[4]], FALSE, 0, 1,
                  c(0.025, 0.975), levels, FALSE, 1000000L, PACKAGE = "orvex"))
    }
    out <- NULL
    times[r] <- cpu_time(utils::capture.output(out <- eval(call)))
    rm(out)
  }
}
cat("times", times, "\n")
cat("info", info, "\n")
