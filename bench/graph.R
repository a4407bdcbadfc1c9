# Cost of graph splits against ordinary ones: the same fit with one factor of
# 48 levels split along a graph (a 6 x 8 grid with one set of diagonals,
# 117 edges) and with the factor split into plain random subsets.
#
#   R_LIBS=<library> Rscript bench/graph.R [reps] [iterations]
#
# n = 1,000 (half treated), 200 + 50 trees, three continuous inputs and the
# factor on both ensembles, half the iterations burn-in. Prints CPU seconds of
# the .Call (user + system), the median over reps, for each fit and the ratio.
suppressPackageStartupMessages(library(orvex))
a <- commandArgs(trailingOnly = TRUE)
reps <- if (length(a) >= 1) as.integer(a[1]) else 3L
iters <- if (length(a) >= 2) as.integer(a[2]) else 200L

# Lower-triangle positions (0-based, column-major) of the rows x cols grid
# with the down-right diagonal of every cell.
grid_diag_edges <- function(rows, cols) {
  K <- rows * cols
  e <- integer(0)
  for (a in seq_len(K) - 1L) {
    r <- a %/% cols
    c <- a %% cols
    nb <- c(if (c + 1 < cols) a + 1L, if (r + 1 < rows) a + cols,
            if (c + 1 < cols && r + 1 < rows) a + cols + 1L)
    e <- c(e, nb + K * a)
  }
  as.integer(sort(e))
}

fit_args <- function(graph, n = 1000L, rows = 6L, cols = 8L) {
  set.seed(1)
  K <- rows * cols
  n_treat <- n %/% 2
  z <- c(rep(0L, n - n_treat), rep(1L, n_treat))
  xc <- matrix(runif(3 * n), 3, n)
  xk <- matrix(sample.int(K, n, TRUE) - 1L, 1, n)
  # An effect that is smooth over the grid.
  y <- sin(3 * xc[1, ]) + (xk[1, ] %/% cols) / rows + z * (1 + (xk[1, ] %% cols) / cols) +
    rnorm(n, 0, 0.5)
  treated <- z == 1
  levels <- list(seq_len(K) - 1L)
  adj <- list(if (graph) grid_diag_edges(rows, cols) else integer(0))
  nd <- iters - iters %/% 2
  list(y, z, xc, xk, xc[, treated, drop = FALSE], xk[, treated, drop = FALSE],
       rep(TRUE, 3), rep(TRUE, 3), NULL, NULL, levels, levels, graph, graph,
       0L, 0L, adj, adj, FALSE, 0.5, 1, c(0, 0), c(0.3, 0.1), 0.1, 3,
       200L, 50L, as.integer(nd), as.integer(iters %/% 2), 1L, FALSE, 100L)
}

cpu <- function(expr) {
  t <- system.time(expr, gcFirst = TRUE)
  t[["user.self"]] + t[["sys.self"]]
}

times <- list()
for (g in c(FALSE, TRUE)) {
  args <- fit_args(g)
  key <- if (g) "graph" else "plain"
  times[[key]] <- vapply(seq_len(reps), function(r) {
    set.seed(r)
    cpu(do.call(.Call, c(list("_orvex_orvex"), args, PACKAGE = "orvex")))
  }, numeric(1))
}
cat(sprintf("edges %d, n 1000, 200 + 50 trees, %d iterations, %d reps\n",
            length(grid_diag_edges(6L, 8L)), iters, reps))
cat(sprintf("plain %.3f s, graph %.3f s, ratio %.2f\n", median(times$plain),
            median(times$graph), median(times$graph) / median(times$plain)))
