# Turning the user's covariates into what the native routines read, and
# remembering how, so that new data get exactly the same treatment.
#
# A recipe describes one ensemble's inputs: the continuous columns kept with
# the minimum and maximum used to map them into [-1, 1] (uniform cutpoints are
# drawn in that interval), and the factor columns kept with their levels
# (coded 0..K-1 in the order of levels()) and, where a graph was given, its
# edges as pairs of level codes.

# Checks one covariate argument and returns it as a data frame of numeric
# (continuous) and factor (categorical) columns.
as_covariates <- function(x, arg, n) {
  if (is.matrix(x)) {
    if (!(is.numeric(x) || is.logical(x))) {
      abort("`", arg, "` must be a numeric matrix or a data frame.")
    }
    if (is.null(colnames(x))) colnames(x) <- paste0("x", seq_len(ncol(x)))
    x <- as.data.frame(x)
  } else if (is.data.frame(x)) {
    x <- as.data.frame(x)
  } else if (is.atomic(x) && is.null(dim(x)) && (is.numeric(x) || is.factor(x) || is.logical(x))) {
    x <- stats::setNames(data.frame(x), arg)
  } else {
    abort("`", arg, "` must be a data frame or a numeric matrix.")
  }
  if (nrow(x) != n) abort("`", arg, "` has ", nrow(x), " rows but `y` has length ", n, ".")
  if (ncol(x) == 0L) abort("`", arg, "` has no columns.")
  nm <- names(x)
  if (anyNA(nm) || any(nm == "")) abort("`", arg, "` has unnamed columns.")
  if (anyDuplicated(nm)) abort("`", arg, "` has duplicated column names: ", nm[anyDuplicated(nm)], ".")
  for (v in nm) {
    col <- x[[v]]
    where <- paste0("column `", v, "` of `", arg, "`")
    if (is.factor(col)) {
      if (anyNA(col)) abort(where, " contains missing values.")
      if (nlevels(col) < 2L) abort(where, " is a factor with fewer than two levels.")
    } else if (is.numeric(col) || is.logical(col)) {
      if (any(!is.finite(col))) abort(where, " contains missing or non-finite values.")
      x[[v]] <- as.numeric(col)
    } else if (is.character(col)) {
      abort(where, " is character; convert it with factor() to use it as a categorical input.")
    } else {
      abort(where, " must be numeric, logical or a factor.")
    }
  }
  x
}

#' @name orvex
#' @rdname orvex
#' @section Forms of a graph: An element of `graphs` may take any of these
#'   forms, each read as an undirected graph over the factor's levels (an
#'   edge given twice counts once; an edge from a level to itself is ignored).
#'
#'   * An adjacency matrix, numeric or logical, with the levels as row and
#'     column names in any order; it must be symmetric. A sparse matrix of
#'     the Matrix package is read without a dense copy, which suits factors
#'     of many levels.
#'   * An edge list: a two-column character matrix or data frame of level
#'     names, one edge per row.
#'   * A neighbour list of class `nb`, as made by the spdep package (for
#'     example `spdep::poly2nb()` on a map of regions). Regions are matched to
#'     levels by the list's `region.id` attribute when it holds exactly the
#'     levels, otherwise by position: region `i` is the `i`th level of
#'     `levels()`. The list must be symmetric (see `spdep::make.sym.nb()`).
#'   * A graph from the igraph package (needs igraph installed); vertices are
#'     matched to levels by their `name` attribute, and directed edges count as
#'     undirected ones.
#'
#'   A level that no edge touches is a component of its own. A graph that
#'   falls apart into several components is accepted: while the levels at a
#'   node lie in more than one component, a split sends whole components to
#'   either side at random, and within one component splits follow the graph.
#'   A graph with a single edge among more than two levels is refused, since
#'   it cannot guide splits. Splits along a graph take more time than free
#'   splits of the levels, since each proposal draws a random spanning tree.
#'   Every form but the dense matrix takes memory in proportion to the levels
#'   and edges, so graphs of census-tract scale (about 100,000 levels and
#'   300,000 edges) work; their levels should be all the areas, observed or
#'   not, so that the graph connects areas across those without units.
NULL

