# The causal forest fit routine, called through .Call with the helpers of
# helper-fit.R.

result_names <- c("sigma", "mu", "tau", "varcount_mu", "varcount_tau")

input_counts <- function(args, side) {
  cont <- args[[paste0("X_cont_", side)]]
  cat <- args[[paste0("X_cat_", side)]]
  p_cont <- if (length(cont) > 1) nrow(cont) else 0L
  p_cat <- if (length(cat) > 1) nrow(cat) else 0L
  c(cont = p_cont, all = p_cont + p_cat)
}

hex_levels <- function(code) {
  digits <- strtoi(strsplit(code, "")[[1]], 16L)
  unlist(lapply(seq_along(digits), function(i) {
    (4L * (i - 1L) + 0:3)[bitwAnd(digits[i], c(8L, 4L, 2L, 1L)) > 0]
  }))
}

# Level sets (left, right) of every categorical rule line.
categorical_rules <- function(strings) {
  lines <- unlist(strsplit(strings, "\n", fixed = TRUE))
  f <- strsplit(lines, " ", fixed = TRUE)
  f <- Filter(function(x) x[2] == "r" && x[4] == "1", f)
  lapply(f, function(x) list(K = as.integer(x[6]), left = hex_levels(x[7]),
                             right = hex_levels(x[8])))
}

# Input layouts of the table below: each builds the arguments and may add
# checks of its own on the result.
input_cases <- list(
  continuous = list(args = function(...) fit_args(toy_data(p_cont = 2), ...)),
  categorical = list(args = function(...) {
    fit_args(toy_data(p_cont = 0, p_cat = 2, K = 5), ...)
  }),
  both = list(args = function(...) {
    fit_args(toy_data(p_cont = 2, p_cat = 1, K = 4), ...)
  }),
  listed_cutpoints = list(
    args = function(...) {
      fit_args(toy_data(p_cont = 2), unif_cuts_mu = c(FALSE, TRUE),
               unif_cuts_tau = c(TRUE, FALSE),
               cutpoints_list_mu = list(c(0.5, -0.5, 0, 0.5), 7),
               cutpoints_list_tau = list(1, c(-0.25, 0.25)), ...)
    },
    check = function(fits) {
      mu <- unlist(lapply(fits, `[[`, "mu"))
      tau <- unlist(lapply(fits, `[[`, "tau"))
      listed <- list(cuts_of_input(mu, 0), cuts_of_input(tau, 1))
      uniform <- c(cuts_of_input(mu, 1), cuts_of_input(tau, 0))
      expect_true(all(lengths(listed) > 0) && length(uniform) > 0)
      expect_true(all(listed[[1]] %in% c(-0.5, 0, 0.5)))
      expect_true(all(listed[[2]] %in% c(-0.25, 0.25)))
      expect_true(all(abs(uniform) < 1))
    }
  )
)
# Graph splits along a path over 6 levels, with each way of cutting the
# spanning tree: both sides of a rule are then runs of neighbouring levels.
for (cut_type in 0:3) {
  input_cases[[paste0("graph_cut_", cut_type)]] <- local({
    ct <- cut_type
    list(
      args = function(...) {
        fit_args(toy_data(p_cont = 1, p_cat = 2, K = 6),
                 graph_split_mu = c(TRUE, TRUE), graph_split_tau = c(TRUE, TRUE),
                 adj_levels_list_mu = list(path_edges(6), path_edges(6)),
                 adj_levels_list_tau = list(path_edges(6), path_edges(6)),
                 graph_cut_type_mu = ct, graph_cut_type_tau = ct, ...)
      },
      check = function(fits) {
        rules <- categorical_rules(unlist(lapply(fits, `[`, c("mu", "tau"))))
        contiguous <- function(levels) length(levels) > 0 && all(diff(levels) == 1)
        expect_true(length(rules) > 0)
        expect_true(all(vapply(rules, function(r) r$K, integer(1)) == 6L))
        expect_true(all(vapply(rules, function(r) {
          contiguous(r$left) && contiguous(r$right)
        }, logical(1))))
      }
    )
  })
}

draw_settings <- expand.grid(nd = c(1L, 4L, 3L), sparse = c(FALSE, TRUE))
draw_settings$burn <- c(0L, 3L, 2L)
draw_settings$thin <- c(1L, 1L, 3L)

# Runs one fit and checks names, types and shapes of its result, and that the
# kept tree strings match the rule counts of the iteration they were kept at;
# returns the result for the checks of its input layout.
check_shapes <- function(case, nd, burn, thin, sparse, seed) {
  info <- sprintf("nd %d, burn %d, thin %d, sparse %s", nd, burn, thin, sparse)
  args <- case$args(nd = nd, burn = burn, thin = thin, sparse = sparse)
  set.seed(seed)
  res <- run_fit(args)
  total <- burn + (nd - 1L) * thin + 1L

  expect_identical(names(res), result_names, info = info)
  expect_identical(typeof(res$sigma), "double", info = info)
  expect_identical(length(res$sigma), total, info = info)
  expect_true(all(is.finite(res$sigma) & res$sigma > 0), info = info)
  for (side in c("mu", "tau")) {
    p <- input_counts(args, side)
    M <- args[[paste0("M_", side)]]
    kept <- res[[side]]
    counts <- res[[paste0("varcount_", side)]]
    expect_identical(typeof(kept), "list", info = info)
    expect_identical(length(kept), nd, info = info)
    expect_identical(typeof(counts), "double", info = info)
    expect_identical(dim(counts), c(total, unname(p[["all"]])), info = info)
    expect_true(all(counts >= 0 & counts == round(counts)), info = info)
    for (k in seq_len(nd)) {
      strings <- kept[[k]]
      expect_identical(typeof(strings), "character", info = info)
      expect_identical(length(strings), M, info = info)
      expect_true(all(startsWith(strings, "1 ") & endsWith(strings, "\n")),
                  info = info)
      # Draw k holds the trees after iteration burn + (k - 1) * thin, so its
      # rules are the counts recorded for that iteration.
      row <- burn + (k - 1L) * thin + 1L
      expect_equal(rules_per_input(strings, p[["cont"]], p[["all"]]),
                   counts[row, ], info = paste(info, side, "draw", k))
    }
  }
  res
}

for (inputs in names(input_cases)) {
  test_that(paste("result names, types and shapes:", inputs), {
    case <- input_cases[[inputs]]
    fits <- lapply(seq_len(nrow(draw_settings)), function(i) {
      s <- draw_settings[i, ]
      check_shapes(case, s$nd, s$burn, s$thin, s$sparse, seed = 100 + i)
    })
    if (!is.null(case$check)) case$check(fits)
  })
}

progress <- function(iters, total, phase) {
  sprintf("  MCMC Iteration: %d of %d; %s", iters, total, phase)
}
summary_cont <- c(
  "n_train = 40 n_treat = 15 n_control = 25 p_cont_mu = 2  p_cat_mu = 0",
  " p_cont_tau = 2  p_cat_tau = 0"
)

