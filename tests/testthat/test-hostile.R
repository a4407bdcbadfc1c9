# Hostile arguments for the four registered routines and the R functions
# users call. Every case runs in a child R process, so a crash, an abort or a
# hang shows up as a failed case instead of taking the test session down. One
# child runs all cases; the cases it did not report (it died or hung on one)
# are then run one per child, so the culprit is named.

child_lib <- dirname(find.package("orvex"))
rscript <- file.path(R.home("bin"), "Rscript")

# Runs the quoted calls in `cases` (named) in one child; returns a character
# vector named by case: "error: <message>", "value: <summary>", or NA for a
# case that the child never finished.
run_in_child <- function(cases, timeout) {
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".txt")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(input, output, script)))
  saveRDS(cases, input)
  writeLines(c(
    sprintf('suppressMessages(library(orvex, lib.loc = "%s"))', child_lib),
    sprintf('cases <- readRDS("%s")', input),
    sprintf('out <- file("%s", "w")', output),
    'for (name in names(cases)) {',
    '  status <- tryCatch({',
    '    utils::capture.output(v <- eval(cases[[name]], globalenv()))',
    '    num <- unlist(if (is.list(v)) Filter(is.numeric, v) else v)',
    '    paste("value:", if (anyNA(num) || any(!is.finite(num))) "non-finite" else "finite")',
    '  }, error = function(e) paste("error:", conditionMessage(e)))',
    '  writeLines(paste0(name, "\\t", gsub("[\\r\\n\\t]+", " ", status)), out)',
    '  flush(out)',
    '}'), script)
  system2(rscript, script, stdout = FALSE, stderr = FALSE, timeout = timeout)
  status <- setNames(rep(NA_character_, length(cases)), names(cases))
  if (file.exists(output)) {
    lines <- strsplit(readLines(output), "\t", fixed = TRUE)
    for (l in lines) status[[l[1]]] <- if (length(l) > 1) l[2] else ""
  }
  status
}

run_cases <- function(cases) {
  status <- run_in_child(cases, timeout = 120)
  for (name in names(status)[is.na(status)]) {
    status[name] <- run_in_child(cases[name], timeout = 30)
  }
  status[is.na(status)] <- "crashed or hung"
  status
}

# Each case: the call and what must come of it, a regular expression matched
# against the status ("^error:" at least; a message names what is wrong).
# A few valid calls sit in each table so that a broken runner cannot pass.
expect_statuses <- function(table) {
  table <- Filter(Negate(is.null), table)
  status <- run_cases(lapply(table, `[[`, "call"))
  for (name in names(table)) {
    expect_match(status[[name]], table[[name]]$expect, info = name)
  }
}

case <- function(call, expect = "^error: ") list(call = call, expect = expect)

# A case whose point is an allocation that fails. AddressSanitizer reports a
# failed allocation and ends the process instead of throwing std::bad_alloc,
# so the sanitized test run leaves these out.
allocation_case <- function(call, expect) {
  if (nzchar(Sys.getenv("ORVEX_SANITIZED"))) return(NULL)
  case(call, expect)
}

# --- the fit routine ----------------------------------------------------------

fit_call <- function(d, ...) {
  as.call(c(list(quote(.Call), "_orvex_orvex"), unname(fit_args(d, ...)),
            PACKAGE = "orvex"))
}

