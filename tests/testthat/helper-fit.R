# Small builders for calls of the fit routine. Data come in the usual layout
# (one row per observation, controls first); the routine wants one column per
# observation and a 1 x 1 placeholder for a missing kind of input.

# Simulated training data: n observations, the last n_treat treated, with
# continuous inputs in [-1, 1] and categorical inputs with K levels each.
toy_data <- function(n = 40, n_treat = 15, p_cont = 2, p_cat = 0, K = 4,
                     effect = 1, seed = 11) {
  set.seed(seed)
  z <- c(rep(0L, n - n_treat), rep(1L, n_treat))
  x_cont <- if (p_cont > 0) matrix(runif(n * p_cont, -1, 1), n, p_cont)
  x_cat <- if (p_cat > 0) matrix(sample.int(K, n * p_cat, TRUE) - 1L, n, p_cat)
  signal <- if (p_cont > 0) x_cont[, 1] else x_cat[, 1] / K
  y <- signal + effect * z + rnorm(n, 0, 0.3)
  list(y = y, z = z, x_cont = x_cont, x_cat = x_cat, K = K)
}

# The routine's 32 arguments, in order, with small defaults. Inputs of both
# ensembles default to the same columns (the tau side sees the treated rows).
# Named arguments in ... replace defaults; NULL is a valid replacement.
fit_args <- function(d, ...) {
  treated <- d$z == 1
  as_cols <- function(x, rows, storage) {
    if (is.null(x)) return(matrix(vector(storage, 1), 1, 1))
    m <- t(x[rows, , drop = FALSE])
    storage.mode(m) <- storage
    m
  }
  p_cont <- NCOL(d$x_cont) * !is.null(d$x_cont)
  p_cat <- NCOL(d$x_cat) * !is.null(d$x_cat)
  levels <- if (p_cat > 0) rep(list(seq_len(d$K) - 1L), p_cat)
  args <- list(
    Y_train = d$y, Z_train = d$z,
    X_cont_mu = as_cols(d$x_cont, TRUE, "double"),
    X_cat_mu = as_cols(d$x_cat, TRUE, "integer"),
    X_cont_tau = as_cols(d$x_cont, treated, "double"),
    X_cat_tau = as_cols(d$x_cat, treated, "integer"),
    unif_cuts_mu = rep(TRUE, p_cont), unif_cuts_tau = rep(TRUE, p_cont),
    cutpoints_list_mu = NULL, cutpoints_list_tau = NULL,
    cat_levels_list_mu = levels, cat_levels_list_tau = levels,
    graph_split_mu = rep(FALSE, p_cat), graph_split_tau = rep(FALSE, p_cat),
    graph_cut_type_mu = 0L, graph_cut_type_tau = 0L,
    adj_levels_list_mu = NULL, adj_levels_list_tau = NULL,
    sparse = FALSE, a_u = 0.5, b_u = 1,
    mu0 = c(0, 0), tau = c(0.5, 0.5), lambda = 0.1, nu = 3,
    M_mu = 5L, M_tau = 3L, nd = 10L, burn = 5L, thin = 1L,
    verbose = FALSE, print_every = 100L
  )
  over <- list(...)
  stopifnot(all(names(over) %in% names(args)))
  for (name in names(over)) args[name] <- list(over[[name]])
  args
}

# The routine's arguments `a` (from fit_args()) under the names the package's
# chain runner uses.
chain_args <- function(a) {
  list(
    y = a$Y_train, z = a$Z_train, x_cont_mu = a$X_cont_mu, x_cat_mu = a$X_cat_mu,
    x_cont_tau = a$X_cont_tau, x_cat_tau = a$X_cat_tau, unif_cuts_mu = a$unif_cuts_mu,
    unif_cuts_tau = a$unif_cuts_tau, levels_mu = a$cat_levels_list_mu,
    levels_tau = a$cat_levels_list_tau, graph_mu = a$graph_split_mu, graph_tau = a$graph_split_tau,
    cut_type = c(a$graph_cut_type_mu, a$graph_cut_type_tau), edges_mu = a$adj_levels_list_mu,
    edges_tau = a$adj_levels_list_tau, sparse = a$sparse, a_u = a$a_u, b_u = a$b_u, mu0 = a$mu0,
    leaf_sd = a$tau, lambda = a$lambda, nu = a$nu, n_trees_mu = a$M_mu, n_trees_tau = a$M_tau,
    n_draws = a$nd, n_burn = a$burn, thin = a$thin, verbose = FALSE, print_every = 100L)
}