test_that("console output: size summary and progress schedule", {
  mixed <- toy_data(p_cont = 2, p_cat = 1, K = 4)
  mixed_args <- function(...) {
    fit_args(mixed, X_cont_tau = matrix(0, 1, 1), ...)
  }
  cases <- list(
    list(args = fit_args(toy_data(), burn = 25L, nd = 30L, print_every = 10L,
                         verbose = TRUE),
         lines = c(summary_cont, progress(c(0, 10, 20), 55, "Burn-in"),
                   progress(c(25, 30, 40, 50), 55, "Sampling"))),
    list(args = fit_args(toy_data(), burn = 0L, nd = 3L, thin = 2L,
                         print_every = 10L, verbose = TRUE),
         lines = c(summary_cont, progress(0, 5, "Sampling"))),
    # The first sampling iteration on the print interval is printed once.
    list(args = fit_args(toy_data(), burn = 20L, nd = 2L, thin = 5L,
                         print_every = 10L, verbose = TRUE),
         lines = c(summary_cont, progress(c(0, 10), 26, "Burn-in"),
                   progress(20, 26, "Sampling"))),
    list(args = fit_args(toy_data(), burn = 3L, nd = 2L, print_every = 1L,
                         verbose = TRUE),
         lines = c(summary_cont, progress(0:2, 5, "Burn-in"),
                   progress(3:4, 5, "Sampling"))),
    list(args = mixed_args(burn = 0L, nd = 1L, print_every = 1L, verbose = TRUE),
         lines = c("n_train = 40 n_treat = 15 n_control = 25 p_cont_mu = 2  p_cat_mu = 1",
                   " p_cont_tau = 0  p_cat_tau = 1",
                   progress(0, 1, "Sampling"))),
    # Quiet fits print nothing and never look at the print interval.
    list(args = fit_args(toy_data(), verbose = FALSE, print_every = 0L),
         lines = character(0))
  )
  for (i in seq_along(cases)) {
    set.seed(i)
    out <- capture.output(res <- run_fit(cases[[i]]$args))
    expect_identical(out, cases[[i]]$lines, info = paste("case", i))
    expect_identical(names(res), result_names, info = paste("case", i))
  }
})

test_that("the same seed gives the same fit, and the call advances R's seed by its draws", {
  d <- toy_data(p_cont = 1, p_cat = 2, K = 6)
  args <- fit_args(d, graph_split_mu = c(TRUE, FALSE),
                   adj_levels_list_mu = list(path_edges(6), integer(0)),
                   sparse = TRUE, nd = 5L, burn = 5L, thin = 2L)
  set.seed(42)
  first <- run_fit(args)
  after_first <- runif(1)
  set.seed(42)
  second <- run_fit(args)
  after_second <- runif(1)
  set.seed(42)
  fresh <- runif(1)
  expect_identical(second, first)
  expect_identical(after_second, after_first)
  expect_false(after_first == fresh)

  set.seed(43)
  other <- run_fit(args)
  expect_false(identical(other$sigma, first$sigma))
})

test_that("without trees, sigma follows its closed form draw by draw", {
  # With no trees the residuals are the outcomes, and every iteration makes
  # exactly one chi-square draw.
  d <- toy_data()
  args <- fit_args(d, M_mu = 0L, M_tau = 0L, nd = 4L, burn = 3L, thin = 2L,
                   lambda = 0.7, nu = 5)
  set.seed(9)
  res <- run_fit(args)
  seed_after_fit <- .Random.seed
  set.seed(9)
  chi2 <- rchisq(10, df = length(d$y) + 5)
  ssr <- 0
  for (r in d$y) ssr <- ssr + r * r
  expect_identical(res$sigma, sqrt((5 * 0.7 + ssr) / chi2))
  expect_identical(seed_after_fit, .Random.seed)
  expect_identical(res$mu, rep(list(character(0)), 4))
  expect_identical(res$tau, rep(list(character(0)), 4))
})

test_that("splitting probabilities are redrawn after sigma, only with sparse on", {
  args <- fit_args(toy_data(p_cont = 2, p_cat = 1), nd = 5L, burn = 0L)
  set.seed(5)
  dense <- run_fit(args)
  set.seed(5)
  sparse <- run_fit(modifyList(args, list(sparse = TRUE)))
  expect_identical(sparse$sigma[1], dense$sigma[1])
  expect_false(identical(sparse$sigma[-1], dense$sigma[-1]))
})

test_that("each ensemble takes its own leaf prior", {
  # Leaf values are drawn around the prior mean with at most the prior sd, so
  # a pinned mu prior and a narrow tau prior show in the stored leaves.
  leaf_values <- function(strings) {
    lines <- unlist(strsplit(unlist(strings), "\n", fixed = TRUE))
    f <- Filter(function(x) x[2] == "m", strsplit(lines, " ", fixed = TRUE))
    vapply(f, function(x) as.numeric(x[3]), numeric(1))
  }
  set.seed(6)
  res <- run_fit(fit_args(toy_data(), mu0 = c(-3, 4), tau = c(1e-6, 1e-3),
                          nd = 2L, burn = 2L))
  mu_leaves <- leaf_values(res$mu)
  tau_leaves <- leaf_values(res$tau)
  expect_true(all(abs(mu_leaves + 3) < 1e-4))
  expect_true(all(abs(tau_leaves - 4) < 1e-2))
  expect_true(any(abs(tau_leaves - 4) > 1e-4))
})