# The edges of a graph in any of the forms above as a two-column integer
# matrix of 0-based level codes, the smaller first, each edge once and sorted
# by its smaller then its larger level; loops are dropped. Memory grows with
# the levels and edges: no K x K object is made unless the graph came as one.
graph_edges <- function(g, levels, name) {
  arg <- paste0("`graphs$", name, "`")
  ends <- if (inherits(g, "nb")) {
    nb_edges(g, levels, name, arg)
  } else if (inherits(g, "igraph")) {
    igraph_edges(g, levels, name, arg)
  } else if (inherits(g, "Matrix")) {
    sparse_matrix_edges(g, levels, name, arg)
  } else if (is.data.frame(g) || (is.matrix(g) && is.character(g))) {
    edge_list_edges(g, levels, name, arg)
  } else if (is.matrix(g) && (is.numeric(g) || is.logical(g))) {
    matrix_edges(g, levels, name, arg)
  } else {
    abort(arg, " must be an adjacency matrix, a two-column edge list, an spdep `nb` ",
          "neighbour list or an igraph graph.")
  }
  loop <- ends$i == ends$j
  lo <- pmin(ends$i, ends$j)[!loop]
  hi <- pmax(ends$i, ends$j)[!loop]
  # A double holds the key exactly for any number of levels R can index.
  key <- (lo - 1) * length(levels) + hi
  keep <- which(!duplicated(key))
  keep <- keep[order(key[keep])]
  matrix(c(as.integer(lo[keep] - 1L), as.integer(hi[keep] - 1L)), ncol = 2L)
}

edge_list_edges <- function(g, levels, name, arg) {
  if (ncol(g) != 2L) {
    abort(arg, " must be an adjacency matrix or a two-column edge list.")
  }
  from <- as.character(if (is.data.frame(g)) g[[1L]] else g[, 1L])
  to <- as.character(if (is.data.frame(g)) g[[2L]] else g[, 2L])
  bad <- setdiff(c(from, to), levels)
  if (anyNA(c(from, to)) || length(bad)) {
    abort(arg, " names levels that `", name, "` does not have: ",
          paste(unique(bad), collapse = ", "), ".")
  }
  list(i = match(from, levels), j = match(to, levels))
}

# An adjacency matrix must be K x K with the levels as row and column names.
check_adjacency_names <- function(g, levels, name, arg) {
  k <- length(levels)
  same <- function(a) !is.null(a) && length(a) == k && !anyDuplicated(a) && setequal(a, levels)
  if (nrow(g) != k || ncol(g) != k || !same(rownames(g)) || !same(colnames(g))) {
    abort(arg, " must be a ", k, " x ", k, " matrix with the levels of `", name,
          "` as row and column names.")
  }
}

matrix_edges <- function(g, levels, name, arg) {
  check_adjacency_names(g, levels, name, arg)
  if (anyNA(g)) abort(arg, " contains missing values.")
  adj <- unname(g[levels, levels] != 0)
  if (!isSymmetric(adj)) abort(arg, " is not symmetric.")
  at <- which(adj, arr.ind = TRUE)
  list(i = at[, 1L], j = at[, 2L])
}

# A sparse matrix of the Matrix package (as spdep and igraph can give):
# its non-zero entries are the edges, and no dense copy is made.
sparse_matrix_edges <- function(g, levels, name, arg) {
  check_adjacency_names(g, levels, name, arg)
  k <- length(levels)
  entries <- methods::as(g, "TsparseMatrix")
  value <- if (methods::.hasSlot(entries, "x")) entries@x else rep(TRUE, length(entries@i))
  if (anyNA(value)) abort(arg, " contains missing values.")
  on <- value != 0
  i <- match(rownames(g), levels)[entries@i[on] + 1L]
  j <- match(colnames(g), levels)[entries@j[on] + 1L]
  # A symmetric class stores one triangle; any other must hold both.
  if (!methods::is(g, "symmetricMatrix")) {
    key <- function(a, b) (a - 1) * k + b
    if (!setequal(key(i, j), key(j, i))) abort(arg, " is not symmetric.")
  }
  list(i = i, j = j)
}

# An spdep neighbour list: element i holds the positions of region i's
# neighbours, or 0 when it has none.
nb_edges <- function(g, levels, name, arg) {
  k <- length(levels)
  ids <- as.character(attr(g, "region.id"))
  by_name <- length(ids) == length(g) && !anyDuplicated(ids) && setequal(ids, levels)
  if (!by_name && length(g) != k) {
    abort(arg, " has ", length(g), " regions but `", name, "` has ", k,
          " levels, and its `region.id` are not the levels.")
  }
  pos <- if (by_name) match(ids, levels) else seq_len(k)
  size <- lengths(g)
  to <- as.integer(unlist(g, use.names = FALSE))
  from <- rep(seq_along(g), size)
  real <- to != 0L
  if (anyNA(to) || any(to[real] < 1L | to[real] > k)) {
    abort(arg, " refers to regions outside 1..", k, ".")
  }
  from <- pos[from[real]]
  to <- pos[to[real]]
  # Symmetric: every link i -> j has its j -> i.
  key <- function(a, b) (a - 1) * k + b
  if (!setequal(key(from, to), key(to, from))) {
    abort(arg, " is not symmetric; make it so with spdep::make.sym.nb().")
  }
  list(i = from, j = to)
}

