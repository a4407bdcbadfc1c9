# Compact storage of the sampled trees: packing must give back every string
# exactly, whatever its text, and reading packed draws chunk by chunk must
# give what the native routines give on the strings themselves.

pack <- function(draws, chunk) .Call("_orvex_pack_draws", draws, chunk, PACKAGE = "orvex")
unpack <- function(streams, n_draws, n_trees) {
  .Call("_orvex_unpack_draws", streams, n_draws, n_trees, PACKAGE = "orvex")
}
round_trip <- function(draws, chunk) {
  chunks <- pack(draws, chunk)
  sizes <- diff(c(seq(0, length(draws), by = chunk), length(draws)))
  sizes <- sizes[sizes > 0]
  n_trees <- length(draws[[1]])
  unlist(Map(unpack, chunks, sizes, n_trees), recursive = FALSE)
}

test_that("a fit's tree strings come back identical from any chunking", {
  d <- toy_data(n = 60, n_treat = 25, p_cont = 1, p_cat = 2, K = 6, seed = 3)
  args <- fit_args(d, graph_split_mu = c(TRUE, FALSE), adj_levels_list_mu = list(path_edges(6), integer(0)),
                   M_mu = 6L, M_tau = 3L, nd = 25L, burn = 5L)
  set.seed(2)
  fit <- run_fit(args)
  for (chunk in c(1L, 7L, 25L, 100L)) {
    expect_identical(round_trip(fit$mu, chunk), fit$mu, info = chunk)
    expect_identical(round_trip(fit$tau, chunk), fit$tau, info = chunk)
  }
  # trees keep their shape over most draws, so most codes say "as before";
  # cutpoints are kept as numbers
  streams <- pack(fit$mu, 25L)[[1]]
  expect_gt(length(streams$cuts), 0)
  codes <- streams$codes
  n <- length(codes) / 4
  expect_gt(mean(codes[seq_len(n)] == as.raw(0)), 0.5)
})

test_that("texts the writer would not produce are kept as they are", {
  trees <- c(
    "1 m 0.10000000000000000555111512312578 \n",  # the writer's text of 0.1
    "1 m 0.1 \n",                                 # same value, shorter text
    "1 m 1e5 \n", "1 m -0 \n", "1 m nan \n", "1 m inf \n", "1 m 0x1p3 \n",
    "1 m 1.5\n",                                  # no space before the newline
    "1 m  \n", "1 m 2 3 \n", " 1 m 2 \n", "",
    "1 r 1 0 0.5 2\n2 m -0.25 \n3 m 2 \n",         # a rule and two leaves
    "1 r 1 0 0.5 2\n2 m -0.25 \n3 m 2 ",          # last newline missing
    "1 m \001 \n", "1 m 2 \n\002\001", "\002", "\003", "7 m 1e-300 \n1 m 4.9406564584124654e-324 \n",
    # cutpoints: the writer's text, other texts of numbers, no number
    "1 r 1 0 -0.25 0\n2 m 1 \n3 m 2 \n", "1 r 1 0 0.50 12\n2 m 1 \n3 m 2 \n",
    "1 r 1 0 x 0\n2 m 1 \n3 m 2 \n", "1 r 1 0 0.5 0 \n2 m 1 \n3 m 2 \n",
    "1 r 1 0 \003 0\n2 m 1 \n3 m 2 \n", "1 r 1 0 0.5 2\n")
  # each text in a draw of its own, next to itself and to a packable tree;
  # then all of them as one draw
  draws <- lapply(trees, function(t) c(t, trees[1], t))
  expect_identical(round_trip(draws, 4L), draws)
  expect_identical(round_trip(list(trees), 1L), list(trees))
})