run_fit <- function(args) {
  do.call(.Call, c(list("_orvex_orvex", PACKAGE = "orvex"), unname(args)))
}

# Edge positions (column-major, lower triangle) of the path graph 0 - 1 - ... -
# (K - 1), the form in which level graphs reach the routine.
path_edges <- function(K) {
  as.integer(vapply(seq_len(K - 1), function(j) j + K * (j - 1), numeric(1)))
}

# Per input (continuous first, then categorical), how many rule lines of a set
# of tree strings split on it.
rules_per_input <- function(strings, p_cont, p) {
  counts <- numeric(p)
  for (line in unlist(strsplit(strings, "\n", fixed = TRUE))) {
    f <- strsplit(line, " ", fixed = TRUE)[[1]]
    if (f[2] != "r") next
    v <- if (f[3] == "1") as.integer(f[6]) else p_cont + as.integer(f[5])
    counts[v + 1] <- counts[v + 1] + 1
  }
  counts
}

# Cutpoints of the axis-aligned rules on continuous input v (0-based).
cuts_of_input <- function(strings, v) {
  lines <- unlist(strsplit(strings, "\n", fixed = TRUE))
  f <- strsplit(lines, " ", fixed = TRUE)
  aa <- Filter(function(x) x[2] == "r" && x[3] == "1" && x[6] == v, f)
  vapply(aa, function(x) as.numeric(x[5]), numeric(1))
}

# Statistical checks are left out of the run against the sanitized build:
# every native path they take is taken by shorter tests too, at a fraction of
# the time.
skip_statistics_if_sanitized <- function() {
  skip_if(nzchar(Sys.getenv("ORVEX_SANITIZED")), "statistical checks are left to the plain build")
}

# The fit's arguments under the names of its list form, .orvex_fit_run, which
# takes both cut types as one vector.
list_form <- function(args) {
  renamed <- c(
    Y_train = "y", Z_train = "z", X_cont_mu = "x_cont_mu", X_cat_mu = "x_cat_mu",
    X_cont_tau = "x_cont_tau", X_cat_tau = "x_cat_tau",
    unif_cuts_mu = "unif_cuts_mu", unif_cuts_tau = "unif_cuts_tau",
    cutpoints_list_mu = "cutpoints_mu", cutpoints_list_tau = "cutpoints_tau",
    cat_levels_list_mu = "levels_mu", cat_levels_list_tau = "levels_tau",
    graph_split_mu = "graph_mu", graph_split_tau = "graph_tau",
    adj_levels_list_mu = "edges_mu", adj_levels_list_tau = "edges_tau",
    sparse = "sparse", a_u = "a_u", b_u = "b_u", mu0 = "mu0", tau = "leaf_sd",
    lambda = "lambda", nu = "nu", M_mu = "n_trees_mu", M_tau = "n_trees_tau",
    nd = "n_draws", burn = "n_burn", thin = "thin", verbose = "verbose",
    print_every = "print_every")
  out <- stats::setNames(args[names(renamed)], renamed)
  out$cut_type <- c(args$graph_cut_type_mu, args$graph_cut_type_tau)
  out
}

run_list_fit <- function(a, progress = NULL, progress_every = 1L) {
  .Call("_orvex_orvex_fit_run", a, progress, progress_every, PACKAGE = "orvex")
}

# Runs the list form `a` (40 draws after 10 burn-in) whole, and as 15 draws
# kept with their state and the rest from that state: the per-iteration draws
# of `per_iteration` (a matrix or a vector), sigma and the kept trees must
# agree. Returns
# the first part.
expect_chain_goes_on <- function(a, per_iteration) {
  set.seed(3)
  whole <- run_list_fit(a)
  set.seed(3)
  first <- run_list_fit(modifyList(a, list(n_draws = 15L, keep_state = TRUE)))
  rest <- run_list_fit(modifyList(a, list(state = first$state)))
  join <- if (is.matrix(whole[[per_iteration]])) rbind else c
  expect_identical(join(first[[per_iteration]], rest[[per_iteration]]), whole[[per_iteration]])
  expect_identical(c(first$sigma, rest$sigma), whole$sigma)
  expect_identical(c(first$mu, rest$mu), whole$mu)
  expect_identical(c(first$tau, rest$tau), whole$tau)
  first
}
