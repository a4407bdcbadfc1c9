# Prediction of one stored ensemble for every draw, through .Call, on the
# hand-written trees of helper-stored-trees.R.

test_that("predictions are the leaf values the inputs reach, on the outcome's scale", {
  cont_only <- lapply(leaf_values, function(v) c(aa_tree(v[1], v[2]), rc_tree(v[5], v[6])))
  cont_only_sums <- do.call(rbind, lapply(leaf_values, function(v) {
    ifelse(goes_left$aa, v[1], v[2]) + ifelse(goes_left$rc, v[5], v[6])
  }))
  cat_only <- lapply(leaf_values, function(v) cat_tree(v[3], v[4]))
  cat_only_sums <- do.call(rbind, lapply(leaf_values, function(v) {
    ifelse(goes_left$cat, v[3], v[4])
  }))
  defaults <- list(draws = stored_draws, X_cont = stored_x_cont,
                   levels = stored_levels, sizes = sizes_line(3, 3))
  cases <- list(
    list(name = "mu trees are shifted and scaled", is_tau = FALSE,
         y_mean = 10, y_sd = 2, expected = 10 + 2 * stored_sums),
    list(name = "tau trees are only scaled", is_tau = TRUE,
         y_mean = 10, y_sd = 2, expected = 2 * stored_sums),
    list(name = "no level list, trees without categorical rules",
         levels = NULL, draws = cont_only, is_tau = FALSE, y_mean = -1,
         y_sd = 0.5, expected = -1 + 0.5 * cont_only_sums,
         sizes = sizes_line(3, 2)),
    list(name = "categorical inputs only", X_cont = matrix(0), draws = cat_only,
         is_tau = TRUE, y_mean = 3, y_sd = 4, expected = 4 * cat_only_sums,
         sizes = sizes_line(3, 1, p_cont = 0))
  )
  for (case in cases) {
    case <- c(case, defaults[setdiff(names(defaults), names(case))])
    out <- read_stored("predict", draws = case$draws, X_cont = case$X_cont,
                       levels = case$levels, is_tau = case$is_tau,
                       y_mean = case$y_mean, y_sd = case$y_sd)
    expect_null(out$error, label = case$name)
    # one row per draw, one column per observation
    expect_identical(dim(out$value), c(3L, 4L), label = case$name)
    expect_equal(out$value, case$expected, label = case$name)
    expect_identical(out$console, c(case$sizes, progress_lines(0:2, 3)),
                     label = case$name)
  }
})

test_that("all three routines print progress every print_every draws, whatever verbose says", {
  draws <- c(stored_draws, stored_draws[1])
  cases <- list(
    list(print_every = 1L, due = 0:3),
    list(print_every = 2L, due = c(0, 2)),
    list(print_every = 3L, due = c(0, 3)),
    list(print_every = 5L, due = 0),
    list(print_every = 2L, due = c(0, 2), verbose = FALSE)
  )
  for (case in cases) {
    for (routine in reading_routines) {
      out <- read_stored(routine, draws = draws, print_every = case$print_every,
                         verbose = !isFALSE(case$verbose))
      label <- paste(routine, "print_every", case$print_every, "verbose", !isFALSE(case$verbose))
      expect_null(out$error, label = label)
      expect_identical(out$console, c(sizes_line(4, 3), progress_lines(case$due, 4)),
                       label = label)
    }
  }
})