test_that("packing refuses draws it cannot store and unpacking damaged streams", {
  expect_error(pack(list(c("1 m 1 \n", "1 m 2 \n"), "1 m 1 \n"), 10L),
               "every draw must be a character vector of 2 tree strings")
  expect_error(pack(list(c("1 m 1 \n", NA)), 10L), "draw 1 holds a missing tree string")
  expect_error(pack(list(1), 10L), "every draw must be a character vector")
  expect_error(pack(list("1 m 1 \n"), 0L), "chunk_draws must be at least 1")
  trees <- list(c("1 r 1 0 0.5 2\n2 m 1 \n3 m 2 \n", "1 m 2 \n"),
                c("1 r 1 0 0.5 2\n2 m 1 \n3 m 2 \n", "1 m 3 \n"))
  good <- pack(trees, 10L)[[1]]
  damaged <- list(
    fewer_values = within(good, {
      values_low <- values_low[-(1:6)]
      values_high <- values_high[-(1:2)]
    }),
    split_values = within(good, values_low <- values_low[-1]),
    bad_code = within(good, codes[1] <- as.raw(9)),
    first_draw_as_before = within(good, codes[1] <- as.raw(0)),
    unterminated = within(good, structures <- structures[-length(structures)]),
    no_cuts = within(good, cuts <- raw(0)),
    extra_cut = within(good, cuts <- c(cuts, cuts)))
  for (name in names(damaged)) {
    expect_error(unpack(damaged[[name]], 2L, 2L), "stored draws are damaged", info = name)
  }
  expect_error(unpack(good, 3L, 2L), "stored draws are damaged")
  expect_identical(unpack(good, 2L, 2L), trees)
})

d_draws <- simulate_causal(80, seed = 4)
# Without adaptive coding the controls' mean is the prognostic trees alone, as
# the tree strings give it.
fit_draws_case <- small_fit(d_draws, chains = 2, n_draws = 130, n_burn = 10, n_trees_mu = 8,
                            n_trees_tau = 4, graphs = d_draws$graphs, weights = seq_len(80),
                            prior = orvex_prior(adaptive_coding = FALSE))

# The reading routines on tree strings: what reading packed draws must equal.
string_predict <- function(trees, x_cont, x_cat, levels = NULL, is_tau = TRUE, y_mean = 0,
                           y_sd = 1) {
  out <- NULL
  utils::capture.output(out <- .Call("_orvex_predict_kestrum", trees, x_cont, x_cat, is_tau, y_mean,
                                     y_sd, levels, FALSE, 50L, PACKAGE = "orvex"))
  out
}
string_average <- function(trees, enc, levels, y_sd, weights = NULL) {
  enc <- orvex:::widen_single(enc)
  probs <- orvex:::interval_probs(0.95)  # as summary() asks
  out <- NULL
  utils::capture.output(out <- if (is.null(weights)) {
    .Call("_orvex_compute_SATT", trees, orvex:::native_cont(enc), orvex:::native_cat(enc), TRUE, 0, y_sd,
          probs, levels, FALSE, 50L, PACKAGE = "orvex")
  } else {
    .Call("_orvex_compute_weighted_SATT", trees, orvex:::native_cont(enc), orvex:::native_cat(enc),
          as.numeric(weights), TRUE, 0, y_sd, probs, levels, FALSE, 50L,
          PACKAGE = "orvex")
  })
  c(mean = out$mean, lower = out$quantiles[1L], upper = out$quantiles[2L])
}
packed_predict <- function(draws, x_cont, x_cat, levels = NULL, is_tau = TRUE, y_mean = 0,
                           y_sd = 1) {
  args <- c(orvex:::packed_source(list(orvex:::pack_draws(draws))),
            list(x_cont = x_cont, x_cat = x_cat, levels = levels, is_tau = is_tau,
                 y_mean = y_mean, y_sd = y_sd))
  out <- NULL
  utils::capture.output(out <- .Call("_orvex_predict_packed", args, PACKAGE = "orvex"))
  out
}

test_that("draws are read from several chains and chunks in any order", {
  fit <- fit_draws_case
  all_tau <- orvex:::draw_trees(fit, "tau")
  expect_length(all_tau, 260L)
  pick <- c(260L, 1L, 131L, 100L, 101L, 130L, 5L, 5L)
  expect_identical(orvex:::draw_trees(fit, "tau", pick), all_tau[pick])
  source <- orvex:::packed_source(orvex:::fit_draws(fit, "mu"))
  expect_identical(source$chunk_draws, c(100L, 30L, 100L, 30L))
})

