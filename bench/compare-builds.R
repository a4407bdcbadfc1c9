# CPU seconds of one fit of the benchmark design (n = 10,000, 200 + 50 trees,
# 151 iterations; bench_args in common.R) under two or more builds of the
# package, each timed four times in a fresh R process, the builds alternated
# `rounds` times so that a drift of the machine's speed reaches all of them.
#
#   Rscript bench/compare-builds.R ROUNDS LIB_A LIB_B [...]
here <- normalizePath(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
a <- commandArgs(trailingOnly = TRUE)
rounds <- as.integer(a[1])
libs <- normalizePath(a[-1])
child <- tempfile(fileext = ".R")
writeLines(c(
  sprintf("source(%s)", deparse(file.path(here, "common.R"))),
  "suppressPackageStartupMessages(library(orvex, lib.loc = commandArgs(TRUE)[1]))",
  "args <- bench_args(10000L, nd = 1L, burn = 150L)",
  "cpu <- replicate(4, { t <- system.time(run_bench_fit(args), gcFirst = TRUE); t[['user.self']] + t[['sys.self']] })",
  "cat(cpu, '\\n')"), child)
rscript <- file.path(R.home("bin"), "Rscript")
times <- setNames(vector("list", length(libs)), libs)
for (r in seq_len(rounds)) {
  for (lib in libs) {
    out <- system2(rscript, c("--vanilla", child, lib), stdout = TRUE)
    times[[lib]] <- c(times[[lib]], scan(text = out, quiet = TRUE))
  }
}
cat("| build | timings | min | median | max |\n|---|---|---|---|---|\n")
for (lib in libs) {
  t <- times[[lib]]
  cat(sprintf("| %s | %d | %.3f | %.3f | %.3f |\n", lib, length(t), min(t), stats::median(t), max(t)))
}