test_that("all three routines stop with the same console text on bad arguments and stored trees", {
  wrong_size <- c(stored_draws, list(c(stored_draws[[1]], aa_tree(1, 2))))
  mismatch <- c("v_cat = 0", "Read in K = 3 total categorical levels",
                "Corresponding entry of di.K has length 4")
  cases <- list(
    list(name = "empty draw list", draws = list(),
         error = "tree_draws is empty: it must hold at least one draw of tree strings"),
    list(name = "print_every 0", print_every = 0L,
         error = "print_every must be at least 1, got 0"),
    list(name = "negative print_every", print_every = -2L,
         error = "print_every must be at least 1, got -2"),
    list(name = "no inputs", X_cont = matrix(0), X_cat = matrix(0L),
         error = "no training data provided!"),
    list(name = "level list of the wrong length", levels = list(0:2, 0:1),
         console = "p_cat = 1cat_levels_list.size() = 2",
         error = "cat_levels_list must have size equal to p_cat!"),
    list(name = "draw with one string too many", draws = wrong_size, print_every = 2L,
         console = c(sizes_line(4, 3), progress_lines(c(0, 2), 4),
                     "iter = 3 # tree strings = 4"),
         error = "Unexpected number of tree strings!"),
    list(name = "stored level count differs", levels = list(0:3),
         console = c(sizes_line(3, 3), progress_lines(0, 3), mismatch),
         error = "mismatch in number of levels recorded in cat_levels & in saved tree!"),
    # a categorical rule fails the checked lookup of its level count
    list(name = "categorical rule without level list", levels = NULL,
         console = c(sizes_line(3, 3), progress_lines(0, 3)), error = "range", regex = TRUE)
  )
  defaults <- list(draws = stored_draws, X_cont = stored_x_cont, X_cat = stored_x_cat,
                   levels = stored_levels, print_every = 1L, console = character(0))
  for (case in cases) {
    case <- c(case, defaults[setdiff(names(defaults), names(case))])
    for (routine in reading_routines) {
      out <- read_stored(routine, draws = case$draws, X_cont = case$X_cont,
                         X_cat = case$X_cat, levels = case$levels,
                         print_every = case$print_every)
      label <- paste(case$name, routine)
      expect_null(out$value, label = label)
      expect_match(out$error, case$error, fixed = !isTRUE(case$regex), label = label)
      expect_identical(out$console, case$console, label = label)
    }
  }
})

test_that("every draw holding no trees predicts y_mean for mu trees and 0 for tau trees", {
  draws <- list(character(0), character(0))
  mu <- read_stored("predict", draws = draws, y_mean = 7, y_sd = 3)
  tau <- read_stored("predict", draws = draws, is_tau = TRUE, y_mean = 7, y_sd = 3)
  expect_identical(mu$value, matrix(7, 2, 4))
  expect_identical(tau$value, matrix(0, 2, 4))
  expect_identical(mu$console, c(sizes_line(2, 0), progress_lines(0:1, 2)))
})

test_that("an observation a tree cannot route gets NaN in that draw, and the call goes on", {
  x_cont <- stored_x_cont
  x_cont[1, 2] <- NaN  # observation 1: only the random combination reads input 0
  x_cat <- stored_x_cat
  x_cat[1, 4] <- 5L  # observation 3: a level in neither set of the categorical rule
  out <- read_stored("predict", X_cont = x_cont, X_cat = x_cat, y_mean = 1, y_sd = 2)
  expected <- 1 + 2 * stored_sums
  expected[, c(2, 4)] <- NaN
  expect_null(out$error)
  expect_identical(out$value, expected)
  per_draw <- function(d) {
    c(progress_lines(d, 3),
      "[get_bn]: unable to resolve a rc decision rule",
      "[get_bn]: could not find value of categorical predictor in either left or right cutset!")
  }
  expect_identical(out$console, c(sizes_line(3, 3), per_draw(0), per_draw(1), per_draw(2)))
})