test_that("the fit routine stops cleanly on hostile arguments", {
  d <- toy_data(n = 30, n_treat = 12, p_cont = 2)
  g <- toy_data(n = 30, n_treat = 12, p_cont = 1, p_cat = 1, K = 4)
  graph <- function(edges, ...) {
    fit_call(g, graph_split_mu = TRUE, graph_split_tau = TRUE,
             adj_levels_list_mu = list(edges), adj_levels_list_tau = list(edges),
             nd = 30L, burn = 0L, ...)
  }
  cat_codes <- function(codes) {
    h <- g
    h$x_cat[1:3, 1] <- codes
    fit_call(h, nd = 30L, burn = 0L)
  }
  treated_cols <- function(x) x[, d$z == 1, drop = FALSE]
  x_cont <- t(d$x_cont)
  table <- list(
    valid = case(fit_call(d), "^value: finite"),
    valid_graph = case(graph(path_edges(4)), "^value: finite"),
    Y_null = case(fit_call(d, Y_train = NULL), "Not compatible"),
    Y_character = case(fit_call(d, Y_train = letters[1:30]), "Not compatible"),
    Y_short = case(fit_call(d, Y_train = d$y[-1]), "Y_train"),
    Y_na = case(fit_call(d, Y_train = replace(d$y, 3, NA)), "Y_train must be finite"),
    Y_nan = case(fit_call(d, Y_train = replace(d$y, 3, NaN)), "Y_train must be finite"),
    Y_inf = case(fit_call(d, Y_train = replace(d$y, 3, Inf)), "Y_train must be finite"),
    Z_null = case(fit_call(d, Z_train = NULL), "Not compatible"),
    Z_short = case(fit_call(d, Z_train = d$z[-1]), "Z_train"),
    Z_treated_na = case(fit_call(d, Z_train = replace(d$z, 30, NA)), "wrong type of tree"),
    X_vector = case(fit_call(d, X_cont_mu = as.numeric(x_cont)), "Not a matrix"),
    X_list = case(fit_call(d, X_cont_mu = list(1, 2)), "^error: "),
    X_empty = case(fit_call(d, X_cont_mu = matrix(0, 0, 0)), "no training data"),
    X_wrong_cols = case(fit_call(d, X_cont_mu = x_cont[, -1]), "Y_train"),
    X_nan = case(fit_call(d, X_cont_mu = replace(x_cont, 1, NaN)), "left or right"),
    X_tau_too_wide = case(fit_call(d, X_cont_tau = cbind(x_cont, x_cont)), "n_treat"),
    X_cat_mismatch = case(fit_call(d, X_cat_mu = matrix(0L, 1, 29)), "same number of rows"),
    unif_cuts_short = case(fit_call(d, unif_cuts_mu = TRUE), "unif_cuts"),
    unif_cuts_empty = case(fit_call(d, unif_cuts_mu = logical(0)), "unif_cuts"),
    cutpoints_too_few = case(fit_call(d, unif_cuts_mu = c(FALSE, TRUE),
                                      cutpoints_list_mu = list(0.5, NULL)), "Not enough cutpoints"),
    cutpoints_short_list = case(fit_call(d, cutpoints_list_mu = list(c(0, 1))), "cutpoints_list"),
    levels_missing = case(fit_call(g, cat_levels_list_mu = NULL), "categorical levels"),
    levels_wrong_length = case(fit_call(g, cat_levels_list_mu = list(0:3, 0:3)), "cat_levels_list"),
    levels_not_list = case(fit_call(g, cat_levels_list_mu = "a"), "^error: "),
    level_code_too_big = case(cat_codes(c(7L, 9L, 4L)), "X_cat_mu holds level 7"),
    level_code_negative = case(cat_codes(c(-1L, -5L, -2L)), "X_cat_mu holds level -1"),
    level_code_na = case(cat_codes(c(NA, NA, NA)), "X_cat_mu holds NA"),
    level_list_beyond_K = case(graph(path_edges(4), cat_levels_list_mu = list(c(0:2, 9L))), "cat_levels_list_mu"),
    level_list_negative = case(graph(path_edges(4), cat_levels_list_mu = list(c(-3L, 0:2))), "cat_levels_list_mu"),
    graph_split_short = case(fit_call(g, graph_split_mu = logical(0)), "graph_split"),
    edge_one = case(graph(5L), "At least 2 edges"),
    edge_negative = case(graph(c(1L, 6L, -11L)), "adj_levels_list_mu.*-11"),
    edge_na = case(graph(c(1L, 6L, NA)), "adj_levels_list_mu"),
    edge_beyond_graph = case(graph(c(1L, 6L, 16L)), "adj_levels_list_mu.*16"),
    edge_huge = case(graph(c(1L, 6L, .Machine$integer.max)), "adj_levels_list_mu"),
    edge_negative_tau = case(fit_call(g, graph_split_tau = TRUE,
                                      adj_levels_list_tau = list(c(1L, -6L))), "adj_levels_list_tau"),
    level_list_beyond_K_subsets = case(fit_call(g, cat_levels_list_tau = list(c(0:2, 5L))),
                                       "cat_levels_list_tau"),
    edge_character = case(graph(c("a", "b")), "^error: "),
    mu0_short = case(fit_call(d, mu0 = 0), "mu0"),
    tau_empty = case(fit_call(d, tau = numeric(0)), "tau"),
    M_negative = case(fit_call(d, M_mu = -1L), "M_mu"),
    M_huge = allocation_case(fit_call(d, M_mu = 1e9), "not enough memory for M_mu = 1000000000"),
    M_tau_huge = allocation_case(fit_call(d, M_tau = .Machine$integer.max), "M_tau = 2147483647 trees"),
    M_na = case(fit_call(d, M_mu = NA_integer_), "^error: "),
    M_vector = case(fit_call(d, M_mu = 1:2), "Expecting a single value"),
    nd_zero = case(fit_call(d, nd = 0L), "nd"),
    nd_na = case(fit_call(d, nd = NA_integer_), "^error: "),
    burn_negative = case(fit_call(d, burn = -3L), "burn"),
    thin_zero = case(fit_call(d, thin = 0L), "thin"),
    iterations_overflow = case(fit_call(d, nd = .Machine$integer.max, thin = 2L), "iterations"),
    print_every_zero = case(fit_call(d, verbose = TRUE, print_every = 0L), "print_every"),
    print_every_na = case(fit_call(d, verbose = TRUE, print_every = NA_integer_), "print_every"),
    scalar_null = case(fit_call(d, lambda = NULL), "Expecting a single value"),
    cut_type_huge = case(graph(path_edges(4), graph_cut_type_mu = 99L), "^error: ")
  )
  expect_statuses(table)
})

