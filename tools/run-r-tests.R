# Runs the testthat suite against the installed package and writes
# "passed failed" (counted per test) to the file named by the first argument.
args <- commandArgs(trailingOnly = TRUE)
out <- args[[1]]
suppressPackageStartupMessages(library(testthat))
suppressPackageStartupMessages(library(orvex))
res <- as.data.frame(testthat::test_dir("tests/testthat", reporter = "summary",
                                        stop_on_failure = FALSE,
                                        load_package = "none"))
bad <- res$failed > 0 | res$error
writeLines(paste(sum(!bad & !res$skipped), sum(bad)), out)
