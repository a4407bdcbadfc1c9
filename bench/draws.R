# Size of a fit's stored draws, the cost of reading them back, and the gain of
# running chains in parallel, on LaLonde (MatchIt; n = 614, 185 treated) and
# on a simulated data set of n = 10,000, with 200 + 50 trees.
#
#   R_LIBS=<library> Rscript bench/draws.R sizes [file]
#   R_LIBS=<library> Rscript bench/draws.R chains [reps]
#
# sizes: one 4-chain LaLonde fit (1,000 burn-in + 1,000 draws per chain),
#   its CPU seconds (one after another, cores = 1); object.size and .rds size (saveRDS, default compression) of the fit;
#   CPU seconds (user + system) of predict(type = "tau"), predict(type = "y"),
#   summary() and predict(type = "tau") on 10,000 units drawn from
#   LaLonde's rows, medians of 5 (CPU rather than elapsed time, since the
#   machine is shared); with `file`, the predictions and summary are
#   saved there so that two versions can be compared bit for bit.
# chains: elapsed seconds of a 4-chain fit with cores = 1 and cores = 2
#   (forked processes), and on a PSOCK cluster of 1 and of 2 nodes; LaLonde
#   with 1,000 + 1,000 iterations per chain and n = 10,000 with 500 + 500.
#   Row: data, backend, elapsed s with 1 and with 2 cores or nodes, their
#   ratio, the caller's own CPU s in the 2-worker run (receiving and
#   assembling the chains), and the machine's load average: elapsed figures
#   are only as good as the machine was quiet.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "common.R"))
suppressPackageStartupMessages(library(orvex))
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1] else "sizes"

fit_data <- function(d, ...) {
  orvex(d$y, d$z, d$x, n_trees_mu = 200, n_trees_tau = 50, chains = 4, seed = 1, ...)
}

cpu <- function(expr) {
  gc()
  t0 <- proc.time()
  force(expr)
  t <- proc.time() - t0
  t[["user.self"]] + t[["sys.self"]]
}

# Elapsed seconds, and CPU seconds of this process alone: with chains in
# workers, the latter is what the caller spends receiving and assembling them.
elapsed <- function(expr) {
  gc()
  t0 <- proc.time()
  force(expr)
  t <- proc.time() - t0
  c(elapsed = t[["elapsed"]], parent = t[["user.self"]] + t[["sys.self"]])
}

load_now <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
}

row <- function(...) cat(paste(..., sep = " | "), "\n")

if (mode == "sizes") {
  d <- lalonde_data()
  fit_s <- cpu(fit <- fit_data(d, n_draws = 1000, n_burn = 1000, cores = 1))
  row("fit CPU s (4 chains, cores = 1)", format(fit_s, digits = 4), load_now())
  rds <- tempfile(fileext = ".rds")
  saveRDS(fit, rds)
  row("object.size MB", format(as.numeric(utils::object.size(fit)) / 1e6, digits = 4))
  row(".rds MB", format(file.size(rds) / 1e6, digits = 4))
  unlink(rds)
  time3 <- function(f) stats::median(vapply(1:5, function(i) cpu(f()), 0))
  out <- list()
  row("predict tau s", format(time3(function() out$tau <<- predict(fit)), digits = 4), load_now())
  row("predict y s", format(time3(function() out$y <<- predict(fit, type = "y")), digits = 4),
      load_now())
  row("summary s", format(time3(function() out$summary <<- summary(fit)), digits = 4), load_now())
  set.seed(3)
  units <- d$x[sample.int(nrow(d$x), 10000, replace = TRUE), ]
  row("predict tau 10,000 units s", format(time3(function() out$tau_new <<- predict(fit, units)),
                                             digits = 4), load_now())
  if (length(args) > 1) saveRDS(out, args[2])
} else if (mode == "chains") {
  reps <- if (length(args) > 1) as.integer(args[2]) else 1L
  sets <- list(lalonde = list(data = lalonde_data(), draws = 1000),
               n10000 = list(data = simulated_data(10000), draws = 500))
  for (name in names(sets)) {
    s <- sets[[name]]
    run <- function(...) fit_data(s$data, n_draws = s$draws, n_burn = s$draws, ...)
    for (rep in seq_len(reps)) {
      show <- function(backend, one, two) {
        row(name, backend, format(one[["elapsed"]], digits = 4), format(two[["elapsed"]], digits = 4),
            format(one[["elapsed"]] / two[["elapsed"]], digits = 3), format(two[["parent"]], digits = 3),
            load_now())
      }
      show("fork", elapsed(run(cores = 1)), elapsed(run(cores = 2)))
      cl1 <- parallel::makePSOCKcluster(1)
      parallel::clusterCall(cl1, .libPaths, .libPaths())
      one <- elapsed(run(cluster = cl1))
      parallel::stopCluster(cl1)
      cl2 <- parallel::makePSOCKcluster(2)
      parallel::clusterCall(cl2, .libPaths, .libPaths())
      two <- elapsed(run(cluster = cl2))
      parallel::stopCluster(cl2)
      show("PSOCK", one, two)
    }
  }
}