# --- the three routines that read stored trees ---------------------------------

# A chain of rules down the left edge of a tree, `depth` rules deep: ids 1, 2,
# 4, ..., 2^(depth - 1), whose leaves are the right children and the last
# left child.
deep_tree <- function(depth) {
  ids <- 2^(seq_len(depth) - 1)
  paste0(c(sprintf("%.0f r 1 0 0.5 0\n", ids),
           sprintf("%.0f m 1 \n", c(2 * ids + 1, 2 * ids[depth]))), collapse = "")
}

reader_call <- function(routine, draws = stored_draws, X_cont = stored_x_cont,
                        X_cat = stored_x_cat, levels = stored_levels,
                        probs = 0.5, weights = rep(1, 4), y_sd = 1,
                        print_every = 1L) {
  args <- switch(routine,
    predict = list("_orvex_predict_kestrum", draws, X_cont, X_cat, FALSE, 0,
                   y_sd, levels, FALSE, print_every),
    satt = list("_orvex_compute_SATT", draws, X_cont, X_cat, TRUE, 0, y_sd,
                probs, levels, FALSE, print_every),
    weighted = list("_orvex_compute_weighted_SATT", draws, X_cont, X_cat,
                    weights, TRUE, 0, y_sd, probs, levels, FALSE, print_every))
  as.call(c(list(quote(.Call)), args, PACKAGE = "orvex"))
}

