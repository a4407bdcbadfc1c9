# Graphs over factor levels in the forms users hold them: spdep neighbour
# lists and igraph graphs beside matrices and edge lists.

test_that("every form of the same graph gives the same edges", {
  lev <- c("a", "b", "c", "d")
  # The path a-b-c-d: edges (b,a), (c,b), (d,c) at 1 + 0, 2 + 4, 3 + 8.
  path <- c(1L, 6L, 11L)
  nb_path <- structure(list(2L, c(1L, 3L), c(2L, 4L), 3L), class = "nb")
  # region.id in another order than levels(): matched by name, not position.
  nb_named <- structure(list(c(3L, 4L), 4L, 1L, c(1L, 2L)), class = "nb",
                        region.id = c("c", "a", "d", "b"))
  nb_isolated <- structure(list(2L, 1L, 0L, 0L), class = "nb")
  cases <- list(
    list(nb_path, path),
    list(nb_named, path),
    list(nb_isolated, 1L)
  )
  if (requireNamespace("spdep", quietly = TRUE)) {
    # A 2 x 2 grid of cells, numbered by column: a b / c d with rook moves.
    cases <- c(cases, list(list(spdep::cell2nb(2, 2), c(1L, 2L, 7L, 11L))))
  }
  if (requireNamespace("igraph", quietly = TRUE)) {
    cases <- c(cases, list(
      list(igraph::graph_from_literal(a - b, b - c, c - d), path),
      # directed, repeated and looped edges read as one undirected edge each
      list(igraph::graph_from_data_frame(data.frame(from = c("d", "b", "c", "b", "a"),
                                                    to = c("c", "a", "b", "a", "a"))), path),
      # a level the graph leaves out stands alone
      list(igraph::graph_from_literal(d - b), 7L)
    ))
  }
  for (i in seq_along(cases)) {
    expect_identical(orvex:::graph_edges(cases[[i]][[1]], lev, "g"), cases[[i]][[2]], info = i)
  }
})

test_that("a graph over tens of thousands of levels gives its edges, up to the largest number that fits", {
  # A levels x levels matrix would take 6.4 GB here.
  k <- 40000L
  lev <- sprintf("l%05d", seq_len(k))
  i <- seq_len(k - 1L)
  want <- as.integer((i - 1) * k + i)  # edge (i + 1, i) below the diagonal
  expect_identical(orvex:::graph_edges(data.frame(from = lev[-1], to = lev[-k]), lev, "g"), want)
  nb <- structure(lapply(seq_len(k), function(v) setdiff(c(v - 1L, v + 1L), c(0L, k + 1L))),
                  class = "nb")
  expect_identical(orvex:::graph_edges(nb, lev, "g"), want)
  largest <- sprintf("l%05d", seq_len(46341L))
  last <- orvex:::graph_edges(data.frame(from = largest[46340:46341], to = largest[c(1, 46340)]),
                              largest, "g")
  expect_identical(last, as.integer(c(46339, 46339 * 46341 + 46340)))
  too_many <- c(largest, "l46342")
  expect_error(orvex:::graph_edges(data.frame(from = too_many[1:2], to = too_many[2:3]), too_many, "g"),
               "`graphs\\$g` is a graph over 46,342 levels, but a graph can guide the splits of a factor of at most 46,341 levels")
})

test_that("graphs in unusable forms stop with a message naming them", {
  lev <- c("a", "b", "c", "d")
  cases <- list(
    list(structure(list(2L, 1L, 0L), class = "nb"), "`graphs\\$g` has 3 regions but `g` has 4 levels"),
    list(structure(list(2L, 0L, 0L, 0L), class = "nb"), "is not symmetric; make it so with spdep::make.sym.nb"),
    list(structure(list(2L, 1L, 7L, 0L), class = "nb"), "refers to regions outside 1..4"),
    list(list(1, 2), "must be an adjacency matrix, a two-column edge list, an spdep `nb`")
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
  fit <- orvex(d$y, d$z, x, x_moderate = x["region"], graphs = list(region = edges),
               n_trees_mu = 20, n_trees_tau = 1, n_draws = 100, n_burn = 50, seed = 2)
  tau <- predict(fit, data.frame(region = path))
  colnames(tau) <- path
  for (p in parts) {
    scattered <- sum(apply(tau[, p], 1, function(v) anyDuplicated(rle(v)$values) > 0))
    expect_identical(scattered, 0L)
  }
  # Without the graph the same check finds scattered leaves, so it can fail.
  free <- orvex(d$y, d$z, x, x_moderate = x["region"], n_trees_mu = 20, n_trees_tau = 1,
                n_draws = 100, n_burn = 50, seed = 2)
  tau_free <- predict(free, data.frame(region = path))
  expect_gt(sum(apply(tau_free[, 1:7], 1, function(v) anyDuplicated(rle(v)$values) > 0)), 10)
})