igraph_edges <- function(g, levels, name, arg) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    abort(arg, " is an igraph graph, which needs the igraph package installed.")
  }
  vertices <- igraph::vertex_attr(g, "name")
  if (is.null(vertices)) {
    abort(arg, " has no vertex names; name the vertices by the levels of `", name, "`.")
  }
  bad <- setdiff(vertices, levels)
  if (length(bad)) {
    abort(arg, " names levels that `", name, "` does not have: ",
          paste(unique(bad), collapse = ", "), ".")
  }
  ends <- igraph::as_edgelist(g, names = TRUE)
  list(i = match(ends[, 1L], levels), j = match(ends[, 2L], levels))
}

check_graphs <- function(graphs, frames) {
  if (is.null(graphs)) return(list())
  # A neighbour list or an igraph graph is itself a list, but an unnamed one.
  if (!is.list(graphs) || is.data.frame(graphs) || length(graphs) == 0L ||
      is.null(names(graphs)) || any(names(graphs) == "") || anyDuplicated(names(graphs))) {
    abort("`graphs` must be a list named by factor columns, such as `list(region = g)`.")
  }
  for (v in names(graphs)) {
    is_fac <- vapply(frames, function(f) v %in% names(f) && is.factor(f[[v]]), logical(1))
    if (!any(is_fac)) {
      abort("`graphs` names `", v, "`, which is not a factor column of `x_control` or `x_moderate`.")
    }
  }
  graphs
}

# Builds the recipe of one ensemble from the rows it is fitted on. Inputs that
# do not vary over those rows cannot be split usefully and are left out.
covariate_recipe <- function(df, rows, graphs, arg, who) {
  cont <- character(0)
  lo <- numeric(0)
  hi <- numeric(0)
  cat <- character(0)
  levels <- list()
  edges <- list()
  for (v in names(df)) {
    col <- df[[v]][rows]
    if (is.factor(col)) {
      if (length(unique(col)) < 2L) next
      lev <- levels(col)
      e <- integer(0)
      if (!is.null(graphs[[v]])) {
        e <- graph_edges(graphs[[v]], lev, v)
        if (nrow(e) == 0L) abort("`graphs$", v, "` has no edges.")
        # Two levels admit one split only, the same with or without the graph.
        if (nrow(e) == 1L && length(lev) > 2L) {
          abort("`graphs$", v, "` has a single edge; a graph needs at least two to guide splits.")
        }
        if (length(lev) == 2L) e <- integer(0)
      }
      cat <- c(cat, v)
      levels[[v]] <- lev
      edges[[v]] <- e
    } else {
      r <- range(col)
      if (r[1L] == r[2L]) next
      cont <- c(cont, v)
      lo <- c(lo, r[1L])
      hi <- c(hi, r[2L])
    }
  }
  if (length(cont) + length(cat) == 0L) abort("`", arg, "` has no column that varies over ", who, ".")
  list(cont = cont, lo = lo, hi = hi, cat = cat, levels = levels, edges = edges,
       graph = vapply(edges, NROW, integer(1)) > 0L)
}

recipe_columns <- function(recipe) c(recipe$cont, recipe$cat)

# The recipe's inputs with one column per unit: continuous inputs mapped into
# [-1, 1], factor levels as codes 0..K-1. A kind of input that is absent has
# a matrix of zero rows.
encode_covariates <- function(recipe, df, arg) {
  n <- nrow(df)
  missing <- setdiff(recipe_columns(recipe), names(df))
  if (length(missing)) {
    abort("`", arg, "` lacks the column", if (length(missing) > 1L) "s", " ",
          paste0("`", missing, "`", collapse = ", "), ".")
  }
  cont <- matrix(0, length(recipe$cont), n)
  for (j in seq_along(recipe$cont)) {
    v <- recipe$cont[j]
    col <- df[[v]]
    if (!(is.numeric(col) || is.logical(col))) abort("column `", v, "` of `", arg, "` must be numeric.")
    if (any(!is.finite(col))) abort("column `", v, "` of `", arg, "` contains missing or non-finite values.")
    cont[j, ] <- 2 * (as.numeric(col) - recipe$lo[j]) / (recipe$hi[j] - recipe$lo[j]) - 1
  }
  cat <- matrix(0L, length(recipe$cat), n)
  for (j in seq_along(recipe$cat)) {
    v <- recipe$cat[j]
    col <- df[[v]]
    if (!(is.factor(col) || is.character(col))) abort("column `", v, "` of `", arg, "` must be a factor.")
    col <- as.character(col)
    if (anyNA(col)) abort("column `", v, "` of `", arg, "` contains missing values.")
    code <- match(col, recipe$levels[[v]]) - 1L
    if (anyNA(code)) {
      abort("column `", v, "` of `", arg, "` has levels not seen in fitting: ",
            paste(unique(col[is.na(code)]), collapse = ", "), ".")
    }
    cat[j, ] <- code
  }
  list(cont = cont, cat = cat, n = n)
}