test_that("the reading routines stop cleanly on hostile arguments and tree strings", {
  tree <- function(s) list(s)
  one_leaf <- "1 m 0.5 \n"
  inputs <- list(
    valid = list(),
    valid_deep = list(draws = tree(deep_tree(30))),
    draws_null = list(draws = NULL),
    draws_empty = list(draws = list()),
    draws_numbers = list(draws = list(1:3)),
    draws_na = list(draws = tree(NA_character_)),
    draws_ragged = list(draws = list(one_leaf, c(one_leaf, one_leaf))),
    tree_empty = list(draws = tree("")),
    tree_garbage = list(draws = tree("\x01\x02 zz \n%%%\n")),
    tree_truncated = list(draws = tree("1 r 1 0 0.5")),
    tree_truncated_cat = list(draws = tree("1 r 0 1 0 3 a")),
    tree_truncated_leaf = list(draws = tree("1 r 1 0 0.5 0\n2 m 1 \n3 m")),
    tree_bad_code = list(draws = tree("1 r 0 1 0 3 zz 4 \n2 m 1 \n3 m 2 \n")),
    tree_both_flags = list(draws = tree("1 r 1 1 0.5 0\n2 m 1 \n3 m 2 \n")),
    tree_orphan_rule = list(draws = tree("1 m 1 \n4 r 1 0 0.5 0\n")),
    tree_missing_leaf = list(draws = tree("1 r 1 0 0.5 0\n2 m 1 \n")),
    tree_negative_id = list(draws = tree("-1 r 1 0 0.5 0\n-2 m 1 \n-3 m 2 \n")),
    tree_huge_id = list(draws = tree("1 m 1 \n2147483647 r 1 0 0.5 0\n")),
    tree_id_overflow = list(draws = tree("99999999999 m 1 \n")),
    tree_too_deep = list(draws = tree(deep_tree(31))),
    tree_far_too_deep = list(draws = tree(deep_tree(40))),
    tree_v_aa_beyond = list(draws = tree("1 r 1 0 0.5 7\n2 m 1 \n3 m 2 \n")),
    tree_v_aa_negative = list(draws = tree("1 r 1 0 0.5 -1\n2 m 1 \n3 m 2 \n")),
    tree_v_cat_negative = list(draws = tree("1 r 0 1 -1 3 a 4 \n2 m 1 \n3 m 2 \n")),
    tree_v_cat_beyond = list(draws = tree("1 r 0 1 5 3 a 4 \n2 m 1 \n3 m 2 \n")),
    tree_K_mismatch = list(draws = tree("1 r 0 1 0 9 aa 4 \n2 m 1 \n3 m 2 \n")),
    tree_K_negative = list(draws = tree("1 r 0 1 0 -3 a 4 \n2 m 1 \n3 m 2 \n"),
                           levels = list(integer(0))),
    tree_rc_beyond = list(draws = tree("1 r 0 0 0.25 0 1 9 -1 \n2 m 1 \n3 m 2 \n")),
    tree_cont_without_inputs = list(draws = tree(aa_tree(1, 2)),
                                    X_cont = matrix(0, 1, 1)),
    X_vector = list(X_cont = as.numeric(stored_x_cont)),
    X_none = list(X_cont = matrix(0, 1, 1), X_cat = matrix(0L, 1, 1)),
    X_cat_mismatch = list(X_cat = matrix(0L, 1, 3)),
    levels_missing = list(draws = tree(cat_tree(1, 2)), levels = NULL),
    levels_wrong_length = list(levels = list(0:2, 0:2)),
    level_code_beyond = list(draws = tree(cat_tree(1, 2)), X_cat = rbind(c(9L, 0L, 1L, 1L))),
    print_every_zero = list(print_every = 0L),
    print_every_na = list(print_every = NA_integer_)
  )
  # What must come of each input set; level codes that no rule sends anywhere
  # and trees naming inputs that the data lack give NaN (the routing failure is
  # reported on the console), so the fit carries it visibly.
  expected <- c(valid = "^value: finite", valid_deep = "^value: finite",
                tree_cont_without_inputs = "^(value: non-finite|error: )",
                level_code_beyond = "^(value: non-finite|error: )",
                tree_truncated_leaf = "^error: .*node 3 has no readable value")
  table <- list()
  for (routine in reading_routines) {
    for (name in names(inputs)) {
      expect <- if (name %in% names(expected)) expected[[name]] else "^error: "
      table[[paste(routine, name)]] <- case(do.call(reader_call, c(routine, inputs[[name]])), expect)
    }
  }
  # Probabilities outside [0, 1] give infinite quantiles by design.
  table[["satt probs_beyond"]] <- case(reader_call("satt", probs = 1.5), "^value: non-finite")
  table[["weighted probs_negative"]] <- case(reader_call("weighted", probs = c(0.5, -0.1)),
                                             "^value: non-finite")
  table[["satt probs_na"]] <- case(reader_call("satt", probs = NA_real_))
  table[["weighted too_few"]] <- case(reader_call("weighted", weights = 1), "^error: ")
  table[["weighted zero_sum"]] <- case(reader_call("weighted", weights = rep(0, 4)), "weights")
  table[["weighted nan"]] <- case(reader_call("weighted", weights = c(1, NaN, 1, 1)), "NaN")
  table[["weighted character"]] <- case(reader_call("weighted", weights = letters[1:4]))
  expect_statuses(table)
})

# --- the functions users call ----------------------------------------------------

