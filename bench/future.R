# Chains through the future framework against forked processes, and the cost
# of the checks a fit makes of itself when read.
#
#   R_LIBS=<library> Rscript bench/future.R chains [reps]
#   R_LIBS=<library> Rscript bench/future.R checks [reps]
#
# chains: elapsed seconds of a 4-chain fit on 2 workers: cores = 2 (forked
#   processes), plan(multisession, workers = 2) and plan(cluster, workers =
#   two localhost workers), on LaLonde (MatchIt; n = 614, 1,000 + 1,000
#   iterations per chain) and on n = 10,000 simulated units (500 + 500), with
#   200 + 50 trees. The backends take turns within each repetition, the first
#   one rotating, so that a change in the machine's load falls on all of them.
#   The workers are started before the timed fit (their start is shown apart).
#   Row: data, repetition, backend, elapsed s, the caller's CPU s, whether the
#   fit has the bits of the forked one, 1-minute load average before the run.
# checks: on a 4-chain LaLonde fit (1,000 draws per chain), CPU seconds of
#   predict(type = "tau"), predict(type = "y") and summary() with the
#   checksums verified and with that step skipped, taking turns (medians over
#   `reps`; row: reader, checked, skipped, difference, load), and of the
#   verification alone of both ensembles (median of 20).
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(orvex))
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1] else "chains"
reps <- if (length(args) > 1) as.integer(args[2]) else 3L

fit_data <- function(d, draws, ...) {
  orvex(d$y, d$z, d$x, n_trees_mu = 200, n_trees_tau = 50, chains = 4, seed = 1, n_draws = draws,
        n_burn = draws, progress = FALSE, ...)
}

# Elapsed seconds, and CPU seconds of this process alone.
timed <- function(expr) {
  gc()
  t0 <- proc.time()
  value <- force(expr)
  t <- proc.time() - t0
  list(value = value, elapsed = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}

load_now <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

row <- function(...) cat(paste(..., sep = " | "), "\n")

same_bits <- function(a, b) identical(a[setdiff(names(a), "call")], b[setdiff(names(b), "call")])

if (mode == "chains") {
  backends <- list(
    fork = list(fit = list(cores = 2)),
    multisession = list(plan = list(future::multisession, workers = 2L, rscript_libs = .libPaths())),
    cluster = list(plan = list(future::cluster, workers = c("localhost", "localhost"),
                               rscript_libs = .libPaths()))
  )
  sets <- list(lalonde = list(data = lalonde_data(), draws = 1000),
               n10000 = list(data = simulated_data(10000), draws = 500))
  for (name in names(sets)) {
    s <- sets[[name]]
    reference <- NULL
    for (rep in seq_len(reps)) {
      turn <- (seq_along(backends) + rep - 2L) %% length(backends) + 1L
      for (b in names(backends)[turn]) {
        backend <- backends[[b]]
        if (!is.null(backend$plan)) {
          start <- timed(do.call(future::plan, backend$plan))
          row(name, rep, paste(b, "workers' start"), format(start$elapsed, digits = 3), "", "", "")
        }
        load <- load_now()
        run <- timed(do.call(fit_data, c(list(s$data, s$draws), backend$fit)))
        future::plan(future::sequential)
        if (is.null(reference)) reference <- run$value
        row(name, rep, b, format(run$elapsed, digits = 4), format(run$cpu, digits = 3),
            same_bits(run$value, reference), load)
      }
    }
  }
} else if (mode == "checks") {
  fit <- fit_data(lalonde_data(), 1000, cores = 2)
  verify <- orvex:::verify_draws
  skip <- function(draws, label) invisible(draws)
  readers <- list(
    predict_tau = function() predict(fit),
    predict_y = function() predict(fit, type = "y"),
    summary = function() suppressWarnings(summary(fit))
  )
  alone <- vapply(seq_len(20L), function(i) {
    timed({
      orvex:::verify_fit(fit)
      verify(fit$trees_tau, "effect trees")
      verify(fit$trees_mu, "prognostic trees")
    })$cpu
  }, 0)
  row("verification alone, both ensembles (median of 20)", format(stats::median(alone), digits = 3),
      format(sum(lengths(lapply(c(fit$trees_mu, fit$trees_tau), `[[`, "chunks"))), digits = 3), "chunks",
      load_now())
  for (name in names(readers)) {
    times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("checked", "skipped")))
    for (rep in seq_len(reps)) {
      order <- if (rep %% 2L) c("checked", "skipped") else c("skipped", "checked")
      for (how in order) {
        utils::assignInNamespace("verify_draws", if (how == "checked") verify else skip, "orvex")
        times[rep, how] <- timed(readers[[name]]())$cpu
      }
    }
    utils::assignInNamespace("verify_draws", verify, "orvex")
    med <- apply(times, 2, stats::median)
    row(name, format(med[["checked"]], digits = 3), format(med[["skipped"]], digits = 3),
        format(med[["checked"]] - med[["skipped"]], digits = 2), load_now())
  }
}
