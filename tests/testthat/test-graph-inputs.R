# Graphs over factor levels in the forms users hold them: spdep neighbour
# lists and igraph graphs beside matrices and edge lists.

pairs <- function(...) matrix(as.integer(c(...)), ncol = 2L, byrow = TRUE)

test_that("every form of the same graph gives the same edges", {
  lev <- c("a", "b", "c", "d")
  # The path a-b-c-d as pairs of level codes.
  path <- pairs(0, 1, 1, 2, 2, 3)
  nb_path <- structure(list(2L, c(1L, 3L), c(2L, 4L), 3L), class = "nb")
  # region.id in another order than levels(): matched by name, not position.
  nb_named <- structure(list(c(3L, 4L), 4L, 1L, c(1L, 2L)), class = "nb",
                        region.id = c("c", "a", "d", "b"))
  nb_isolated <- structure(list(2L, 1L, 0L, 0L), class = "nb")
  # Sparse matrices: a symmetric one storing one triangle, with its names in
  # another order, and a general one storing both.
  shuffled <- c("c", "a", "d", "b")
  at <- match(c("b", "c", "d"), shuffled)
  from <- match(c("a", "b", "c"), shuffled)
  sparse_sym <- Matrix::sparseMatrix(i = pmin(at, from), j = pmax(at, from), x = 1, dims = c(4, 4),
                                     dimnames = list(shuffled, shuffled), symmetric = TRUE)
  sparse_general <- methods::as(methods::as(path_graph(lev), "CsparseMatrix"), "generalMatrix")
  cases <- list(
    list(nb_path, path),
    list(nb_named, path),
    list(nb_isolated, pairs(0, 1)),
    list(sparse_sym, path),
    list(sparse_general, path)
  )
  if (requireNamespace("spdep", quietly = TRUE)) {
    # A 2 x 2 grid of cells, numbered by column: a b / c d with rook moves.
    cases <- c(cases, list(list(spdep::cell2nb(2, 2), pairs(0, 1, 0, 2, 1, 3, 2, 3))))
  }
  if (requireNamespace("igraph", quietly = TRUE)) {
    cases <- c(cases, list(
      list(igraph::graph_from_literal(a - b, b - c, c - d), path),
      # directed, repeated and looped edges read as one undirected edge each
      list(igraph::graph_from_data_frame(data.frame(from = c("d", "b", "c", "b", "a"),
                                                    to = c("c", "a", "b", "a", "a"))), path),
      # a level the graph leaves out stands alone
      list(igraph::graph_from_literal(d - b), pairs(1, 3))
    ))
  }
  for (i in seq_along(cases)) {
    expect_identical(orvex:::graph_edges(cases[[i]][[1]], lev, "g"), cases[[i]][[2]], info = i)
  }
})

test_that("a graph over a hundred thousand levels gives its edges without a levels x levels object", {
  # A levels x levels matrix would take 40 GB here.
  k <- 100000L
  lev <- sprintf("l%06d", seq_len(k))
  want <- matrix(c(0:(k - 2L), 1:(k - 1L)), ncol = 2L)
  expect_identical(orvex:::graph_edges(data.frame(from = lev[-1], to = lev[-k]), lev, "g"), want)
  nb <- structure(lapply(seq_len(k), function(v) setdiff(c(v - 1L, v + 1L), c(0L, k + 1L))),
                  class = "nb")
  expect_identical(orvex:::graph_edges(nb, lev, "g"), want)
  sparse <- Matrix::sparseMatrix(i = 2:k, j = 1:(k - 1L), dims = c(k, k), dimnames = list(lev, lev),
                                 symmetric = TRUE)
  expect_identical(orvex:::graph_edges(sparse, lev, "g"), want)
})

test_that("graphs in unusable forms stop with a message naming them", {
  lev <- c("a", "b", "c", "d")
  cases <- list(
    list(structure(list(2L, 1L, 0L), class = "nb"), "`graphs\\$g` has 3 regions but `g` has 4 levels"),
    list(structure(list(2L, 0L, 0L, 0L), class = "nb"), "is not symmetric; make it so with spdep::make.sym.nb"),
    list(structure(list(2L, 1L, 7L, 0L), class = "nb"), "refers to regions outside 1..4"),
    list(list(1, 2), "must be an adjacency matrix, a two-column edge list, an spdep `nb`"),
    list(Matrix::sparseMatrix(i = 1:2, j = 2:3, dims = c(4, 4), dimnames = list(lev, lev)),
         "`graphs\\$g` is not symmetric"),
    list(Matrix::sparseMatrix(i = 1:2, j = 2:3, dims = c(4, 4)),
         "`graphs\\$g` must be a 4 x 4 matrix with the levels of `g` as row and column names")
  )
  if (requireNamespace("igraph", quietly = TRUE)) {
    cases <- c(cases, list(
      list(igraph::make_ring(4), "has no vertex names; name the vertices by the levels of `g`"),
      list(igraph::graph_from_literal(a - b, b - z), "names levels that `g` does not have: z")
    ))
  }
  for (case in cases) {
    expect_error(orvex:::graph_edges(case[[1]], lev, "g"), case[[2]], info = case[[2]])
  }
  d <- simulate_causal(60, seed = 1)
  nb <- structure(lapply(seq_len(12), function(i) setdiff(c(i - 1L, i + 1L), c(0L, 13L))),
                  class = "nb")
  expect_error(small_fit(d, graphs = nb), "`graphs` must be a list named by factor columns, such as")
})