test_that("bad arguments stop with a message naming them, in set-up order", {
  d <- toy_data(p_cont = 2)
  dc <- toy_data(p_cont = 1, p_cat = 2, K = 4)
  wide_tau <- matrix(runif(2 * 50, -1, 1), 2, 50)
  cases <- list(
    # Inputs, outcomes and the per-ensemble lists.
    list(fit_args(d, X_cont_tau = matrix(0, 1, 1)), "no training data provided!"),
    list(fit_args(d, X_cat_mu = matrix(0L, 3, 39)),
         "matrices for continuous and categorical inputs must have same number of rows!",
         "X_cat_train has 39 rows but X_cont_train has 40 rows"),
    list(fit_args(d, Y_train = d$y[-1]),
         "Number of observations in Y_train does not match number of rows in training design matrices"),
    list(fit_args(d, X_cont_tau = wide_tau), "n_treat (50 columns"),
    list(fit_args(d, cutpoints_list_mu = list(c(0, 1))),
         "cutpoints_list needs to have length p_cont!",
         "p_cont = 2  cutpoints_list.size() = 1"),
    list(fit_args(d, unif_cuts_mu = TRUE), "unif_cuts_mu must have one entry"),
    list(fit_args(d, unif_cuts_tau = logical(0)), "unif_cuts_tau must have one entry"),
    list(fit_args(dc, cat_levels_list_mu = NULL), "Must provide categorical levels."),
    list(fit_args(dc, cat_levels_list_tau = NULL), "Must provide categorical levels."),
    list(fit_args(dc, graph_split_mu = FALSE), "graph_split_mu must have one entry"),
    list(fit_args(dc, graph_split_tau = TRUE), "graph_split_tau must have one entry"),
    list(fit_args(dc, graph_split_mu = logical(0),
                  adj_levels_list_mu = list(integer(0), integer(0))),
         "Index out of bounds: [index=0; extent=0]."),
    # Values the sampler would index with.
    list(fit_args(d, Z_train = d$z[-1]), "Z_train must have one entry per observation"),
    list(fit_args(d, mu0 = 0), "mu0 must hold two values"),
    list(fit_args(d, tau = 0.5), "tau must hold two values"),
    list(fit_args(d, M_mu = -1L), "M_mu must not be negative"),
    list(fit_args(d, M_tau = -2L), "M_tau must not be negative"),
    list(fit_args(d, nd = 0L), "nd must be at least 1"),
    list(fit_args(d, burn = -1L), "burn must not be negative"),
    list(fit_args(d, thin = 0L), "thin must be at least 1"),
    list(fit_args(d, nd = 2L^30, thin = 3L, burn = 0L),
         "iterations exceeds the largest integer"),
    list(fit_args(d, verbose = TRUE, print_every = 0L),
         "print_every must be at least 1 when verbose",
         c(summary_cont)),
    # Specified failures come before the caller-side checks.
    list(fit_args(d, Y_train = d$y[-1], Z_train = 1L, nd = 0L),
         "Number of observations in Y_train does not match"),
    list(fit_args(dc, cat_levels_list_tau = NULL, Z_train = 1L, mu0 = 0),
         "Must provide categorical levels."),
    # A scalar argument given a vector is refused by the conversion.
    list(fit_args(d, nd = 1:2), "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    out <- capture.output(err <- tryCatch(run_fit(case[[1]]), error = identity))
    expect_s3_class(err, "error")
    expect_true(grepl(case[[2]], conditionMessage(err), fixed = TRUE),
                info = paste(case[[2]], "| got:", conditionMessage(err)))
    expected_console <- if (length(case) > 2) case[[3]] else character(0)
    expect_identical(out, expected_console, info = case[[2]])
  }
})

test_that("a tau tree that meets an untreated observation in the treated block stops", {
  d <- toy_data()
  z <- d$z
  z[28] <- 0L
  set.seed(3)
  out <- capture.output(
    expect_error(run_fit(fit_args(d, Z_train = z)),
                 "Trying to update wrong type of tree!", fixed = TRUE)
  )
  expect_identical(out, c(
    "[compute_suff_stat_grow]: trying to update a tree for treatment effect but encountered a control observation",
    "  encountered observation 27 and treated = 0"
  ))
})

test_that("an error inside the sampler leaves the next call working", {
  d <- toy_data(p_cont = 1, p_cat = 1, K = 6)
  # The tau ensemble has no graph, so its cut type is never used.
  good <- fit_args(d, graph_split_mu = TRUE,
                   adj_levels_list_mu = list(path_edges(6)),
                   graph_cut_type_tau = 7L)
  set.seed(8)
  before <- run_fit(good)
  set.seed(8)
  expect_error(run_fit(modifyList(good, list(graph_cut_type_mu = 7L))),
               "[get_cut_edge]: don't know how to cut an edge from the MST!",
               fixed = TRUE)
  set.seed(8)
  expect_identical(run_fit(good), before)
})

# Runs fit(long) in a child R process, sends it SIGINT once a line matching
# `ready` has appeared and `delay` seconds have passed, and lets the child
# report how the call ended and run fit(short) afterwards.
interrupt_child <- function(long, short, ready, delay = 0) {
  interrupt_script(c(
    "a <- readRDS(file.path(dir, 'args.rds'))",
    "fit <- function(x) do.call(.Call, c(list('_orvex_orvex', PACKAGE = 'orvex'), unname(x)))",
    "cat('STARTING\\n'); flush(stdout())",
    interrupted_call("fit(a$long)"),
    "cat('AFTER', length(fit(a$short)$sigma), '\\n'); flush(stdout())"
  ), ready, delay, objects = list(args = list(long = long, short = short)), wait_after = 60)
}

test_that("an interrupt during a verbose fit ends the call as an interrupt and the next call works", {
  skip_on_os("windows")
  d <- toy_data(n = 200, n_treat = 80)
  run <- interrupt_child(
    long = fit_args(d, M_mu = 50L, M_tau = 20L, nd = 1L, burn = 200000L,
                    verbose = TRUE, print_every = 1L),
    short = fit_args(d, nd = 3L, burn = 2L),
    ready = "MCMC Iteration")
  out <- run$out
  expect_identical(trimws(grep("^OUTCOME", out, value = TRUE)), "OUTCOME interrupt condition")
  expect_identical(trimws(grep("^AFTER", out, value = TRUE)), "AFTER 5")
  # The call stopped well before its last iteration. Only whole progress
  # lines count: under load the child's output can end inside the line it
  # was writing when it was stopped.
  whole <- grep("MCMC Iteration: [0-9]+ of [0-9]+", out, value = TRUE)
  reached <- as.integer(sub(".*Iteration: ([0-9]+) of.*", "\\1", whole))
  expect_gt(length(reached), 0)
  expect_lt(max(reached), 200000)
})

test_that("an interrupt during a quiet fit of the default size ends it promptly and the next call works", {
  # Nothing is printed, so only the check paced by work done can notice it.
  skip_on_os("windows")
  d <- toy_data(n = 1000, n_treat = 400, p_cont = 5)
  run <- interrupt_child(
    long = fit_args(d, M_mu = 200L, M_tau = 50L, nd = 1000L, burn = 1000000L),
    short = fit_args(d, nd = 3L, burn = 2L),
    ready = "^STARTING", delay = 1.5)
  out <- run$out
  expect_identical(trimws(grep("^OUTCOME", out, value = TRUE)), "OUTCOME interrupt condition")
  expect_identical(trimws(grep("^AFTER", out, value = TRUE)), "AFTER 5")
  expect_identical(out[nzchar(out) & !grepl("^(PID|STARTING|OUTCOME|CPU|AFTER) ?", out)],
                   character(0))
  expect_prompt_stop(run)
})

test_that("the list form gives the recorded fits bit for bit, with or without a listener", {
  cases <- golden_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    a <- list_form(case$args(case$data))
    want <- readRDS(test_path("golden", paste0(name, ".rds")))$fit
    set.seed(case$seed)
    expect_identical(run_list_fit(a), want, info = name)
    seed_after <- .Random.seed
    # A listener that draws from R's generator changes neither the fit nor
    # the seed the fit leaves behind.
    calls <- NULL
    listen <- function(done, total) {
      calls <<- rbind(calls, c(done, total))
      runif(3)
    }
    set.seed(case$seed)
    expect_identical(run_list_fit(a, listen, 4L), want, info = name)
    expect_identical(.Random.seed, seed_after, info = name)
    total <- length(want$sigma)
    done <- unique(c(seq.int(4L, total, by = 4L), total))
    expect_identical(calls, unname(cbind(done, total)), info = name)
  }

  # Console lines too are those of the 32-argument call.
  args <- fit_args(toy_data(), burn = 25L, nd = 30L, print_every = 10L, verbose = TRUE)
  set.seed(1)
  out_32 <- capture.output(fit_32 <- run_fit(args))
  set.seed(1)
  out_list <- capture.output(fit_list <- run_list_fit(list_form(args), function(done, total) NULL))
  expect_identical(out_list, out_32)
  expect_identical(fit_list, fit_32)
})