subset_units <- function(enc, idx) {
  list(cont = enc$cont[, idx, drop = FALSE], cat = enc$cat[, idx, drop = FALSE], n = length(idx))
}

# Level vectors 0..K-1 per factor input, or NULL when there is none.
level_codes <- function(recipe) {
  if (!length(recipe$cat)) return(NULL)
  unname(lapply(recipe$levels, function(l) seq_along(l) - 1L))
}

# Per factor input its graph's edges as 0-based level pairs, none without a
# graph. Fits stored by earlier versions hold edge positions in the K x K
# adjacency matrix (column-major, below the diagonal) instead.
edge_list <- function(recipe) {
  if (!length(recipe$cat)) return(NULL)
  unname(Map(function(e, lev) {
    if (is.matrix(e)) return(e)
    k <- length(lev)
    matrix(as.integer(c(e %% k, e %/% k)), ncol = 2L)
  }, recipe$edges[recipe$cat], recipe$levels[recipe$cat]))
}

# A rough residual sd of the standardised outcome, from a linear model on the
# treatment and the prognostic inputs, for the prior of sigma. Designs of at
# most `exact_columns` columns (intercept, treatment, continuous inputs and
# one dummy per factor level but the first) are fitted as they stand. Larger
# ones would cost time cubic in the number of levels, so their factors of more
# than `absorbed_levels` levels are absorbed instead: the outcome and the
# other columns are demeaned within those factors' levels (alternating
# between factors until nothing moves), which leaves the same residuals at a
# cost linear in n and the number of levels. An absorbed factor then counts
# one degree of freedom per level seen (less one for each beyond the first,
# which is exact for a single one).
#
# With observation weights (`root_w`, their square roots) the fit is the
# weighted least squares one and the sd that of unit weight; absorbed factors
# are then demeaned without the weights, which leaves a rough scale, as the
# prior needs.
residual_sd <- function(y, z, enc, recipe, exact_columns = 100L, absorbed_levels = 10L, root_w = NULL) {
  k <- vapply(recipe$levels, length, integer(1))
  columns <- 2L + nrow(enc$cont) + sum(k - 1L)
  absorbed <- if (columns > exact_columns) which(k > absorbed_levels) else integer(0)
  x <- cbind(if (!length(absorbed)) 1, z, t(enc$cont))
  for (j in setdiff(seq_along(recipe$cat), absorbed)) {
    x <- cbind(x, outer(enc$cat[j, ], seq_len(k[j] - 1L), "==") + 0)
  }
  rank <- 0L
  y_all <- y
  if (length(absorbed)) {
    groups <- lapply(absorbed, function(j) {
      g <- enc$cat[j, ] + 1L
      seen <- which(tabulate(g, k[j]) > 0L)
      match(g, seen)
    })
    m <- demean(cbind(y, x), groups)
    y <- m[, 1L]
    x <- m[, -1L, drop = FALSE]
    rank <- sum(vapply(groups, max, integer(1))) - (length(groups) - 1L)
  }
  n <- length(y)
  if (!is.null(root_w)) {
    x <- x * root_w
    y <- y * root_w
    n <- sum(root_w > 0)
  }
  fit <- stats::lm.fit(x, y)
  df <- n - fit$rank - rank
  if (df < 1L) return(stats::sd(y_all))
  sqrt(sum(fit$residuals^2) / df)
}

# The columns of m less their projection on the dummies of all the factors in
# groups (each a vector of codes 1..L, every code seen): alternating
# projections, one demeaning per factor in turn, until the largest change is
# negligible.
demean <- function(m, groups, tol = 1e-10, max_passes = 1000L) {
  counts <- lapply(groups, tabulate)
  for (pass in seq_len(max_passes)) {
    change <- 0
    for (f in seq_along(groups)) {
      g <- groups[[f]]
      means <- rowsum(m, g, reorder = TRUE) / counts[[f]]
      m <- m - means[g, , drop = FALSE]
      change <- max(change, abs(means))
    }
    if (length(groups) == 1L || change <= tol * max(1, abs(m))) break
  }
  m
}