test_that("stored rules on inputs the data lack stop the call instead of reading past them", {
  bad_cont <- "tree string names continuous input 2 but only 2 continuous inputs were given"
  cases <- list(
    list(name = "axis-aligned beyond", tree = "1 r 1 0 0.5 2\n2 m 1 \n3 m 2 \n",
         error = bad_cont),
    list(name = "axis-aligned negative", tree = "1 r 1 0 0.5 -1\n2 m 1 \n3 m 2 \n",
         error = "tree string names continuous input -1 but only 2 continuous inputs were given"),
    list(name = "random combination", tree = "1 r 0 0 0.5 0 1 2 1 \n2 m 1 \n3 m 2 \n",
         error = bad_cont),
    list(name = "in a child node", tree = "1 r 1 0 0.5 0\n2 m 1 \n3 r 1 0 0.5 5\n6 m 1 \n7 m 2 \n",
         error = "tree string names continuous input 5 but only 2 continuous inputs were given"),
    # the level count lookup sees a categorical input the data lack first
    list(name = "categorical beyond", tree = "1 r 0 1 1 3 a 4 \n2 m 1 \n3 m 2 \n",
         error = "range", regex = TRUE)
  )
  for (case in cases) {
    for (routine in reading_routines) {
      # the stale tree sits in the second draw: the first is read normally
      draws <- list(c(aa_tree(1, 2)), case$tree)
      out <- read_stored(routine, draws = draws)
      label <- paste(case$name, routine)
      expect_null(out$value, label = label)
      expect_match(out$error, case$error, fixed = !isTRUE(case$regex), label = label)
      expect_identical(out$console, c(sizes_line(2, 1), progress_lines(0:1, 2)), label = label)
    }
  }
})

test_that("rules on a kind of input that is absent leave a NaN, as routing reports it", {
  out <- read_stored("predict", draws = list(aa_tree(1, 2)), X_cont = matrix(0))
  expect_identical(out$value, matrix(NaN, 1, 4))
  expect_identical(out$console, c(
    sizes_line(1, 1, p_cont = 0), progress_lines(0, 1),
    rep("[get_bn]: encountered continuous decision rule but no continuous predictors were supplied!", 4)))
})

test_that("a result beyond the matrix library's size limit stops before any draw is read", {
  out <- read_stored("predict", draws = rep(list(character(0)), 65536),
                     X_cont = matrix(0, 1, 65537), X_cat = matrix(0L), levels = NULL)
  expect_identical(out$error, "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  expect_identical(out$console, sizes_line(65536, 0, n = 65537, p_cont = 1, p_cat = 0))
})

# R-side routing of tree strings as the fit writes them (axis-aligned and
# categorical rules): the leaf value one observation reaches.
route_tree_string <- function(string, x_cont, x_cat) {
  fields <- strsplit(strsplit(string, "\n", fixed = TRUE)[[1]], " ", fixed = TRUE)
  nodes <- stats::setNames(fields, vapply(fields, `[`, "", 1))
  id <- 1L
  repeat {
    f <- nodes[[as.character(id)]]
    if (f[2] == "m") return(as.numeric(f[3]))
    left <- if (f[3] == "1") {
      x_cont[as.integer(f[6]) + 1] < as.numeric(f[5])
    } else {
      level <- x_cat[as.integer(f[5]) + 1]
      digit <- strtoi(substr(f[7], level %/% 4 + 1, level %/% 4 + 1), 16L)
      bitwAnd(digit, c(8L, 4L, 2L, 1L)[level %% 4 + 1]) > 0
    }
    id <- 2L * id + !left
  }
}

test_that("a fit's stored trees predict what their leaves give its own training inputs", {
  d <- toy_data(n = 30, n_treat = 12, p_cont = 2, p_cat = 1, K = 3)
  args <- fit_args(d, M_mu = 3L, M_tau = 2L, nd = 4L, burn = 20L)
  set.seed(5)
  fit <- run_fit(args)
  strings <- unlist(c(fit$mu, fit$tau))
  expect_true(any(grepl(" r 1 0 ", strings)))  # some axis-aligned rule
  expect_true(any(grepl(" r 0 1 ", strings)))  # some categorical rule
  levels <- list(0:2)
  for (side in c("mu", "tau")) {
    X_cont <- args[[paste0("X_cont_", side)]]
    X_cat <- args[[paste0("X_cat_", side)]]
    out <- read_stored("predict", draws = fit[[side]], X_cont = X_cont, X_cat = X_cat,
                       is_tau = side == "tau", levels = levels, print_every = 10L)
    expected <- t(vapply(fit[[side]], function(draw) {
      vapply(seq_len(ncol(X_cont)), function(i) {
        sum(vapply(draw, route_tree_string, 0, X_cont[, i], X_cat[, i]))
      }, 0)
    }, numeric(ncol(X_cont))))
    expect_null(out$error, label = side)
    expect_equal(out$value, expected, label = side)
  }
})