test_that("the list form can pack the kept trees as it goes: the chunks of the recorded strings", {
  cases <- golden_cases()
  chunk_sizes <- c(1L, 7L, 100L)
  for (i in seq_along(cases)) {
    name <- names(cases)[i]
    case <- cases[[name]]
    want <- readRDS(test_path("golden", paste0(name, ".rds")))$fit
    a <- list_form(case$args(case$data))
    set.seed(case$seed)
    run_list_fit(a)
    seed_after <- .Random.seed
    a$pack_draws <- chunk_sizes[(i - 1L) %% 3L + 1L]
    set.seed(case$seed)
    got <- run_list_fit(a)
    expect_identical(.Random.seed, seed_after, info = name)
    expect_identical(names(got), names(want), info = name)
    expect_identical(got[c("sigma", "varcount_mu", "varcount_tau")],
                     want[c("sigma", "varcount_mu", "varcount_tau")], info = name)
    # The string packer checks that its chunks unpack to the strings.
    for (side in c("mu", "tau")) {
      expect_identical(got[[side]], .Call("_orvex_pack_draws", want[[side]], a$pack_draws,
                                          PACKAGE = "orvex"), info = paste(name, side))
    }
  }
  a$pack_draws <- -1L
  expect_error(run_list_fit(a), "pack_draws must not be negative: got -1")
})

test_that("graphs given as level pairs give the recorded fits of their edge positions", {
  # Each position row + 6 * column becomes the pair (row, column), every
  # other one written the other way round.
  as_pairs <- function(positions, K) {
    ends <- cbind(positions %% K, positions %/% K)
    flip <- seq_len(nrow(ends)) %% 2L == 0L
    ends[flip, ] <- ends[flip, 2:1]
    matrix(as.integer(ends), ncol = 2L)
  }
  cases <- golden_cases()
  for (name in grep("^graph", names(cases), value = TRUE)) {
    case <- cases[[name]]
    a <- list_form(case$args(case$data))
    a$edge_pairs_mu <- lapply(a$edges_mu, as_pairs, K = 6L)
    a$edge_pairs_tau <- lapply(a$edges_tau, as_pairs, K = 6L)
    a["edges_mu"] <- list(NULL)
    a["edges_tau"] <- list(NULL)
    set.seed(case$seed)
    expect_identical(run_list_fit(a), readRDS(test_path("golden", paste0(name, ".rds")))$fit, info = name)
  }

  a <- list_form(cases$graph_cut_0$args(NULL))
  path <- as_pairs(a$edges_mu[[1]], 6L)
  with_pairs <- function(first, edges_mu = NULL, second = path) {
    a$edge_pairs_mu <- if (is.null(second)) list(first) else list(first, second)
    a["edges_mu"] <- list(edges_mu)
    a
  }
  errors <- list(
    list(with_pairs(path, edges_mu = a$edges_mu),
         "args$edges_mu and args$edge_pairs_mu give the same graphs twice: give one of them"),
    list(with_pairs(as.vector(path)), "edge_pairs_mu[[1]] must be a two-column integer matrix of levels"),
    list(with_pairs(path + 0.5), "edge_pairs_mu[[1]] must be a two-column integer matrix of levels"),
    list(with_pairs(rbind(path, c(2L, 6L))), "edge_pairs_mu[[1]] row 6 holds level 6, outside 0 to 5"),
    list(with_pairs(rbind(c(-1L, 0L), path)), "edge_pairs_mu[[1]] row 1 holds level -1, outside 0 to 5"),
    list(with_pairs(rbind(path, c(NA, 1L))), "edge_pairs_mu[[1]] row 6 holds level NA, outside 0 to 5"),
    list(with_pairs(path[1, , drop = FALSE]), "At least 2 edges are needed to use graphical splits!"),
    list(with_pairs(path, second = NULL), "edge_pairs_mu must have one element per categorical mu input: got 1 for 2 inputs")
  )
  for (e in errors) expect_error(run_list_fit(e[[1]]), e[[2]], fixed = TRUE)
})

test_that("depth prior, adaptive coding and chain state are options that leave the recorded fits as they were", {
  cases <- golden_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    want <- readRDS(test_path("golden", paste0(name, ".rds")))$fit
    a <- list_form(case$args(case$data))
    a$depth_prior <- c(0.95, 2, 0.95, 2)
    a$leaf_var_prior <- c(0, 1, 0, 1)
    a$adaptive_coding <- FALSE
    a$keep_state <- TRUE
    a["groups"] <- list(NULL)
    a$group_slope <- FALSE
    a$prob_bd <- 1
    a$leaf_shift <- FALSE
    a$warm_start <- 0L
    set.seed(case$seed)
    got <- run_list_fit(a)
    expect_identical(got[names(want)], want, info = name)
    expect_identical(got$state$iteration, length(want$sigma), info = name)
  }

  # A base of 0 lets no tree of that ensemble split.
  a <- list_form(fit_args(toy_data(), nd = 20L, burn = 10L))
  for (depth in list(c(0.95, 2, 0, 2), c(0, 2, 0.95, 2))) {
    set.seed(2)
    fit <- run_list_fit(modifyList(a, list(depth_prior = depth)))
    expect_identical(c(any(fit$varcount_mu > 0), any(fit$varcount_tau > 0)), depth[c(1, 3)] > 0)
  }
  bad <- list(list(c(0.95, 2, 0.95), "must hold four values"),
              list(c(1, 2, 0.95, 2), "args$depth_prior[1] must be at least 0 and below 1: got 1"),
              list(c(0.95, 2, 0.95, -1), "args$depth_prior[4] must be finite and at least 0"),
              list(c(0.95, NA, 0.95, 2), "args$depth_prior[2] must be finite"))
  for (case in bad) {
    expect_error(run_list_fit(modifyList(a, list(depth_prior = case[[1]]))), case[[2]], fixed = TRUE)
  }
  set.seed(2)
  state <- run_list_fit(modifyList(a, list(keep_state = TRUE)))$state
  expect_error(run_list_fit(modifyList(a, list(state = state))),
               "state$iteration must lie between 1 and 29 for a chain of 30 iterations: got 30", fixed = TRUE)
  state$residuals <- state$residuals[-1]
  expect_error(run_list_fit(modifyList(a, list(n_draws = 25L, state = state))),
               "state$residuals must hold 40 values: got 39", fixed = TRUE)
  expect_error(run_list_fit(modifyList(a, list(n_draws = 25L, state = list(iteration = 5L)))),
               "state must hold an element named mu", fixed = TRUE)
})


# Trees that cannot split (depth base 0) make the model y = a + z b + e, a
# the sum of two mu leaves ~ N(0, v_mu) each, b one tau leaf ~ N(0, v_tau),
# with inverse-gamma priors on v_mu, v_tau and sigma^2.
sampled_sd_case <- function() {
  set.seed(4)
  n <- 20L
  z <- rep(0:1, c(12L, 8L))
  y <- 0.8 + 1.5 * z + rnorm(n, sd = 0.6)
  d <- list(y = y, z = z, x_cont = matrix(runif(n, -1, 1)), x_cat = NULL, K = 4)
  prior <- list(shape = c(3, 3), scale = c(0.4, 0.6), nu = 3, lambda = 0.3)
  a <- list_form(fit_args(d, M_mu = 2L, M_tau = 1L, nd = 60000L, burn = 500L, nu = prior$nu,
                          lambda = prior$lambda, tau = c(0.5, 0.5)))
  a$depth_prior <- c(0, 2, 0, 2)
  a$leaf_var_prior <- c(prior$shape[1], prior$scale[1], prior$shape[2], prior$scale[2])
  list(a = a, y = y, z = z, prior = prior)
}

