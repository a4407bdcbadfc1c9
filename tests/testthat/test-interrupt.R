# A user who starts a long fit by mistake stops it with Ctrl-C: the default
# fit (four chains on the machine's cores, no console output) must end
# promptly as an R interrupt, leave no worker behind and leave a session in
# which the next fit works.

interrupt_fit <- function(call) {
  dir <- tempfile("orvex-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("orvex")))),
    "suppressPackageStartupMessages(library(orvex))",
    "set.seed(1)",
    "n <- 3000",
    "x <- data.frame(a = runif(n), b = rnorm(n), g = factor(sample(letters[1:5], n, TRUE)))",
    "z <- rbinom(n, 1, plogis(x$a))",
    "y <- x$a + z * (1 + x$b) + rnorm(n)",
    "cat('PID', Sys.getpid(), '\\n'); flush(stdout())",
    sprintf("outcome <- tryCatch({ %s; 'finished' },", call),
    "  interrupt = function(c) 'interrupt',",
    "  error = function(e) paste('error:', conditionMessage(e)))",
    "cat('OUTCOME', outcome, '\\n'); flush(stdout())",
    "Sys.sleep(1)",
    # Child R processes read from /proc: no external command, which would
    # inherit the sanitizer runtime that the memory checks preload.
    "stats <- list.files('/proc', pattern = '^[0-9]+$', full.names = TRUE)",
    "mine <- sprintf('^[0-9]+ \\\\(R\\\\) [A-Z] %d ', Sys.getpid())",
    "workers <- vapply(stats, function(p) {",
    "  line <- tryCatch(readLines(file.path(p, 'stat'), warn = FALSE), error = function(e) '')",
    "  length(line) == 1L && grepl(mine, line)",
    "}, logical(1))",
    "cat('WORKERS', sum(workers), '\\n'); flush(stdout())",
    "small <- orvex(y[1:200], z[1:200], x[1:200, ], n_trees_mu = 10, n_trees_tau = 5, n_draws = 5,",
    "               n_burn = 5, chains = 2, seed = 2)",
    "cat('AFTER', nrow(small$sigma), '\\n'); flush(stdout())"
  ), file.path(dir, "child.R"))
  out_file <- file.path(dir, "out.txt")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", file.path(dir, "child.R")),
          stdout = out_file, stderr = file.path(dir, "err.txt"), wait = FALSE)

  child_output <- function() if (file.exists(out_file)) readLines(out_file, warn = FALSE) else character(0)
  wait_for <- function(pattern, seconds) {
    deadline <- Sys.time() + seconds
    while (Sys.time() < deadline) {
      if (any(grepl(pattern, child_output()))) return(TRUE)
      Sys.sleep(0.02)
    }
    FALSE
  }
  pid <- NA_integer_
  finished <- FALSE
  on.exit(if (!finished && !is.na(pid)) tools::pskill(pid, tools::SIGKILL), add = TRUE, after = FALSE)
  expect_true(wait_for("^PID ", 60))
  pid <- as.integer(sub("^PID ([0-9]+).*", "\\1", grep("^PID ", child_output(), value = TRUE)[1]))
  # Past the propensity model and well into sampling.
  Sys.sleep(4)
  expect_false(any(grepl("^OUTCOME", child_output())))
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for("^OUTCOME", 30))
  took <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
  expect_lt(took, 2)
  finished <- wait_for("^AFTER ", 120)
  expect_true(finished)
  out <- child_output()
  expect_identical(trimws(grep("^OUTCOME", out, value = TRUE)), "OUTCOME interrupt")
  expect_identical(trimws(grep("^WORKERS", out, value = TRUE)), "WORKERS 0")
  expect_identical(trimws(grep("^AFTER", out, value = TRUE)), "AFTER 10")
}

test_that("an interrupted default fit stops within two seconds and the session goes on", {
  skip_on_os(c("windows", "mac"))
  # Chains in forked workers, and one chain after another in the session.
  interrupt_fit("orvex(y, z, x, n_burn = 1e6, seed = 1)")
  interrupt_fit("orvex(y, z, x, n_burn = 1e6, cores = 1, seed = 1)")
})
