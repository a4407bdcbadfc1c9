# Runs the testthat suite against the installed package and writes
# "passed failed" (counted per test) to the file named by the first argument.
# Beside it, <name>.failures lists each failed test with its file and the
# first lines of its message, and <name>.times each test's elapsed seconds,
# slowest first.
args <- commandArgs(trailingOnly = TRUE)
out <- args[[1]]
suppressPackageStartupMessages(library(testthat))
suppressPackageStartupMessages(library(orvex))
results <- testthat::test_dir("tests/testthat", reporter = "summary",
                              stop_on_failure = FALSE, load_package = "none")
res <- as.data.frame(results)
bad <- res$failed > 0 | res$error

# A test's failures and errors, each as "file: test: message" on one line.
failure_lines <- function(test) {
  broken <- Filter(function(e) inherits(e, c("expectation_failure", "expectation_error")),
                   test$results)
  vapply(broken, function(e) {
    message <- strsplit(conditionMessage(e), "\n", fixed = TRUE)[[1L]]
    message <- paste(trimws(utils::head(message[nzchar(message)], 4L)), collapse = " | ")
    sprintf("%s: %s: %s", test$file, test$test, message)
  }, "")
}
writeLines(unlist(lapply(results, failure_lines)), paste0(out, ".failures"))
times <- res[order(-res$real), c("real", "file", "test")]
writeLines(sprintf("%7.1f  %s: %s", times$real, times$file, times$test), paste0(out, ".times"))
writeLines(paste(sum(!bad & !res$skipped), sum(bad)), out)
