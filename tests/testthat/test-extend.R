# Extending a fit continues each chain from the exact state it stopped in, so
# the result must equal one run of the total length, bit for bit.

ext_data <- local({
  set.seed(21)
  n <- 70
  x <- data.frame(a = runif(n), b = factor(sample(letters[1:5], n, TRUE)), c = rnorm(n))
  z <- rbinom(n, 1, 0.5)
  y <- x$a + z * (1 + x$c) + rnorm(n, sd = 0.3)
  list(x = x, z = z, y = y)
})

ext_fit <- function(n_draws, thin = 1, ...) {
  orvex(ext_data$y, ext_data$z, ext_data$x, pihat = FALSE, n_trees_mu = 12, n_trees_tau = 6,
        n_burn = 15, n_draws = n_draws, thin = thin, chains = 2, cores = 1, seed = 5, ...)
}

# Everything but the call, which records the arguments as given.
fit_parts <- function(fit) {
  fit <- unclass(fit)
  fit$call <- NULL
  fit
}

path <- cbind(c("a", "b", "c", "d"), c("b", "c", "d", "e"))

test_that("an extended fit equals one run of the total length, wherever its chains run", {
  cases <- list(
    # 30 + 120 draws: the unfinished first chunk is packed again with the new draws.
    list(name = "serial", first = 30, more = 120, args = list()),
    list(name = "whole chunks", first = 100, more = 20, args = list()),
    list(name = "forked", first = 30, more = 40, args = list(), extend = list(cores = 2)),
    list(name = "sparse", first = 25, more = 30, args = list(sparse = TRUE)),
    list(name = "graph", first = 25, more = 30, args = list(graphs = list(b = path), cut_type = 2)),
    list(name = "thinned", first = 20, more = 15, args = list(thin = 3)),
    list(name = "sampled leaf sds", first = 30, more = 25,
         args = list(prior = orvex_prior(sample_sd_mu = TRUE, sample_sd_tau = TRUE))),
    list(name = "adaptive coding", first = 30, more = 120, args = list(prior = orvex_prior(adaptive_coding = TRUE))),
    list(name = "scaled prognostic fit", first = 30, more = 25, args = list(prior = orvex_prior(scale_mu = TRUE))),
    list(name = "sampled effect depth", first = 30, more = 25,
         args = list(prior = orvex_prior(sample_depth_tau = c(0.1, 0.5, 0.9)))),
    list(name = "change moves and leaf shift, on a graph", first = 30, more = 25,
         args = list(moves = orvex_moves(change = 0.4, leaf_shift = TRUE), graphs = list(b = path),
                     cut_type = 2)),
    # Swaps on a fit whose factor is cut along its graph: the graph's rules
    # stay where they are, and the rules of the other inputs swap around them.
    list(name = "swap moves, on a graph", first = 30, more = 25,
         args = list(moves = orvex_moves(change = 0.2, swap = 0.3), graphs = list(b = path), cut_type = 2)),
    # A warm start regrows the trees before the first run only; on a graph
    # the factor cut along it is left alone.
    list(name = "warm start, sparse, swaps", first = 30, more = 25,
         args = list(moves = orvex_moves(warm_start = 4, swap = 0.2), sparse = TRUE)),
    list(name = "warm start, on a graph", first = 30, more = 25,
         args = list(moves = orvex_moves(warm_start = 4), graphs = list(b = path), cut_type = 2)),
    # The companions' states go on too, and their exchange counts add up.
    list(name = "tempered, adaptive coding", first = 30, more = 25,
         args = list(moves = orvex_moves(tempering = c(0.9, 0.7)), prior = orvex_prior(adaptive_coding = TRUE))))
  for (case in cases) {
    full <- do.call(ext_fit, c(list(case$first + case$more), case$args))
    part <- do.call(ext_fit, c(list(case$first), case$args))
    extended <- do.call(extend, c(list(part, case$more), case$extend))
    expect_identical(fit_parts(extended), fit_parts(full), info = case$name)
    expect_identical(predict(extended, type = "tau"), predict(full, type = "tau"), info = case$name)
  }
})