test_that("a neighbour list and an adjacency matrix give the same fit", {
  d <- simulate_causal(80, seed = 2)
  lev <- levels(d$x$region)
  nb <- structure(lapply(seq_along(lev), function(i) setdiff(c(i - 1L, i + 1L), c(0L, 13L))),
                  class = "nb", region.id = lev)
  a <- small_fit(d, graphs = d$graphs)
  b <- small_fit(d, graphs = list(region = nb))
  expect_identical(b$trees_tau, a$trees_tau)
  expect_identical(b$trees_mu, a$trees_mu)
})

test_that("a disconnected graph is accepted and splits follow it within each component", {
  # Two paths, r01-...-r07 and r08-...-r15, with levels() scrambled against
  # them. A split sends whole components to either side or cuts one path, so
  # along each path every leaf holds one run of levels.
  d <- simulate_causal(200, seed = 4, n_levels = 15, x2_effect = 0, region_effect = 1.5)
  path <- levels(d$x$region)
  x <- d$x
  x$region <- factor(x$region, levels = path[c(9, 2, 14, 6, 11, 1, 15, 4, 8, 13, 3, 10, 5, 12, 7)])
  parts <- list(path[1:7], path[8:15])
  edges <- do.call(rbind, lapply(parts, function(p) data.frame(from = p[-length(p)], to = p[-1])))
  # The effect trees see the region alone, so the effect is a function of it.
  fit <- orvex(d$y, d$z, x, x_moderate = x["region"], graphs = list(region = edges),
               n_trees_mu = 20, n_trees_tau = 1, n_draws = 100, n_burn = 50, seed = 2,
               pihat_in = "control")
  tau <- predict(fit, data.frame(region = path))
  colnames(tau) <- path
  for (p in parts) {
    scattered <- sum(apply(tau[, p], 1, function(v) anyDuplicated(rle(v)$values) > 0))
    expect_identical(scattered, 0L)
  }
  # Without the graph the same check finds scattered leaves, so it can fail.
  free <- orvex(d$y, d$z, x, x_moderate = x["region"], n_trees_mu = 20, n_trees_tau = 1,
                n_draws = 100, n_burn = 50, seed = 2, pihat_in = "control")
  tau_free <- predict(free, data.frame(region = path))
  expect_gt(sum(apply(tau_free[, 1:7], 1, function(v) anyDuplicated(rle(v)$values) > 0)), 10)
})

test_that("a graph over more levels than edge positions can address fits, predicts and reads its draws", {
  # 70,000 levels: their adjacency matrix has more cells than 32 bits count.
  # The levels lie along a path in an order unrelated to levels(), and the
  # effect changes once along it. With one effect tree, splits along the
  # graph keep every leaf an interval of the path, so along the path each
  # effect value forms a single run.
  k <- 70000L
  set.seed(3)
  lev <- sprintf("a%05d", seq_len(k))
  path <- sample(lev)
  n <- 300L
  at <- sample.int(k, n, TRUE)
  x <- data.frame(x1 = rnorm(n), region = factor(path[at], levels = lev))
  z <- rbinom(n, 1, 0.5)
  y <- x$x1 + z * ifelse(at < k / 2, 2, -1) + rnorm(n, sd = 0.3)
  graph <- data.frame(from = path[-k], to = path[-1])
  fit <- orvex(y, z, x["x1"], x_moderate = x["region"], graphs = list(region = graph), pihat = FALSE,
               n_trees_mu = 10, n_trees_tau = 1, n_draws = 30, n_burn = 30, chains = 1, seed = 1)
  tau <- predict(fit, data.frame(region = factor(path, levels = lev)))
  expect_identical(dim(tau), c(30L, k))
  runs <- lapply(seq_len(nrow(tau)), function(d) rle(tau[d, ])$values)
  expect_true(all(vapply(runs, anyDuplicated, integer(1)) == 0L))
  expect_true(any(lengths(runs) > 1L))
  # The stored draws give the fit's own effects on its units.
  expect_equal(colMeans(predict(fit)), colMeans(tau[, at]))
  expect_equal(mean(as.vector(effect_draws(fit))), mean(tau[, at]))
})