test_that("sampled leaf sds follow their exact posterior", {
  skip_statistics_if_sanitized()
  # The joint posterior of the three variances follows from the normal
  # marginal of y on a grid; every posterior decile of each variance must
  # hold its share of the draws.
  case <- sampled_sd_case()
  y <- case$y
  z <- case$z
  n <- length(y)
  shape <- case$prior$shape
  scale <- case$prior$scale
  nu <- case$prior$nu
  lambda <- case$prior$lambda
  set.seed(1)
  fit <- run_list_fit(case$a)
  kept <- -seq_len(500L)
  draws <- list(v_mu = fit$leaf_sd[kept, 1]^2, v_tau = fit$leaf_sd[kept, 2]^2,
                s2 = fit$sigma[kept]^2)

  variances <- exp(seq(log(0.02), log(10), length.out = 60))
  noise <- exp(seq(log(0.06), log(1.5), length.out = 60))
  g <- expand.grid(v_mu = variances, v_tau = variances, s2 = noise)
  # y ~ N(0, s2 I + U D U'), U = [1, z], D = diag(2 v_mu, v_tau): Woodbury
  # on the 2 x 2 matrix A = D^-1 + U'U / s2.
  a11 <- 1 / (2 * g$v_mu) + n / g$s2
  a22 <- 1 / g$v_tau + sum(z) / g$s2
  a12 <- sum(z) / g$s2
  det_a <- a11 * a22 - a12^2
  b1 <- sum(y) / g$s2
  b2 <- sum(y[z == 1]) / g$s2
  quad <- sum(y^2) / g$s2 - (a22 * b1^2 - 2 * a12 * b1 * b2 + a11 * b2^2) / det_a
  log_det <- n * log(g$s2) + log(2 * g$v_mu) + log(g$v_tau) + log(det_a)
  log_ig <- function(v, shape, scale) -(shape + 1) * log(v) - scale / v
  # Grid cells are equally wide on the log scale: their width is
  # proportional to the value.
  log_post <- -0.5 * (log_det + quad) + log_ig(g$v_mu, shape[1], scale[1]) +
    log_ig(g$v_tau, shape[2], scale[2]) + log_ig(g$s2, nu / 2, nu * lambda / 2) +
    log(g$v_mu) + log(g$v_tau) + log(g$s2)
  w <- exp(log_post - max(log_post))
  for (name in names(draws)) {
    grid <- if (name == "s2") noise else variances
    mass <- tapply(w, g[[name]], sum)
    mass <- mass / sum(mass)
    # Each cell's mass sits at its centre: the CDF there counts half of it.
    cdf <- cumsum(mass) - mass / 2
    deciles <- exp(approx(cdf, log(grid), xout = seq(0.1, 0.9, by = 0.1), ties = "ordered")$y)
    share <- vapply(deciles, function(q) mean(draws[[name]] <= q), numeric(1))
    expect_lt(max(abs(share - seq(0.1, 0.9, by = 0.1))), 0.015, label = name)
  }
})

test_that("a chain goes on with its sampled leaf sds, and bad leaf priors are named", {
  short <- modifyList(sampled_sd_case()$a, list(n_draws = 40L, n_burn = 10L))
  first <- expect_chain_goes_on(short, "leaf_sd")

  bad <- list(list(c(3, 1, 3), "args$leaf_var_prior must hold four values"),
              list(c(3, 0, 0, 0), "args$leaf_var_prior[1:2] must be a shape of 0 (leaf sd fixed), or a positive shape and a positive scale: got 3.000000, 0.000000"),
              list(c(0, 0, -1, 1), "args$leaf_var_prior[3:4] must be a shape of 0"),
              list(c(0, 0, NA, 1), "args$leaf_var_prior[3:4] must be a shape of 0"))
  for (case in bad) {
    expect_error(run_list_fit(modifyList(short, list(leaf_var_prior = case[[1]]))), case[[2]], fixed = TRUE)
  }
  state <- first$state
  state$leaf_sd <- c(0.5, -1)
  expect_error(run_list_fit(modifyList(short, list(state = state))), "state$leaf_sd must be positive", fixed = TRUE)
})

# Trees that cannot split make the model y = a + b_z t + e, with a and t one
# leaf each, b_0, b_1 ~ N(0, 1/2) and an inverse-gamma sigma^2: the list form
# for outcomes y of twelve units, six of them treated, with 99 draws kept
# every 20th after 200 of burn-in.
adaptive_case <- list(z = rep(0:1, each = 6L), x = matrix(seq(-1, 1, length.out = 12L)), sd_leaf = c(1, 0.8),
                      nu = 5, lambda = 0.4, kept = 99L)
adaptive_args <- function(y, case = adaptive_case) {
  a <- list_form(fit_args(list(y = y, z = case$z, x_cont = case$x, x_cat = NULL, K = 4), M_mu = 1L,
                          M_tau = 1L, nd = case$kept, burn = 200L, thin = 20L, nu = case$nu,
                          lambda = case$lambda, tau = case$sd_leaf))
  a$x_cont_tau <- a$x_cont_mu
  a$depth_prior <- c(0, 2, 0, 2)
  a$adaptive_coding <- TRUE
  a
}

test_that("adaptive coding samples its posterior", {
  skip_statistics_if_sanitized()
  # Simulation-based calibration: for truths drawn from the prior, the rank
  # of each truth among thinned posterior draws is uniform when the weighted
  # leaf draws and the updates of b and sigma are right. A b prior of twice
  # the variance in the simulation puts the spread |b_1 - b_0| at p ~ 1e-26.
  n <- 12L
  z <- adaptive_case$z
  sd_leaf <- adaptive_case$sd_leaf
  nu <- adaptive_case$nu
  lambda <- adaptive_case$lambda
  at <- 200L + (seq_len(adaptive_case$kept) - 1L) * 20L + 1L
  leaf <- function(trees) as.numeric(sub("^1 m ", "", unlist(trees)))
  set.seed(11)
  ranks <- t(vapply(seq_len(500L), function(r) {
    a <- rnorm(1, 0, sd_leaf[1])
    t <- rnorm(1, 0, sd_leaf[2])
    b <- rnorm(2, 0, sqrt(0.5))
    sigma <- sqrt(nu * lambda / rchisq(1, nu))
    fit <- run_list_fit(adaptive_args(a + b[z + 1L] * t + rnorm(n, sd = sigma)))
    # The kept effect tree holds (b_1 - b_0) t; the controls' mean is a + b_0 t.
    effect <- leaf(fit$tau)
    coding <- fit$coding[at, ]
    control <- leaf(fit$mu) + coding[, 1] * effect / (coding[, 2] - coding[, 1])
    c(effect = sum(effect < (b[2] - b[1]) * t), control = sum(control < a + b[1] * t),
      sigma = sum(fit$sigma[at] < sigma), spread = sum(abs(coding[, 2] - coding[, 1]) < abs(b[2] - b[1])))
  }, numeric(4)))
  for (name in colnames(ranks)) {
    counts <- tabulate(ranks[, name] %/% 10L + 1L, 10L)
    expect_gt(suppressWarnings(chisq.test(counts))$p.value, 0.001, label = name)
  }
})

