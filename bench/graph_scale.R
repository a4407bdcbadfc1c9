# A factor of census-tract scale with its adjacency graph, end to end: K
# levels on a rows x cols lattice triangulated by one set of diagonals (about
# 3K edges, planar like a map of small areas), n units, one chain of 200 + 50
# trees. The factor enters both ensembles beside two continuous inputs; the
# propensity is given, so the sampler and the graph are what is timed.
#
#   R_LIBS=<library> Rscript bench/graph_scale.R <rows> <cols> <n> <graph|plain> [iterations]
#
# "plain" fits the same factor without its graph (random subsets of levels).
# Prints the seconds (CPU, user + system) of turning the edge list into the
# sampler's edges, of orvex() and per iteration, of predict() on the n units,
# the size of the fit, and the process's peak resident memory (VmHWM), one
# run per process so that the peak is this run's.
suppressPackageStartupMessages(library(orvex))
a <- commandArgs(trailingOnly = TRUE)
if (length(a) < 4L) stop("usage: graph_scale.R <rows> <cols> <n> <graph|plain> [iterations]")
rows <- as.integer(a[1]); cols <- as.integer(a[2]); n <- as.integer(a[3]); mode <- a[4]
iters <- if (length(a) >= 5L) as.integer(a[5]) else 20L
k <- rows * cols

cpu <- function(expr) {
  t <- system.time(expr, gcFirst = FALSE)
  t[["user.self"]] + t[["sys.self"]]
}
peak_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
}

set.seed(1)
# Cell (r, c) is level id (r - 1) * cols + c; the level names are shuffled so
# that levels() order says nothing about the lattice.
id <- function(r, c) (r - 1L) * cols + c
r <- rep(seq_len(rows), each = cols)
c <- rep(seq_len(cols), times = rows)
right <- c < cols
down <- r < rows
ends <- rbind(cbind(id(r, c)[right], id(r, c + 1L)[right]),
              cbind(id(r, c)[down], id(r + 1L, c)[down]),
              cbind(id(r, c)[right & down], id(r + 1L, c + 1L)[right & down]))
name <- sprintf("t%06d", sample.int(k))
graph <- data.frame(from = name[ends[, 1]], to = name[ends[, 2]])

cell <- sample.int(k, n, TRUE)
x <- data.frame(x1 = runif(n, -1, 1), x2 = rnorm(n), tract = factor(name[cell], levels = sort(name)))
smooth <- sin(pi * r[cell] / rows) + cos(2 * pi * c[cell] / cols)
pihat <- plogis(0.5 * smooth)
z <- rbinom(n, 1, pihat)
y <- x$x1 + smooth + z * (1 + 0.5 * (c[cell] > cols / 2)) + rnorm(n, sd = 0.5)

t_edges <- cpu(e <- orvex:::graph_edges(graph, levels(x$tract), "tract"))
graphs <- if (mode == "graph") list(tract = graph) else NULL
fit <- NULL
t_fit <- cpu(fit <- orvex(y, z, x, pihat = pihat, graphs = graphs, chains = 1, n_burn = iters / 2,
                          n_draws = iters / 2, seed = 1))
t_pred <- cpu(tau <- predict(fit))
cat(sprintf(paste0("%s K %d edges %d n %d: edges %.2f s (%.1f MB), fit %.1f s, %.3f s per iteration, ",
                   "predict %.1f s, fit object %.0f MB, peak %.0f MB, effect RMSE %.3f\n"),
            mode, k, nrow(ends), n, t_edges, as.numeric(object.size(e)) / 2^20, t_fit, t_fit / iters,
            t_pred, as.numeric(object.size(fit)) / 2^20, peak_mb(),
            sqrt(mean((colMeans(tau) - (1 + 0.5 * (c[cell] > cols / 2)))^2))))