test_that("orvex(), predict() and summary() stop cleanly on hostile arguments", {
  set.seed(3)
  n <- 40
  x <- data.frame(a = runif(n), b = factor(sample(c("p", "q", "r"), n, TRUE)))
  z <- rep(0:1, length.out = n)
  y <- x$a + z + rnorm(n, sd = 0.2)
  fit <- orvex(y, z, x, n_trees_mu = 5, n_trees_tau = 3, n_draws = 5, n_burn = 5,
               chains = 1, pihat = FALSE, seed = 1)
  fit_with <- function(...) {
    args <- list(y = y, z = z, x_control = x, n_trees_mu = 5, n_trees_tau = 3,
                 n_draws = 5, n_burn = 5, chains = 1, pihat = FALSE, seed = 1)
    over <- list(...)
    for (a in names(over)) args[a] <- list(over[[a]])
    as.call(c(quote(orvex::orvex), args))
  }
  on_fit <- function(f, ...) as.call(c(f, list(fit), list(...)))
  bad_x <- x
  bad_x$b <- factor(c("s", rep("p", n - 1)))
  table <- list(
    fit_valid = case(fit_with(), "^value: "),
    y_null = case(fit_with(y = NULL), "`y`"),
    y_character = case(fit_with(y = as.character(y)), "`y`"),
    y_na = case(fit_with(y = replace(y, 2, NA)), "`y`"),
    y_inf = case(fit_with(y = replace(y, 2, Inf)), "`y`"),
    y_empty = case(fit_with(y = numeric(0)), "`y`"),
    z_short = case(fit_with(z = z[-1]), "`z`"),
    z_nan = case(fit_with(z = replace(z, 1, NaN)), "`z`"),
    z_two = case(fit_with(z = replace(z, 1, 2)), "`z`"),
    x_numeric_vector = case(fit_with(x_control = x$a), "^value: finite"),
    x_function = case(fit_with(x_control = sum), "x_control"),
    x_short = case(fit_with(x_control = x[-1, ]), "x_control"),
    x_na = case(fit_with(x_control = replace(x, cbind(1, 1), NA)), "x_control"),
    x_character = case(fit_with(x_control = data.frame(a = letters[1:n %% 26 + 1])), "x_control"),
    trees_negative = case(fit_with(n_trees_mu = -1), "n_trees_mu"),
    trees_nan = case(fit_with(n_trees_tau = NaN), "n_trees_tau"),
    trees_huge = allocation_case(fit_with(n_trees_mu = 1e9), "not enough memory for n_trees_mu = 1000000000"),
    draws_overflow = case(fit_with(n_draws = 2^31), "n_draws"),
    iterations_overflow = case(fit_with(n_draws = 2^30, thin = 4), "n_burn"),
    thin_inf = case(fit_with(thin = Inf), "thin"),
    cut_type_bad = case(fit_with(cut_type = 7), "cut_type"),
    graph_bad_level = case(fit_with(graphs = list(b = rbind(c("p", "zz")))), "^error: "),
    graph_not_factor = case(fit_with(graphs = list(a = rbind(c("p", "q")))), "^error: "),
    pihat_beyond = case(fit_with(pihat = rep(2, n)), "pihat"),
    weights_negative = case(fit_with(weights = rep(-1, n)), "weights"),
    prior_list = case(fit_with(prior = list()), "prior"),
    groups_list = case(fit_with(groups = as.list(x$b)), "groups"),
    groups_matrix = case(fit_with(groups = cbind(x$b, x$b)), "groups"),
    groups_one = case(fit_with(groups = rep("p", n)), "groups"),
    groups_column = case(fit_with(groups = "b"), "^value: finite"),
    groups_missing_column = case(fit_with(groups = "zz"), "groups"),
    groups_effect = case(fit_with(groups = "b", group_effect = NA), "group_effect"),
    groups_scale = case(fit_with(groups = "b", prior = quote(orvex::orvex_prior(group_scale = c(Inf, 1)))),
                        "group_scale"),
    predict_valid = case(on_fit(quote(predict), newdata = x), "^value: finite"),
    predict_type = case(on_fit(quote(predict), type = "zzz"), "^error: "),
    predict_list = case(on_fit(quote(predict), newdata = list(1, 2)), "newdata"),
    predict_empty = case(on_fit(quote(predict), newdata = x[0, ]), "newdata"),
    predict_missing_column = case(on_fit(quote(predict), newdata = x["a"]), "^error: "),
    predict_unseen_level = case(on_fit(quote(predict), newdata = bad_x), "^error: "),
    predict_na = case(on_fit(quote(predict), newdata = replace(x, cbind(1, 1), NA)), "^error: "),
    predict_level = case(on_fit(quote(predict), summary = TRUE, level = NA), "level"),
    predict_y_without_z = case(on_fit(quote(predict), newdata = x, type = "y"), "`z`"),
    predict_chunk = case(on_fit(quote(predict), chunk_size = -1), "chunk_size"),
    predict_not_fit = case(quote(orvex:::predict.orvex(list())), "^error: "),
    summary_valid = case(on_fit(quote(summary)), "^value: "),
    summary_level = case(on_fit(quote(summary), level = 2), "level"),
    summary_level_nan = case(on_fit(quote(summary), level = NaN), "level"),
    summary_not_fit = case(quote(orvex:::summary.orvex(list(n_draws = 3))), "^error: ")
  )
  expect_statuses(table)
})