test_that("a chain goes on with its adaptive coding, and the coding's errors are named", {
  z <- adaptive_case$z
  set.seed(12)
  short <- modifyList(adaptive_args(rnorm(length(z))), list(n_draws = 40L, n_burn = 10L, thin = 1L,
                                                            depth_prior = NULL))
  first <- expect_chain_goes_on(short, "coding")

  bad <- list(list(list(x_cont_tau = short$x_cont_mu[, z == 1, drop = FALSE]),
                   "with adaptive coding the tau inputs must hold every observation: got 6 for n_train = 12"),
              list(list(z = replace(z, 1L, 2L)), "with adaptive coding args$z must hold 0 and 1 only"),
              list(list(adaptive_coding = NA), "args$adaptive_coding must be TRUE or FALSE"))
  for (case in bad) {
    expect_error(run_list_fit(modifyList(short, case[[1]])), case[[2]], fixed = TRUE)
  }
  state <- first$state
  state$coding <- NULL
  expect_error(run_list_fit(modifyList(short, list(state = state))), "state must hold an element named coding",
               fixed = TRUE)
})

test_that("a scaled prognostic fit samples its posterior", {
  skip_statistics_if_sanitized()
  # Simulation-based calibration as above, for y = eta a + z t + e: one mu
  # leaf a scaled by eta ~ N(0, 1 / gamma), gamma ~ Gamma(1/2, rate 1/2)
  # (eta standard Cauchy), one tau leaf t for the treated. The kept mu tree
  # holds eta a. Simulating eta from N(0, 1) instead of its Cauchy prior puts
  # |eta| at p ~ 3e-8.
  z <- adaptive_case$z
  n <- length(z)
  sd_leaf <- adaptive_case$sd_leaf
  nu <- adaptive_case$nu
  lambda <- adaptive_case$lambda
  at <- 200L + (seq_len(adaptive_case$kept) - 1L) * 20L + 1L
  leaf <- function(trees) as.numeric(sub("^1 m ", "", unlist(trees)))
  set.seed(13)
  ranks <- t(vapply(seq_len(500L), function(r) {
    a <- rnorm(1, 0, sd_leaf[1])
    t <- rnorm(1, 0, sd_leaf[2])
    eta <- rnorm(1, 0, 1 / sqrt(rgamma(1, 0.5, rate = 0.5)))
    sigma <- sqrt(nu * lambda / rchisq(1, nu))
    args <- adaptive_args(eta * a + z * t + rnorm(n, sd = sigma))
    args <- modifyList(args, list(adaptive_coding = FALSE, mu_scale = TRUE,
                                  x_cont_tau = args$x_cont_mu[, z == 1, drop = FALSE]))
    fit <- run_list_fit(args)
    c(control = sum(leaf(fit$mu) < eta * a), effect = sum(leaf(fit$tau) < t),
      sigma = sum(fit$sigma[at] < sigma), scale = sum(abs(fit$mu_scale[at]) < abs(eta)))
  }, numeric(4)))
  for (name in colnames(ranks)) {
    counts <- tabulate(ranks[, name] %/% 10L + 1L, 10L)
    expect_gt(suppressWarnings(chisq.test(counts))$p.value, 0.001, label = name)
  }
})

test_that("change and swap moves, the leaf shift and warm starts change the draws, a chain goes on with them, moves are counted, and errors are named", {
  d <- toy_data(p_cat = 1)
  a <- list_form(fit_args(d, nd = 40L, burn = 10L))
  set.seed(3)
  plain <- run_list_fit(a)
  for (opts in list(list(prob_bd = 0.6), list(leaf_shift = TRUE), list(prob_bd = 0.6, leaf_shift = TRUE),
                    list(warm_start = 3L), list(warm_start = 2L, prob_bd = 0.6, prob_swap = 0.2))) {
    moved <- modifyList(a, opts)
    set.seed(3)
    expect_false(identical(run_list_fit(moved)$sigma, plain$sigma))
    expect_chain_goes_on(moved, "sigma")
  }
  # Counting the moves changes no draw; every tree makes one proposal per
  # iteration, none is a change when prob_bd is 1 and none a swap when
  # prob_swap is 0.
  for (share in list(c(1, 0), c(0.6, 0), c(0.6, 0.2), c(0.6, 0.4))) {
    opts <- list(prob_bd = share[1], prob_swap = share[2])
    set.seed(3)
    base <- run_list_fit(modifyList(a, opts))
    set.seed(3)
    counted <- run_list_fit(modifyList(a, c(opts, count_moves = TRUE)))
    expect_identical(counted[names(base)], base)
    moves <- counted$move_counts
    proposed <- moves[, c("grow_proposed", "prune_proposed", "change_proposed", "swap_proposed")]
    expect_identical(unname(rowSums(proposed)), 50 * c(a$n_trees_mu, a$n_trees_tau))
    expect_true(all(moves[, c(2, 4, 6, 8)] <= moves[, c(1, 3, 5, 7)]))
    expect_identical(all(proposed[, "change_proposed"] > 0), sum(share) < 1)
    expect_identical(all(proposed[, "swap_proposed"] > 0), share[2] > 0)
  }
  swapped <- modifyList(a, list(prob_bd = 0.6, prob_swap = 0.4))
  set.seed(3)
  expect_false(identical(run_list_fit(swapped)$sigma, plain$sigma))
  expect_chain_goes_on(swapped, "sigma")
  bad <- list(list(list(prob_bd = 0), "args$prob_bd must be above 0 and at most 1: got 0"),
              list(list(prob_bd = 1.5), "args$prob_bd must be above 0 and at most 1: got 1.5"),
              list(list(prob_bd = NA_real_), "args$prob_bd must be above 0 and at most 1"),
              list(list(leaf_shift = NA), "args$leaf_shift must be TRUE or FALSE"),
              list(list(count_moves = NA), "args$count_moves must be TRUE or FALSE"),
              list(list(prob_bd = 0.6, prob_swap = 0.5),
                   "args$prob_swap must be at least 0 and at most 1 - prob_bd: got 0.5"),
              list(list(prob_swap = -0.1), "args$prob_swap must be at least 0 and at most 1 - prob_bd"),
              list(list(warm_start = -1L), "args$warm_start must not be negative: got -1"),
              list(list(warm_start = NA_integer_), "args$warm_start must not be negative"))
  for (case in bad) {
    expect_error(run_list_fit(modifyList(a, case[[1]])), case[[2]], fixed = TRUE)
  }
})

