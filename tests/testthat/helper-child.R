# Interrupting a call in a child R process, as a user at the console would.

# Runs `script` (lines of R) in a child R process that has this package loaded,
# `objects` saved in its folder `dir` (a variable of the script) and its id
# printed; sends it SIGINT once a line matching `ready` has appeared and
# `delay` more seconds have passed. The script prints a line "OUTCOME ..." when
# the interrupted call has ended and a line "AFTER ..." when it is done.
# Returns the child's output and the seconds from the signal to the outcome
# line (NA when it never came).
interrupt_script <- function(script, ready, delay = 0, objects = list(), wait_after = 120) {
  dir <- tempfile("orvex-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  for (name in names(objects)) saveRDS(objects[[name]], file.path(dir, paste0(name, ".rds")))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("orvex")))),
    "suppressPackageStartupMessages(library(orvex))",
    sprintf("dir <- %s", deparse(dir)),
    "cat('PID', Sys.getpid(), '\\n'); flush(stdout())",
    script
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
  # A child that never reacts is killed by its own id, never left running.
  on.exit(if (!finished && !is.na(pid)) tools::pskill(pid, tools::SIGKILL),
          add = TRUE, after = FALSE)
  expect_true(wait_for("^PID ", 60))
  pid <- as.integer(sub("^PID ([0-9]+).*", "\\1", grep("^PID ", child_output(), value = TRUE)[1]))
  expect_true(wait_for(ready, 60))
  Sys.sleep(delay)
  expect_false(any(grepl("^OUTCOME", child_output())))
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  seconds <- if (wait_for("^OUTCOME", 30)) as.numeric(Sys.time() - sent, units = "secs") else NA
  finished <- wait_for("^AFTER ", wait_after)
  expect_true(finished)
  list(out = child_output(), seconds = seconds)
}