test_that("predictions and averages from packed draws equal the routines on the tree strings", {
  fit <- fit_draws_case
  enc_mu <- orvex:::widen_single(fit$x_mu)
  enc_tau <- fit$x_tau
  whole <- function(ensemble, enc, recipe, is_tau) {
    string_predict(orvex:::draw_trees(fit, ensemble), orvex:::native_cont(enc),
                   orvex:::native_cat(enc), orvex:::level_codes(recipe), is_tau, fit$y_mean,
                   fit$y_sd)
  }
  expect_identical(predict(fit), whole("tau", enc_tau, fit$recipe_tau, TRUE))
  expect_identical(predict(fit, type = "mu"), whole("mu", enc_mu, fit$recipe_mu, FALSE))
  s <- suppressWarnings(summary(fit, by = fit$covariates[[1]] > 0.5))
  treated <- which(fit$z == 1)
  lev <- orvex:::level_codes(fit$recipe_tau)
  tau_trees <- orvex:::draw_trees(fit, "tau")
  average <- function(units, weights = NULL) {
    string_average(tau_trees, orvex:::subset_units(enc_tau, units), lev, fit$y_sd, weights)
  }
  expect_identical(unlist(s$effects["ATT", ]), average(treated))
  expect_identical(unlist(s$effects["ATC", ]), average(which(fit$z == 0)))
  expect_identical(unlist(s$effects["weighted ATE", ]), average(seq_len(80), seq_len(80)))
  expect_identical(unlist(s$effects["weighted ATT", ]), average(treated, treated))
  high <- which(fit$covariates[[1]] > 0.5)
  expect_identical(unlist(s$subgroups[s$subgroups$group == "by = TRUE", c("mean", "lower", "upper")][2, ]),
                   average(intersect(high, treated)))
  one <- treated[1]
  expect_identical(suppressWarnings(summary(fit, subset = one))$subgroups$mean, rep(unname(average(one)["mean"]), 2))
  att <- rowMeans(predict(fit)[, treated])
  expect_equal(as.vector(orvex:::average_draws(fit, list(treated))), att)
  # The summary's diagnostics come from the very draws as_draws() gives.
  main <- as_draws(fit)[, , c("ATT", "ATE", "ATC", "sigma")]
  expect_identical(s$diagnostics, orvex:::convergence_table(unclass(main)))
  expect_equal(s$effects["ATT", "mean"], mean(main[, , "ATT"]))
})

test_that("packed draws of any tree text read as their strings do", {
  set.seed(5)
  value <- function() sprintf("%.32g", rnorm(1))  # the writer's text of a double
  texts <- list(
    stump = function() sprintf("1 r 1 0 0.5 0\n2 m %s \n3 m %s \n", value(), value()),
    lines_reversed = function() sprintf("3 m %s \n2 m %s \n1 r 1 0 0.5 0\n", value(), value()),
    leaf_twice = function() sprintf("1 r 1 0 0.5 0\n2 m %s \n3 m %s \n2 m %s \n", value(),
                                    value(), value()),
    rule_node_leaf_line = function() sprintf("1 m %s \n1 r 1 0 0.5 0\n2 m %s \n3 m %s \n",
                                             value(), value(), value()),
    kept_text = function() sprintf("1 r 1 0 0.25 0\n2 m 0.10 \n3 m %s \n", value()),
    subnormal = function() sprintf("1 r 1 0 0.5 0\n2 m %s \n3 m %s \n", value(),
                                   sprintf("%.32g", 4.9406564584124654e-324)),
    root = function() sprintf("1 m %s \n", value()))
  # each draw: every kind once; shapes repeat from draw to draw, values do not
  draws <- lapply(1:130, function(d) vapply(texts, function(f) f(), ""))
  x_cont <- matrix(c(0.2, 0.7, 0.4, 0.5), nrow = 1)
  x_cat <- matrix(0L, 1, 1)
  expect_identical(packed_predict(draws, x_cont, x_cat, is_tau = FALSE, y_mean = 2, y_sd = 3),
                   string_predict(draws, x_cont, x_cat, is_tau = FALSE, y_mean = 2, y_sd = 3))
  # an input the trees name but the data lack stops both alike
  wide <- list(rep("1 r 1 0 0.5 3\n2 m 1 \n3 m 2 \n", 2))
  expect_error(packed_predict(wide, x_cont, x_cat), "continuous input 3 but only 1")
  expect_error(string_predict(wide, x_cont, x_cat), "continuous input 3 but only 1")
  nan_leaf <- list("1 m nan \n")
  expect_error(packed_predict(nan_leaf, x_cont, x_cat), "node 1 has no readable value")
})
