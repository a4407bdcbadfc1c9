# Data and argument builders shared by the benchmark scripts.

# Grid graph over rows x cols levels, as edge positions (column-major, lower
# triangle) of its adjacency matrix.
grid_edges <- function(rows, cols) {
  K <- rows * cols
  e <- integer(0)
  for (a in seq_len(K) - 1L) {
    r <- a %/% cols
    c <- a %% cols
    if (c + 1 < cols) e <- c(e, (a + 1L) + K * a)
    if (r + 1 < rows) e <- c(e, (a + cols) + K * a)
  }
  as.integer(sort(e + 1L))
}

# n observations, the last half treated; 5 continuous inputs and 5
# categorical ones (the first with 20 levels split along a 4 x 5 grid, the
# others with 5 levels and ordinary splits). Returns the 32 arguments.
bench_args <- function(n, M_mu = 200L, M_tau = 50L, nd = 10L, burn = 0L, seed = 1) {
  set.seed(seed)
  n_treat <- n %/% 2
  z <- c(rep(0L, n - n_treat), rep(1L, n_treat))
  xc <- matrix(runif(5 * n), 5, n)
  K <- c(20L, 5L, 5L, 5L, 5L)
  xk <- t(vapply(K, function(k) sample.int(k, n, TRUE) - 1L, integer(n)))
  y <- sin(3 * xc[1, ]) + xk[1, ] / 10 + z * (1 + xc[2, ]) + rnorm(n, 0, 0.5)
  treated <- z == 1
  levels <- lapply(K, function(k) seq_len(k) - 1L)
  adj <- c(list(grid_edges(4, 5)), rep(list(integer(0)), 4))
  graph <- c(TRUE, FALSE, FALSE, FALSE, FALSE)
  list(y, z, xc, xk, xc[, treated, drop = FALSE], xk[, treated, drop = FALSE],
       rep(TRUE, 5), rep(TRUE, 5), NULL, NULL, levels, levels, graph, graph,
       0L, 0L, adj, adj, FALSE, 0.5, 1, c(0, 0), c(0.3, 0.1), 0.1, 3,
       as.integer(M_mu), as.integer(M_tau), as.integer(nd), as.integer(burn), 1L,
       FALSE, 100L)
}

run_bench_fit <- function(args) do.call(.Call, c(list("_orvex_orvex"), args, PACKAGE = "orvex"))

# LaLonde's data (MatchIt): 185 participants of the NSW programme and 429
# survey controls, with the usual seven covariates.
lalonde_data <- function() {
  d <- get(utils::data("lalonde", package = "MatchIt", envir = environment()))
  list(y = d$re78, z = d$treat,
       x = d[, c("age", "educ", "race", "married", "nodegree", "re74", "re75")])
}

# n simulated units: five uniform inputs and an 8-level factor, assignment
# rising with the first input, an effect rising with the second.
simulated_data <- function(n) {
  set.seed(42)
  x <- data.frame(matrix(runif(5 * n), n, 5),
                  g = factor(sample(letters[1:8], n, TRUE)))
  z <- rbinom(n, 1, stats::plogis(x$X1 - 0.5))
  y <- sin(3 * x$X1) + as.integer(x$g) / 8 + z * (1 + x$X2) + rnorm(n, 0, 0.5)
  list(y = y, z = z, x = x)
}