test_that("a fit made before the tree moves could be chosen goes on with grow and prune only", {
  # Fits of version 0.4.0 keep their chains' states but no `moves`.
  off <- ext_fit(30, moves = orvex_moves(change = 0, leaf_shift = FALSE))
  older <- off
  older$moves <- NULL
  expect_identical(as_draws(extend(older, 20)), as_draws(extend(off, 20)))
  shifted <- off
  shifted$moves <- orvex_moves(leaf_shift = TRUE)
  expect_false(identical(as_draws(extend(older, 20)), as_draws(extend(shifted, 20))))
})

test_that("a tempered chain's companions keep checked states and count their exchanges", {
  fit <- ext_fit(30, moves = orvex_moves(tempering = 0.8))
  expect_identical(dim(fit$exchanges), c(2L, 1L, 2L))
  # One proposal per iteration; some, not all, accepted.
  expect_true(all(fit$exchanges[, , "proposed"] == 45))
  expect_true(all(fit$exchanges[, , "accepted"] > 0 & fit$exchanges[, , "accepted"] < 45))
  rate <- round(100 * sum(fit$exchanges[, , "accepted"]) / 90)
  expect_output(print(fit), paste0("Tempering: companions at likelihood powers 0.8; exchanges accepted ", rate, "%"),
                fixed = TRUE)
  damaged <- fit
  damaged$state[[2]]$companions[[1]]$sigma <- 2 * damaged$state[[2]]$companions[[1]]$sigma
  expect_error(extend(damaged, 10), "the state of chain 2's companion 1 does not match its checksum")
  expect_error(orvex(rbinom(40, 1, 0.5), rbinom(40, 1, 0.5), data.frame(a = runif(40)), pihat = FALSE,
                     chains = 1, n_draws = 5, n_burn = 5, moves = orvex_moves(tempering = 0.9)),
               "`moves`: tempering needs a continuous outcome")
})

test_that("a fit read back from a file, or extended twice, goes on as one run", {
  full <- ext_fit(90)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(ext_fit(40), file)
  twice <- extend(extend(readRDS(file), 20), 30)
  expect_identical(fit_parts(twice), fit_parts(full))
  expect_identical(twice$call$n_draws, 90)
})

test_that("chains extended on a cluster give the same draws", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  expect_identical(fit_parts(extend(ext_fit(30), 30, cluster = cl)), fit_parts(ext_fit(60)))
})

test_that("a damaged or foreign state is refused and the fit is left as it was", {
  fit <- ext_fit(30)
  before <- fit
  expect_error(extend(fit, 0), "`n_draws` must be a whole number >= 1 or \"auto\"")
  expect_error(extend(fit, "more"), "`n_draws` must be a whole number >= 1 or \"auto\"")
  expect_error(ext_fit("Auto"), "`n_draws` must be a whole number >= 1 or \"auto\"")
  expect_error(extend(list(), 10), "`fit` must be a fit made by orvex")
  old <- fit
  old$state <- NULL
  expect_error(extend(old, 10), "does not keep its chains' states")
  bad <- fit
  bad$state[[2]]$residuals[3] <- bad$state[[2]]$residuals[3] + 1e-12
  expect_error(extend(bad, 10), "state of chain 2 does not match its checksum")
  lost <- fit
  lost$state[[1]]$sigma <- NULL
  expect_error(extend(lost, 10), "state of chain 1 is incomplete")
  expect_identical(fit, before)
})

test_that("leaf orders that do not match the trees stop the sampler with a message", {
  fit <- ext_fit(30)
  state <- orvex:::restore_state(fit$state[[1]], 1)
  state$mu_order[1:2] <- state$mu_order[c(1L, 1L)]
  run <- list(n_draws = 40L, n_burn = 15L, thin = 1L, verbose = FALSE, print_every = 100L)
  model <- list(n_trees_mu = 12L, n_trees_tau = 6L, sparse = FALSE, cut_type = c(0L, 0L),
                prior = fit$prior)
  args <- orvex:::sampler_args(orvex:::fit_data(fit), model, run)
  expect_error(orvex:::run_chain(list(seed = state$seed, state = state), args),
               "state\\$mu_order does not list the observations of leaf")
})

