# The mixing study of bench/mixing.R run with a peer, stochtree's BCF, on the
# same replicates, data, logistic-regression score and chain lengths (4
# chains x (500 + 1,000), one thread), so that its rows sit beside this
# package's. The peer is installed from CRAN into a library of its own,
# outside the project:
#
#   Rscript -e 'install.packages("stochtree", lib = "<peer-lib>")'
#   Rscript bench/peer-mixing.R <peer-lib> [reps] [--configs a,b] [--cell linear-250] [--part k/K] [--report]
#
# Configurations: st_default (the peer's defaults: five grow-from-root
# warm-start sweeps, each chain starting from one, its priors and tree
# numbers); st_adaptive (the same with adaptive coding of the treatment);
# st_adaptive_nogfr (adaptive coding, every chain started from single-leaf
# trees as this package's are). Replicates are saved under
# build/peer-mixing-sim/.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "mixing-study.R"))
cl <- command_line(c("--configs" = "st_default,st_adaptive", "--cell" = "linear-250", "--part" = "1/1"))
configs <- strsplit(cl$values[["--configs"]], ",")[[1L]]
cell <- cl$values[["--cell"]]
args <- cl$positional
if (length(args) < 1L) stop("usage: Rscript bench/peer-mixing.R <peer-lib> [reps] [options]")
library(stochtree, lib.loc = args[[1L]])
reps <- if (length(args) >= 2L) as.integer(args[[2L]]) else 50L
out_dir <- file.path(root, "build", "peer-mixing-sim")

settings <- list(
  st_default = list(num_gfr = 5, adaptive_coding = FALSE),
  st_adaptive = list(num_gfr = 5, adaptive_coding = TRUE),
  st_adaptive_nogfr = list(num_gfr = 0, adaptive_coding = TRUE))

chains <- 4L
kept <- 1000L
run_config <- function(d, name, seed) {
  s <- settings[[name]]
  t <- system.time(fit <- bcf(
    X_train = d$x, Z_train = d$z, y_train = d$y, propensity_train = propensity("glm", d, seed),
    num_gfr = s$num_gfr, num_burnin = 500, num_mcmc = kept,
    general_params = list(num_chains = chains, adaptive_coding = s$adaptive_coding,
                          random_seed = seed, num_threads = 1, verbose = FALSE)))
  # Draws of the chains are stored one chain after another.
  list(config = name, ate = matrix(colMeans(fit$tau_hat_train), kept, chains),
       sigma = matrix(sqrt(fit$sigma2_global_samples), kept, chains),
       cpu = t[["user.self"]] + t[["sys.self"]])
}

if (!cl$report) {
  part <- as.integer(strsplit(cl$values[["--part"]], "/")[[1L]])
  run_mixing_study(cell, reps, part, configs, run_config, out_dir)
}
mixing_table(cell, reps, configs, out_dir)
