# Interrupting a call in a child R process, as a user at the console would.

# Runs `script` (lines of R) in a child R process that has this package loaded,
# `objects` saved in its folder `dir` (a variable of the script) and its id
# printed; sends it SIGINT once a line matching `ready` has appeared and
# `delay` more seconds have passed. The script prints a line "OUTCOME ..." when
# the interrupted call has ended (interrupted_call() writes it, with the
# child's CPU seconds at that moment) and a line "AFTER ..." when it is done.
# Returns the child's output, the wall seconds from the signal to the outcome
# line (NA when it never came) and the CPU seconds the child spent between
# them (NA without /proc).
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
  cpu_at_signal <- process_cpu(pid)
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  seconds <- if (wait_for("^OUTCOME", 60)) as.numeric(Sys.time() - sent, units = "secs") else NA
  finished <- wait_for("^AFTER ", wait_after)
  expect_true(finished)
  out <- child_output()
  cpu_line <- grep("^CPU ", out, value = TRUE)
  cpu <- if (length(cpu_line)) as.numeric(sub("^CPU ", "", cpu_line[1])) - cpu_at_signal else NA
  list(out = out, seconds = seconds, cpu = cpu)
}

# User + system CPU seconds that process `pid` has used, from /proc (whose
# counts are in units of 1/100 s on Linux), or NA.
process_cpu <- function(pid) {
  stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid), warn = FALSE), error = function(e) "")
  fields <- strsplit(sub("^.*\\) ", "", stat), " ", fixed = TRUE)[[1L]]
  if (length(fields) < 13L) return(NA_real_)
  sum(as.numeric(fields[12:13])) / 100
}

# Child-script lines that run `call` and print how it ended on a line of its
# own: "OUTCOME finished", "OUTCOME interrupt condition" (the classes of the
# condition) or "OUTCOME error: ...", then the child's CPU seconds so far
# ("CPU ...").
interrupted_call <- function(call) {
  c(sprintf("outcome <- tryCatch({ %s; 'finished' },", call),
    "  interrupt = function(c) paste(class(c), collapse = ' '),",
    "  error = function(e) paste('error:', conditionMessage(e)))",
    "cpu <- proc.time()",
    "cat('\\nOUTCOME', outcome, '\\n'); flush(stdout())",
    "cat('CPU', cpu[['user.self']] + cpu[['sys.self']], '\\n'); flush(stdout())")
}

# An interrupted call stopped promptly: little CPU after the signal, which
# load on the machine cannot stretch (a call that went on would spend
# seconds), and an outcome within a wall-clock bound wide enough for a
# loaded machine's scheduling. The figures on a quiet machine are in the
# benchmarks (bench/interrupt.R).
expect_prompt_stop <- function(run) {
  expect_false(is.na(run$seconds), label = "an outcome line after the signal")
  expect_lt(run$cpu, 1, label = "CPU seconds from the signal to the outcome")
  expect_lt(run$seconds, 20, label = "wall seconds from the signal to the outcome")
}