test_that("draws chosen automatically stop at the diagnostics or the budget, and say which", {
  fit <- ext_fit("auto", max_draws = 300)
  expect_identical(fit$stopping$rule, "draw budget")
  expect_lte(fit$n_draws + (fit$n_burn - 15) / fit$thin, 300)
  expect_output(print(fit), "Number of draws: chosen automatically: stopped at the budget of 300 draws")
  expect_output(print(suppressWarnings(summary(fit))), "stopped at the budget of 300 draws")
  quick <- extend(ext_fit(100), "auto", max_seconds = 1e-3)
  expect_identical(quick$stopping$rule, "time budget")
  expect_error(ext_fit("auto", max_seconds = -1), "`max_seconds` must be a single positive number")
  expect_error(ext_fit("auto", max_draws = 0), "`max_draws` must be")
})

test_that("thinning the kept draws gives the fit of that thinning, and long automatic runs stay small", {
  # 250 draws thinned by 4 keep draws 2, 6, ..., 250: a burn-in of 16 and thin 4.
  thinned <- orvex:::thin_kept_draws(ext_fit(250), 4)
  direct <- orvex(ext_data$y, ext_data$z, ext_data$x, pihat = FALSE, n_trees_mu = 12,
                  n_trees_tau = 6, n_burn = 16, thin = 4, n_draws = 63, chains = 2, cores = 1, seed = 5)
  expect_identical(fit_parts(thinned), fit_parts(direct))
  expect_identical(fit_parts(extend(thinned, 30)), fit_parts(extend(direct, 30)))

  # Rounds that would pass 150 kept draws per chain thin them first; the
  # budget counts iterations at the first thinning.
  add <- function(fit, k, round) orvex:::continue_fit(fit, k, 1L, NULL, FALSE, 100L, FALSE, round)
  auto <- orvex:::until_converged(ext_fit(100), list(draws = 1500L, seconds = Inf, keep = 150L),
                                  proc.time()[["elapsed"]], 100L, add)
  expect_gt(auto$thin, 1L)
  expect_lte(auto$n_draws, 150L)
  expect_lte(orvex:::chain_iterations(auto) - 15L, 1500L)
  again <- orvex(ext_data$y, ext_data$z, ext_data$x, pihat = FALSE, n_trees_mu = 12, n_trees_tau = 6,
                 n_burn = auto$n_burn, thin = auto$thin, n_draws = auto$n_draws, chains = 2, cores = 1,
                 seed = 5)
  expect_output(print(auto), "one iteration in [0-9]+ kept, to hold at most 150 draws per chain")
  auto$stopping <- NULL
  expect_identical(fit_parts(auto), fit_parts(again))
  expect_identical(orvex:::thinning_factor(100L, 400L, 150L), 4L)
  expect_identical(orvex:::thinning_factor(100L, 50L, 150L), 1L)
  expect_true(is.na(orvex:::thinning_factor(150L, 1L, 150L)))
})

test_that("moving the first draws into the burn-in gives the fit of that longer burn-in", {
  fit <- ext_fit(250)
  shorter <- orvex:::discard_first_half(fit)
  longer_burn <- orvex(ext_data$y, ext_data$z, ext_data$x, pihat = FALSE, n_trees_mu = 12,
                       n_trees_tau = 6, n_burn = 115, n_draws = 150, thin = 1, chains = 2, cores = 1, seed = 5)
  expect_identical(fit_parts(shorter), fit_parts(longer_burn))
  expect_identical(fit_parts(extend(shorter, 20)), fit_parts(extend(longer_burn, 20)))
  expect_null(orvex:::discard_first_half(ext_fit(150)))
})