test_that("the joint leaf shift samples its posterior", {
  skip_statistics_if_sanitized()
  # Simulation-based calibration of y = (a_1 + a_2) + z (t_1 + t_2) + e with
  # two one-leaf trees per ensemble, so that each iteration's shift moves
  # every leaf of both at once: unweighted, under observation weights (each
  # ensemble's fit scaled by sqrt(w) in the shift's design), and with adaptive
  # coding (the effect trees' design is the basis b_z). Ranks of one leaf,
  # each ensemble's total, and sigma. This checks the shift inside the whole
  # chain; the shift's own conditional is checked exactly, with its mutants,
  # by the C++ test Updates.LeafShiftKeepsTheLeavesPosterior. Mutant caught
  # here: a precision without the leaves' prior (the draws run off to NaN).
  z <- adaptive_case$z
  n <- length(z)
  # Leaf sds and noise such that prior and data weigh alike in the shift.
  sd_leaf <- c(0.4, 0.3)
  nu <- 5
  lambda <- 2
  kept <- 99L
  at <- 200L + (seq_len(kept) - 1L) * 20L + 1L
  leaves <- function(trees) {
    matrix(as.numeric(sub("^1 m ", "", unlist(trees))), nrow = 2L)
  }
  w <- rep(c(0.5, 2, 1), length.out = n)
  variants <- list(plain = list(), weighted = list(obs_weights = w),
                   coded = list(adaptive_coding = TRUE))
  for (variant in names(variants)) {
    set.seed(21)
    ranks <- t(vapply(seq_len(400L), function(r) {
      a <- rnorm(2, 0, sd_leaf[1])
      t <- rnorm(2, 0, sd_leaf[2])
      sigma <- sqrt(nu * lambda / rchisq(1, nu))
      opts <- variants[[variant]]
      b <- if (isTRUE(opts$adaptive_coding)) rnorm(2, 0, sqrt(0.5)) else c(0, 1)
      root_w <- if (is.null(opts$obs_weights)) 1 else sqrt(opts$obs_weights)
      mean_y <- sum(a) + b[z + 1L] * sum(t)
      y <- (mean_y + rnorm(n, sd = sigma / root_w)) * root_w
      args <- list_form(fit_args(list(y = y, z = z, x_cont = adaptive_case$x, x_cat = NULL, K = 4),
                                 M_mu = 2L, M_tau = 2L, nd = kept, burn = 200L, thin = 20L, nu = nu,
                                 lambda = lambda, tau = sd_leaf))
      args$depth_prior <- c(0, 2, 0, 2)
      args$leaf_shift <- TRUE
      if (isTRUE(opts$adaptive_coding)) args$x_cont_tau <- args$x_cont_mu
      fit <- run_list_fit(modifyList(args, opts))
      mu <- leaves(fit$mu)
      tau <- leaves(fit$tau)
      # With adaptive coding the kept effect trees hold (b_1 - b_0) t.
      t_kept <- if (isTRUE(opts$adaptive_coding)) (b[2L] - b[1L]) * t else t
      c(leaf = sum(mu[1L, ] < a[1L]), control = sum(colSums(mu) < sum(a)),
        effect = sum(colSums(tau) < sum(t_kept)), sigma = sum(fit$sigma[at] < sigma))
    }, numeric(4)))
    for (name in colnames(ranks)) {
      counts <- tabulate(ranks[, name] %/% 10L + 1L, 10L)
      expect_gt(suppressWarnings(chisq.test(counts))$p.value, 0.001,
                label = paste(variant, name))
    }
  }
})

test_that("a chain goes on with its prognostic scale, and the scale's errors are named", {
  set.seed(14)
  d <- toy_data()
  short <- modifyList(list_form(fit_args(d, nd = 40L, burn = 10L)), list(mu_scale = TRUE))
  first <- expect_chain_goes_on(short, "mu_scale")
  # With the scale on, the kept mu trees carry it: their sum is eta times the
  # chain's own trees, whose state keeps them unscaled.
  expect_false(identical(first$mu, first$state$mu))
  expect_error(run_list_fit(modifyList(short, list(mu_scale = c(TRUE, FALSE)))),
               "args$mu_scale must be TRUE or FALSE", fixed = TRUE)
  state <- first$state
  state$mu_scale <- c(1, -1)
  expect_error(run_list_fit(modifyList(short, list(state = state))),
               "state$mu_scale must be a finite eta and a positive gamma", fixed = TRUE)
})

test_that("a chain goes on with its drawn depth prior, which stays on its grid, and the grid's errors are named", {
  set.seed(15)
  d <- toy_data()
  grid <- c(0.1, 2, 0.5, 2, 0.9, 1)
  short <- modifyList(list_form(fit_args(d, nd = 40L, burn = 10L)), list(depth_grid_tau = grid))
  first <- expect_chain_goes_on(short, "depth_tau")
  pairs <- matrix(grid, ncol = 2L, byrow = TRUE)
  drawn <- match(paste(first$depth_tau[, 1], first$depth_tau[, 2]), paste(pairs[, 1], pairs[, 2]))
  expect_false(anyNA(drawn))
  expect_identical(first$state$depth_tau, first$depth_tau[nrow(first$depth_tau), ])
  # Without a grid the depth prior stays as given and nothing is drawn for it.
  set.seed(3)
  fixed <- run_list_fit(modifyList(short, list(depth_grid_tau = NULL)))
  set.seed(3)
  expect_identical(run_list_fit(modifyList(short, list(depth_grid_tau = numeric(0)))), fixed)
  expect_null(fixed$depth_tau)
  bad <- list(list(c(0.5, 2, 0.9), "args$depth_grid_tau must hold (base, power) pairs, at least two: got 3 values"),
              list(c(0.5, 2), "at least two: got 2 values"),
              list(c(0.5, 2, 0, 2), "args$depth_grid_tau[3] must be above 0 and below 1: got 0.000000"),
              list(c(0.5, 2, 1, 2), "args$depth_grid_tau[3] must be above 0 and below 1"),
              list(c(0.5, -1, 0.9, 2), "args$depth_grid_tau[2] must be finite and at least 0: got -1.000000"),
              list(c(0.5, 2, 0.9, NA), "args$depth_grid_tau[4] must be finite and at least 0"))
  for (case in bad) {
    expect_error(run_list_fit(modifyList(short, list(depth_grid_tau = case[[1]]))), case[[2]], fixed = TRUE)
  }
  state <- first$state
  state$depth_tau <- c(1.2, 2)
  expect_error(run_list_fit(modifyList(short, list(state = state))),
               "state$depth_tau must be a base above 0 and below 1 and a finite power at least 0", fixed = TRUE)
})

test_that("an error or interrupt in the listener ends the fit as that condition, and the next call works", {
  a <- list_form(fit_args(toy_data(), nd = 10L, burn = 5L))
  set.seed(4)
  want <- run_list_fit(a)
  give_up <- function(done, total) {
    if (done == 3L) {
      stop(structure(class = c("listener_error", "error", "condition"),
                     list(message = "the listener gave up", call = NULL)))
    }
  }
  err <- tryCatch(run_list_fit(a, give_up), error = identity)
  expect_s3_class(err, "listener_error")
  expect_identical(conditionMessage(err), "the listener gave up")

  skip_on_os("windows")
  interrupt_self <- function(done, total) {
    if (done == 3L) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(10)
    }
  }
  outcome <- tryCatch({ run_list_fit(a, interrupt_self); "finished" },
                      interrupt = function(c) "interrupted")
  expect_identical(outcome, "interrupted")
  set.seed(4)
  expect_identical(run_list_fit(a), want)
})

