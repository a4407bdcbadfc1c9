# How quickly a quiet fit (verbose = FALSE) stops on SIGINT, and what the
# interrupt checks paced by work cost. Each fit runs in an R process of its
# own.
#   Rscript bench/interrupt.R LIB [BEFORE_LIB]
# LIB holds the package to measure; BEFORE_LIB, when given, a build from
# before the paced checks, for the cost comparison (a quiet fit there cannot
# be interrupted, so its latency is not measured). Needs a compiler for the
# timing of one check.
a <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(a[1])
before <- if (length(a) > 1) normalizePath(a[2])
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
rscript <- file.path(R.home("bin"), "Rscript")

child_script <- function(lib, body) {
  f <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(orvex))",
    sprintf("source(%s)", deparse(file.path(here, "common.R"))),
    body), f)
  f
}

# Seconds from SIGINT to the child's report that the fit ended, with the
# signal sent `delay` seconds after the fit started.
latency <- function(n, delay) {
  out <- tempfile()
  script <- child_script(lib, c(
    sprintf("args <- bench_args(%d, nd = 1L, burn = 1000000L)", n),
    "cat('PID', Sys.getpid(), '\\n'); cat('STARTING\\n'); flush(stdout())",
    "o <- tryCatch({ run_bench_fit(args); 'finished' }, interrupt = function(c) 'interrupt')",
    "cat('OUTCOME', o, '\\n'); flush(stdout())"))
  system2(rscript, c("--vanilla", script), stdout = out, stderr = FALSE, wait = FALSE)
  lines <- function() if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
  wait_for <- function(pattern, seconds) {
    deadline <- Sys.time() + seconds
    while (Sys.time() < deadline) {
      if (any(grepl(pattern, lines()))) return(TRUE)
      Sys.sleep(0.01)
    }
    FALSE
  }
  stopifnot(wait_for("^STARTING", 300))
  pid <- as.integer(sub("^PID ([0-9]+).*", "\\1", grep("^PID", lines(), value = TRUE)[1]))
  Sys.sleep(delay)
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  ok <- wait_for("^OUTCOME interrupt", 60)
  seconds <- as.numeric(Sys.time() - sent, units = "secs")
  if (!ok) tools::pskill(pid, tools::SIGKILL)
  if (ok) seconds else NA
}

# CPU seconds of one fit of n observations, 200 + 50 trees, `iters`
# iterations, in a fresh process using library `l`.
fit_cpu <- function(l, n, iters) {
  script <- child_script(l, c(
    sprintf("args <- bench_args(%d, nd = %d, burn = %d)", n, iters %/% 2, iters - iters %/% 2),
    "set.seed(1)",
    "t <- system.time(run_bench_fit(args), gcFirst = TRUE)",
    "cat(t[['user.self']] + t[['sys.self']], '\\n')"))
  as.numeric(system2(rscript, c("--vanilla", script), stdout = TRUE))
}

cat("## Interrupting a quiet fit\n\n")
cat(format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), ", ", R.version$platform, ", ",
    R.version.string, ".\n\n", sep = "")
cat("Seconds from SIGINT to the end of a quiet fit (200 + 50 trees, 10 inputs, wall clock,",
    "signal sent a few seconds into the run):\n\n")
cat("| n | delay_s | reps | seconds (each) |\n|---|---|---|---|\n")
for (job in list(c(10000, 2), c(1000000, 3), c(1000000, 12))) {
  s <- vapply(1:3, function(r) latency(job[1], job[2]), numeric(1))
  cat(sprintf("| %d | %g | 3 | %s |\n", as.integer(job[1]), job[2],
              paste(sprintf("%.3f", s), collapse = ", ")))
}
# One protected check, as the fit makes it, timed over many calls.
check_ns <- function() {
  Rcpp::cppFunction('double check_cost(int n) {
    Rcpp::Timer t;
    for (int i = 0; i < n; ++i) Rcpp::checkUserInterrupt();
    t.step("done");
    return Rcpp::NumericVector(t)[0] / n;
  }', includes = "#include <Rcpp/Benchmark/Timer.h>")
  replicate(5, check_cost(200000L))
}
ns <- check_ns()
visits <- 200 * 10001 + 50 * 5001 + 10000
cat(sprintf(paste0("\nOne check costs %.0f ns (median of 5 timings of 200000 checks). A quiet fit with",
                   " n = 10000 and 200 + 50 trees makes about %.1f checks per iteration",
                   " (%d visits per iteration, one check per 1e6).\n"),
            median(ns), visits / 1e6, visits))
if (!is.null(before)) {
  cat("\nCPU seconds of a quiet fit (n = 10000, 200 + 50 trees, 40 iterations), before this",
      "change and with it, runs alternated, 11 each:\n\n")
  t_before <- t_now <- numeric(0)
  for (r in 1:11) {
    t_before[r] <- fit_cpu(before, 10000, 40)
    t_now[r] <- fit_cpu(lib, 10000, 40)
  }
  cat("| build | median_s | min_s | max_s |\n|---|---|---|---|\n")
  cat(sprintf("| before | %.3f | %.3f | %.3f |\n", median(t_before), min(t_before), max(t_before)))
  cat(sprintf("| with checks | %.3f | %.3f | %.3f |\n", median(t_now), min(t_now), max(t_now)))
  cat(sprintf("\nMedian difference: %+.1f%%; paired differences (with - before) range %+.3f to %+.3f s.\n",
              100 * (median(t_now) / median(t_before) - 1),
              min(t_now - t_before), max(t_now - t_before)))
}