test_that("the list form names what is wrong with its arguments", {
  a <- list_form(fit_args(toy_data()))
  listen <- function(done, total) NULL
  cases <- list(
    list(a[setdiff(names(a), "n_draws")], NULL, 1L, "args must hold an element named n_draws"),
    list(unname(a), NULL, 1L, "args must be a named list"),
    list(modifyList(a, list(cut_type = 0L)), NULL, 1L,
         "args$cut_type must hold two values (mu and tau ensembles): got 1"),
    list(a, "not a function", 1L, "progress must be NULL or a function(done, total)"),
    list(a, listen, 0L, "progress_every must be at least 1: got 0"),
    list(a, listen, NA_integer_, "progress_every must be at least 1"),
    # Elements are converted and checked as the 32-argument call's arguments,
    # and named as elements of the list.
    list(modifyList(a, list(n_draws = 1:2)), NULL, 1L, "args$n_draws: Expecting a single value: [extent=2]."),
    list(modifyList(a, list(n_draws = 0L)), NULL, 1L, "args$n_draws must be at least 1: got 0"),
    list(modifyList(a, list(n_burn = -1L)), NULL, 1L, "args$n_burn must not be negative: got -1"),
    list(modifyList(a, list(n_trees_mu = -1L)), NULL, 1L, "args$n_trees_mu must not be negative: got -1"),
    list(modifyList(a, list(leaf_sd = 1)), NULL, 1L, "args$leaf_sd must hold two values (mu and tau ensembles): got 1"),
    list(modifyList(a, list(y = a$y[-1])), NULL, 1L, "Number of observations in args$y does not match"),
    list(modifyList(a, list(unif_cuts_mu = TRUE)), NULL, 1L,
         "args$unif_cuts_mu must have one entry per continuous mu input: got 1 for 2 inputs"),
    list(modifyList(a, list(cutpoints_mu = list(1))), NULL, 1L,
         "args$cutpoints_mu must have one element per continuous mu input: got 1 for 2 inputs"),
    list(modifyList(a, list(x_cont_mu = 1:3)), NULL, 1L, "args$x_cont_mu: Not a matrix.")
  )
  for (case in cases) {
    err <- tryCatch(run_list_fit(case[[1]], case[[2]], case[[3]]), error = identity)
    expect_s3_class(err, "error")
    expect_true(grepl(case[[4]], conditionMessage(err), fixed = TRUE),
                info = paste(case[[4]], "| got:", conditionMessage(err)))
  }
})

test_that("the posterior of a strong constant effect covers it", {
  # Leaf priors on the usual scale: about 2 sd(y) / sqrt(M_mu) for the
  # prognostic trees and sd(y) / sqrt(M_tau) for the effect trees.
  for (effect in c(2, -1)) {
    set.seed(2024)
    n <- 160
    z <- rep(0:1, each = n / 2)
    x <- matrix(runif(n * 2, -1, 1), n, 2)
    y <- sin(2 * x[, 1]) + effect * z + rnorm(n, 0, 0.3)
    d <- list(y = y, z = z, x_cont = x, x_cat = NULL)
    res <- run_fit(fit_args(d, M_mu = 30L, M_tau = 10L, nd = 200L, burn = 200L,
                            tau = c(0.22, 0.32), lambda = 0.1, nu = 3))
    capture.output(satt <- .Call("_orvex_compute_SATT", res$tau,
                                 t(x[z == 1, ]), matrix(0L, 1, 1), TRUE, 0, 1,
                                 c(0.025, 0.975), NULL, FALSE, 1000L,
                                 PACKAGE = "orvex"))
    info <- paste("effect", effect)
    expect_true(satt$quantiles[1] < effect && satt$quantiles[2] > effect,
                info = info)
    expect_lt(abs(satt$mean - effect), 0.2)
    expect_lt(diff(satt$quantiles), 0.5)
    expect_lt(abs(mean(res$sigma[-(1:200)]) - 0.3), 0.1)
  }
})

test_that("observation weights sample the weighted likelihood's posterior", {
  skip_statistics_if_sanitized()
  # Simulation-based calibration as above, now with noise of variance
  # sigma^2 / w[i]: the outcome reaches the sampler multiplied by sqrt(w[i]).
  # Weights from 1/4 to 4 (and one unit of weight 0, which tells nothing)
  # make the unweighted posterior of sigma miss by far. Each variant of the
  # model uses the weights along another path: the treated-only effect trees,
  # adaptive coding's basis and b draws, the prognostic scale's.
  z <- adaptive_case$z
  n <- length(z)
  w <- c(0.25, 1, 4, 0.5, 2, 0, 0.25, 4, 1, 0.5, 2, 1)
  sd_leaf <- adaptive_case$sd_leaf
  nu <- adaptive_case$nu
  lambda <- adaptive_case$lambda
  at <- 200L + (seq_len(adaptive_case$kept) - 1L) * 20L + 1L
  leaf <- function(trees) as.numeric(sub("^1 m ", "", unlist(trees)))
  variants <- c("treated_only", "adaptive", "scaled")
  for (k in seq_along(variants)) {
    variant <- variants[k]
    set.seed(20 + k)
    ranks <- t(vapply(seq_len(400L), function(r) {
      a <- rnorm(1, 0, sd_leaf[1])
      t <- rnorm(1, 0, sd_leaf[2])
      b <- if (variant == "adaptive") rnorm(2, 0, sqrt(0.5)) else c(0, 1)
      eta <- if (variant == "scaled") rnorm(1, 0, 1 / sqrt(rgamma(1, 0.5, rate = 0.5))) else 1
      sigma <- sqrt(nu * lambda / rchisq(1, nu))
      y <- eta * a + b[z + 1L] * t + rnorm(n, sd = sigma / sqrt(pmax(w, 1e-12)))
      args <- adaptive_args(y * sqrt(w))
      args$obs_weights <- w
      if (variant != "adaptive") {
        args <- modifyList(args, list(adaptive_coding = FALSE, mu_scale = variant == "scaled",
                                      x_cont_tau = args$x_cont_mu[, z == 1, drop = FALSE]))
      }
      fit <- run_list_fit(args)
      effect <- leaf(fit$tau)
      control <- leaf(fit$mu)
      if (variant == "adaptive") {
        coding <- fit$coding[at, ]
        control <- control + coding[, 1] * effect / (coding[, 2] - coding[, 1])
      }
      c(control = sum(control < eta * a + b[1] * t), effect = sum(effect < (b[2] - b[1]) * t),
        sigma = sum(fit$sigma[at] < sigma))
    }, numeric(3)))
    for (name in colnames(ranks)) {
      counts <- tabulate(ranks[, name] %/% 10L + 1L, 10L)
      expect_gt(suppressWarnings(chisq.test(counts))$p.value, 0.001, label = paste(variant, name))
    }
  }
})

test_that("weights of 1 leave every draw as it was, and bad weights are named", {
  z <- adaptive_case$z
  set.seed(14)
  plain <- modifyList(adaptive_args(rnorm(length(z))), list(n_draws = 30L, n_burn = 10L, thin = 1L,
                                                            depth_prior = NULL))
  variants <- list(treated_only = list(adaptive_coding = FALSE, x_cont_tau = plain$x_cont_mu[, z == 1, drop = FALSE]),
                   adaptive = list(), scaled = list(mu_scale = TRUE))
  for (name in names(variants)) {
    a <- modifyList(plain, variants[[name]])
    set.seed(5)
    without <- run_list_fit(a)
    set.seed(5)
    expect_identical(run_list_fit(modifyList(a, list(obs_weights = rep(1, length(z))))), without,
                     info = name)
  }
  weighted <- modifyList(plain, list(obs_weights = seq(0.5, 2, length.out = length(z))))
  expect_chain_goes_on(weighted, "coding")

  bad <- list(list(rep(1, 5), "args$obs_weights must have one value per observation: got 5 for n_train = 12"),
              list(replace(rep(1, 12), 3, -1), "args$obs_weights must be finite and non-negative: element 3 is -1"),
              list(replace(rep(1, 12), 4, NA), "args$obs_weights must be finite and non-negative: element 4 is NA"),
              list(rep(0, 12), "args$obs_weights must not all be 0"))
  for (case in bad) {
    expect_error(run_list_fit(modifyList(plain, list(obs_weights = case[[1]]))), case[[2]], fixed = TRUE)
  }
})
