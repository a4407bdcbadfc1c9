# The R interface: argument checks, data preparation, row order, graph
# encoding, chains and reproducibility.

d <- simulate_causal(60, seed = 3)

test_that("bad arguments stop before any native call, naming the argument", {
  x <- d$x
  bad_graph <- d$graphs$region
  bad_graph[1, 3] <- 1
  renamed <- d$graphs$region
  dimnames(renamed) <- list(paste0("q", 1:12), paste0("q", 1:12))
  one_level <- x
  one_level$g <- factor(rep("a", 60))
  chr <- x
  chr$region <- as.character(chr$region)
  with_na <- x
  with_na$x1[5] <- NA
  with_inf <- x
  with_inf$x2[7] <- Inf
  with_nan <- x
  with_nan$x1[2] <- NaN
  fac_na <- x
  fac_na$region[3] <- NA
  other_mod <- x
  other_mod$x1 <- other_mod$x1 + 1
  cases <- list(
    list(list(y = replace(d$y, 4, NA)), "`y` contains missing or non-finite"),
    list(list(y = replace(d$y, 4, Inf)), "`y` contains missing or non-finite"),
    list(list(y = as.character(d$y)), "`y` must be a numeric vector"),
    list(list(y = rep(1, 60)), "`y` is constant"),
    list(list(z = replace(d$z, 1, 2)), "`z` must take only the values 0 and 1"),
    list(list(z = replace(d$z, 1, NA)), "`z` contains missing"),
    list(list(z = factor(d$z)), "`z` must be a logical or 0/1"),
    list(list(z = rep(0, 60)), "`z` must mark at least two treated"),
    list(list(z = rep(TRUE, 60)), "`z` must mark at least two control"),
    list(list(z = d$z[-1]), "`z` has length 59 but `y` has length 60"),
    list(list(x_control = x[-1, ]), "`x_control` has 59 rows but `y` has length 60"),
    list(list(x_moderate = x[-1, ]), "`x_moderate` has 59 rows"),
    list(list(x_control = with_na), "column `x1` of `x_control` contains missing"),
    list(list(x_control = with_nan), "column `x1` of `x_control` contains missing"),
    list(list(x_moderate = with_inf), "column `x2` of `x_moderate` contains missing or non-finite"),
    list(list(x_control = fac_na), "column `region` of `x_control` contains missing"),
    list(list(x_control = chr), "column `region` of `x_control` is character"),
    list(list(x_control = one_level), "column `g` of `x_control` is a factor with fewer than two levels"),
    list(list(x_control = as.matrix(x)), "`x_control` must be a numeric matrix or a data frame"),
    list(list(x_control = x, x_moderate = other_mod), "both have a column `x1` but with different values"),
    list(list(graphs = list(region = bad_graph)), "`graphs\\$region` is not symmetric"),
    list(list(graphs = list(region = renamed)), "`graphs\\$region` must be a 12 x 12 matrix with the levels"),
    list(list(graphs = list(region = unname(d$graphs$region))), "`graphs\\$region` must be a 12 x 12"),
    list(list(graphs = list(region = cbind(c("r01", "r02"), c("r02", "zz")))), "names levels that `region` does not have: zz"),
    list(list(graphs = list(region = data.frame(a = "r01", b = "r02"))), "`graphs\\$region` has a single edge"),
    list(list(graphs = list(x1 = d$graphs$region)), "`graphs` names `x1`, which is not a factor column"),
    list(list(graphs = d$graphs$region), "`graphs` must be a list named by factor columns"),
    list(list(pihat = replace(d$pihat, 1, 1.5)), "`pihat` must lie in \\[0, 1\\]"),
    list(list(pihat = d$pihat[-1]), "`pihat` has length 59"),
    list(list(weights = replace(rep(1, 60), 2, -1)), "`weights` must lie in \\[0"),
    list(list(weights = ifelse(d$z == 1, 0, 1)), "`weights` must have a positive sum over the treated"),
    list(list(n_draws = 0), "`n_draws` must be a whole number >= 1"),
    list(list(n_burn = -1), "`n_burn` must be a whole number >= 0"),
    list(list(thin = 1.5), "`thin` must be a whole number >= 1"),
    list(list(n_trees_tau = NA), "`n_trees_tau` must be a whole number >= 1"),
    list(list(chains = 0), "`chains` must be a whole number >= 1"),
    list(list(cores = "2"), "`cores` must be a whole number >= 1"),
    list(list(print_every = 0), "`print_every` must be a whole number >= 1"),
    list(list(n_draws = 3e9), "`n_draws` must be a whole number"),
    list(list(n_draws = 1e6, thin = 1e4), "must not exceed"),
    list(list(cut_type = 4), "`cut_type` must be one or two of the values 0, 1, 2, 3"),
    list(list(sparse = NA), "`sparse` must be TRUE or FALSE"),
    list(list(verbose = "yes"), "`verbose` must be TRUE or FALSE"),
    list(list(seed = 1.5), "`seed` must be NULL or a single whole number"),
    list(list(cluster = "localhost"), "`cluster` must be NULL or a cluster"),
    list(list(prior = list(sd_mu = 2)), "`prior` must be made by orvex_prior"),
    list(list(moves = list(change = 0.4)), "`moves` must be made by orvex_moves")
  )
  for (case in cases) {
    args <- list(y = d$y, z = d$z, x_control = x, n_draws = 5, n_burn = 0)
    args[names(case[[1]])] <- case[[1]]
    expect_error(do.call(orvex, args), case[[2]], info = case[[2]])
  }
})

test_that("prior settings are checked", {
  cases <- list(
    list(list(sd_tau = 0), "`sd_tau` must be a single positive number"),
    list(list(nu = -1), "`nu` must be a single positive number"),
    list(list(q = 1), "`q` must be a single number between 0 and 1"),
    list(list(sighat = NA), "`sighat` must be a single positive number"),
    list(list(depth_tau = c(1, 2)), "`depth_tau` must be two numbers: a base at least 0 and below 1"),
    list(list(depth_mu = 0.95), "`depth_mu` must be two numbers"),
    list(list(depth_mu = c(0.5, -1)), "`depth_mu` must be two numbers"),
    list(list(sample_sd_mu = NA), "`sample_sd_mu` must be TRUE or FALSE"),
    list(list(sample_sd_tau = "yes"), "`sample_sd_tau` must be TRUE or FALSE"),
    list(list(adaptive_coding = 1), "`adaptive_coding` must be TRUE or FALSE"),
    list(list(scale_mu = c(TRUE, TRUE)), "`scale_mu` must be TRUE or FALSE"),
    list(list(sample_depth_tau = NA), "`sample_depth_tau` must be TRUE, FALSE, or at least two"),
    list(list(sample_depth_tau = 0.3), "`sample_depth_tau` must be TRUE, FALSE, or at least two"),
    list(list(sample_depth_tau = c(0.2, 1)), "`sample_depth_tau` must be TRUE, FALSE, or at least two"),
    list(list(sample_depth_tau = c(0.2, 0.2)), "`sample_depth_tau` must be TRUE, FALSE, or at least two")
  )
  for (case in cases) expect_error(do.call(orvex_prior, case[[1]]), case[[2]], info = case[[2]])
  moves <- list(list(list(change = 1), "`change` must be NULL or a single number, at least 0 and below 1"),
                list(list(change = -0.1), "`change` must be NULL or a single number"),
                list(list(change = NA_real_), "`change` must be NULL or a single number"),
                list(list(leaf_shift = NA), "`leaf_shift` must be TRUE or FALSE"),
                list(list(tempering = 1), "`tempering` must be NULL or powers that decrease"),
                list(list(tempering = c(0.8, 0.9)), "`tempering` must be NULL or powers that decrease"),
                list(list(tempering = c(0.9, 0)), "`tempering` must be NULL or powers that decrease"),
                list(list(tempering = "0.9"), "`tempering` must be NULL or powers that decrease"),
                list(list(tempering = numeric()), "`tempering` must be NULL or powers that decrease"),
                list(list(swap = 1), "`swap` must be NULL or a single number, at least 0 and below 1"),
                list(list(swap = NA_real_), "`swap` must be NULL or a single number"),
                list(list(change = 0.5, swap = 0.5), "`change` and `swap` must add up to less than 1"),
                list(list(warm_start = -1), "`warm_start` must be a whole number of sweeps from 0 to 1000"),
                list(list(warm_start = 2.5), "`warm_start` must be a whole number"),
                list(list(warm_start = 1001), "`warm_start` must be a whole number"),
                list(list(warm_start = NA), "`warm_start` must be a whole number"))
  for (case in moves) expect_error(do.call(orvex_moves, case[[1]]), case[[2]], info = case[[2]])
})

test_that("each ensemble's depth prior reaches the sampler", {
  d <- simulate_causal(60, seed = 3)
  flat <- small_fit(d, chains = 1, prior = orvex_prior(depth_tau = c(0, 2)))
  expect_true(all(flat$varcount_tau == 0))
  expect_true(any(flat$varcount_mu > 0))
  shallow <- small_fit(d, chains = 1, prior = orvex_prior(depth_mu = c(0.25, 3)))
  default <- small_fit(d, chains = 1)
  expect_lt(mean(shallow$varcount_mu), mean(default$varcount_mu))
})

test_that("the prior's coding, effect depth, tree counts, thinning and tree moves left unset follow the outcome's model, and set ones stand", {
  # `drawn`: whether the chain draws the effect depth's base, and with what
  # power; `effect`: the number of effect trees; `moves`: the shares of change
  # and swap proposals.
  d <- simulate_causal(60, seed = 3)
  binary_y <- as.numeric(d$y > stats::median(d$y))
  site <- rep(1:4, 15)
  cases <- list(
    list(args = list(), coded = TRUE, depth = c(0.25, 2), trees = 50L, thin = 3L, drawn = 2, effect = 25L,
         moves = c(0.4, 0.1)),
    list(args = list(y = binary_y), coded = FALSE, depth = c(0.95, 1), trees = 50L, thin = 3L, drawn = NULL,
         effect = 5L, moves = c(0.4, 0.1)),
    list(args = list(groups = site), coded = FALSE, depth = c(0.95, 2), trees = 200L, thin = 1L, drawn = NULL,
         effect = 25L, moves = c(0, 0)),
    list(args = list(prior = orvex_prior(adaptive_coding = FALSE), moves = orvex_moves(change = 0.2)),
         coded = FALSE, depth = c(0.25, 2), trees = 50L, thin = 3L, drawn = 2, effect = 25L, moves = c(0.2, 0)),
    list(args = list(prior = orvex_prior(depth_tau = c(0.5, 3)), moves = orvex_moves(leaf_shift = TRUE)),
         coded = TRUE, depth = c(0.5, 3), trees = 50L, thin = 3L, drawn = NULL, effect = 25L, moves = c(0.4, 0.1)),
    list(args = list(prior = orvex_prior(depth_tau = c(0.5, 3), sample_depth_tau = TRUE)), coded = TRUE,
         depth = c(0.5, 3), trees = 50L, thin = 3L, drawn = 3, effect = 25L, moves = c(0.4, 0.1)),
    list(args = list(prior = orvex_prior(sample_depth_tau = FALSE), n_trees_tau = 40), coded = TRUE,
         depth = c(0.25, 2), trees = 50L, thin = 3L, drawn = NULL, effect = 40L, moves = c(0.4, 0.1)),
    list(args = list(groups = site, n_trees_mu = 30, thin = 2, n_trees_tau = 50,
                     moves = orvex_moves(change = 0.3, swap = 0.2)), coded = FALSE,
         depth = c(0.95, 2), trees = 30L, thin = 2L, drawn = NULL, effect = 50L, moves = c(0.3, 0.2)),
    list(args = list(y = binary_y, n_trees_mu = 120, thin = 2,
                     prior = orvex_prior(adaptive_coding = TRUE, depth_tau = c(0.25, 2), sample_depth_tau = TRUE)),
         coded = TRUE, depth = c(0.25, 2), trees = 120L, thin = 2L, drawn = 2, effect = 5L, moves = c(0.4, 0.1)))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    args <- modifyList(list(d, n_draws = 5, n_burn = 5), case$args)
    # small_fit() sets the prognostic trees and thinning; NULL leaves them to the default.
    if (is.null(case$args$n_trees_mu)) args["n_trees_mu"] <- list(NULL)
    if (is.null(case$args$thin)) args["thin"] <- list(NULL)
    if (is.null(case$args$n_trees_tau)) args["n_trees_tau"] <- list(NULL)
    fit <- suppressWarnings(do.call(small_fit, args))
    expect_identical(fit$prior$adaptive_coding, case$coded, info = i)
    expect_identical(fit$prior$depth_tau, case$depth, info = i)
    expect_identical(fit$n_trees_mu, case$trees, info = i)
    expect_identical(fit$n_trees_tau, case$effect, info = i)
    expect_identical(fit$thin, case$thin, info = i)
    expect_identical(c(fit$moves$change, fit$moves$swap), case$moves, info = i)
    # The coding draws exist exactly when the treatment was coded adaptively.
    expect_identical(!is.null(fit$coding), case$coded, info = i)
    if (is.null(case$drawn)) {
      expect_null(fit$depth_tau, info = i)
    } else {
      expect_true(all(fit$depth_tau[, "base", ] %in% fit$prior$sample_depth_tau), info = i)
      expect_true(all(fit$depth_tau[, "power", ] == case$drawn), info = i)
    }
  }
  # The default's shares reach the sampler: the same fit as with them set.
  set_default <- suppressWarnings(small_fit(d, n_draws = 5, n_burn = 5))
  set_by_hand <- suppressWarnings(small_fit(d, n_draws = 5, n_burn = 5, moves = orvex_moves(change = 0.4, swap = 0.1)))
  grow_prune <- suppressWarnings(small_fit(d, n_draws = 5, n_burn = 5, moves = orvex_moves(change = 0, swap = 0)))
  expect_identical(as_draws(set_default), as_draws(set_by_hand))
  expect_false(identical(as_draws(set_default), as_draws(grow_prune)))
})

test_that("under adaptive coding or a scaled prognostic fit every reader gives the effect and the controls' mean", {
  # Under adaptive coding the effect trees are fitted to every unit with
  # basis b_0 or b_1 and kept as (b_1 - b_0) tau(x); the controls' mean is
  # mu(x) + b_0 tau(x). A scaled prognostic fit keeps its trees as eta f(x).
  # Readers that dropped a part would miss the truth by about half the effect
  # or the prognostic fit's spread.
  d <- simulate_causal(300, seed = 8, noise = 0.3)
  priors <- list(coding = orvex_prior(adaptive_coding = TRUE, scale_mu = FALSE),
                 scale = orvex_prior(adaptive_coding = FALSE, scale_mu = TRUE),
                 both = orvex_prior(adaptive_coding = TRUE, scale_mu = TRUE))
  rmse <- function(a, b) sqrt(mean((a - b)^2))
  for (name in names(priors)) {
    prior <- priors[[name]]
    fit <- small_fit(d, prior = prior, n_trees_mu = 50, n_trees_tau = 20, n_draws = 150, n_burn = 150,
                     pihat = d$pihat)
    if (prior$adaptive_coding) expect_identical(dim(fit$coding), c(300L, 2L, 1L), info = name)
    if (prior$scale_mu) {
      expect_identical(dim(fit$mu_scale), c(300L, 1L), info = name)
      expect_true(all(is.finite(fit$mu_scale)) && stats::sd(fit$mu_scale) > 0, info = name)
    }
    tau <- colMeans(predict(fit))
    expect_lt(rmse(tau, d$tau), 0.3)
    expect_lt(rmse(colMeans(predict(fit, type = "mu")), d$mu), 0.3)
    expect_lt(rmse(colMeans(predict(fit, type = "y")), d$mu + d$z * d$tau), 0.3)
    # New data go through the same readers.
    new <- d$x[1:20, ]
    expect_equal(colMeans(predict(fit, new, type = "mu", pihat = d$pihat[1:20])),
                 colMeans(predict(fit, type = "mu"))[1:20], ignore_attr = TRUE, info = name)
    ate <- as.vector(orvex:::main_draws(fit)[, , "ATE"])
    expect_equal(rowMeans(predict(fit)), ate, info = name)
    expect_lt(abs(mean(ate) - mean(d$tau)), 0.15)
  }
})

test_that("graphs become pairs of level codes in the factor's level order", {
  lev <- c("a", "b", "c", "d")
  pairs <- function(...) matrix(as.integer(c(...)), ncol = 2L, byrow = TRUE)
  # A path a-b-c-d given with its dimnames in reverse order: codes 0-1, 1-2, 2-3.
  path <- pairs(0, 1, 1, 2, 2, 3)
  rev_path <- path_graph(rev(lev))
  star <- matrix(0, 4, 4, dimnames = list(lev, lev))
  star["c", c("a", "b", "d")] <- star[c("a", "b", "d"), "c"] <- 1
  cases <- list(
    list(path_graph(lev), path),
    list(rev_path, path),
    list(data.frame(from = c("a", "c", "c"), to = c("b", "b", "d")), path),
    list(cbind(c("b", "c", "d", "a"), c("a", "b", "c", "b")), path),
    # star around c (code 2); TRUE/FALSE entries and a self-loop on the
    # diagonal make no difference
    list(star, pairs(0, 2, 1, 2, 2, 3)),
    list(star != 0 | diag(4) == 1, pairs(0, 2, 1, 2, 2, 3))
  )
  for (i in seq_along(cases)) {
    expect_identical(orvex:::graph_edges(cases[[i]][[1]], lev, "g"), cases[[i]][[2]], info = i)
  }
})

test_that("graph splits send connected sets of levels to each leaf", {
  # One effect tree on a factor whose levels() order is scrambled against the
  # path: with the graph every leaf holds an interval of the path, so along
  # the path each value of the effect forms a single run.
  d15 <- simulate_causal(200, seed = 4, n_levels = 15, x2_effect = 0, region_effect = 1.5)
  path <- levels(d15$x$region)
  x <- d15$x
  x$region <- factor(x$region, levels = path[c(9, 2, 14, 6, 11, 1, 15, 4, 8, 13, 3, 10, 5, 12, 7)])
  edges <- data.frame(from = path[-15], to = path[-1])
  cases <- expand.grid(cut_type = 0:3, form = c("adjacency", "edge list", "none"),
                       stringsAsFactors = FALSE)
  cases <- cases[cases$form != "none" | cases$cut_type == 0, ]
  for (k in seq_len(nrow(cases))) {
    graphs <- switch(cases$form[k], adjacency = d15$graphs, "edge list" = list(region = edges))
    fit <- orvex(d15$y, d15$z, x, x_moderate = x["region"], graphs = graphs,
                 cut_type = cases$cut_type[k], n_trees_mu = 20, n_trees_tau = 1,
                 n_draws = 100, n_burn = 50, chains = 1, pihat = FALSE, seed = 2)
    tau <- predict(fit, data.frame(region = path))
    scattered <- sum(apply(tau, 1, function(v) anyDuplicated(rle(v)$values) > 0))
    info <- paste(cases$form[k], cases$cut_type[k])
    if (cases$form[k] == "none") expect_gt(scattered, 50, label = info) else expect_identical(scattered, 0L, info = info)
  }
})

test_that("covariates are encoded as the sampler reads them", {
  x <- data.frame(a = c(2, 4, 3, 2, 6, 4), k = c(5, 5, 5, 5, 5, 5),
                  g = factor(c("y", "x", "w", "x", "y", "w"), levels = c("y", "x", "w")),
                  h = factor(c("u", "u", "v", "v", "v", "u")), l = c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE))
  graphs <- list(g = path_graph(c("w", "x", "y")), h = path_graph(c("u", "v")))
  r <- orvex:::covariate_recipe(x, 1:6, graphs, "x", "the units")
  # the constant column is left out; h has two levels, so its graph adds nothing
  expect_identical(orvex:::recipe_columns(r), c("a", "l", "g", "h"))
  expect_identical(unname(r$graph), c(TRUE, FALSE))
  # g's levels in levels() order y, x, w: the path w-x-y joins codes 2-1 and 1-0
  expect_identical(r$edges$g, matrix(c(0L, 1L, 1L, 2L), ncol = 2L))
  enc <- orvex:::encode_covariates(r, x, "x")
  expect_equal(enc$cont, rbind(c(-1, 0, -0.5, -1, 1, 0), c(1, -1, 1, 1, -1, 1)))
  expect_identical(enc$cat, rbind(c(0L, 1L, 2L, 1L, 0L, 2L), c(0L, 0L, 1L, 1L, 1L, 0L)))
  expect_identical(orvex:::level_codes(r), list(0:2, 0:1))
  # ranges come from the units an ensemble sees: here units 2 and 3
  r23 <- orvex:::covariate_recipe(x, 2:3, list(), "x", "the treated units")
  expect_equal(orvex:::encode_covariates(r23, x, "x")$cont[1, ], c(-3, 1, -1, -3, 5, 1))
  expect_error(orvex:::covariate_recipe(x[c("k")], 1:6, list(), "x_moderate", "the treated units"),
               "`x_moderate` has no column that varies over the treated units")
})

test_that("the default residual sd is least squares, with large factors absorbed", {
  set.seed(11)
  design <- function(n, ...) {
    x <- data.frame(a = runif(n), ...)
    r <- orvex:::covariate_recipe(x, seq_len(n), list(), "x", "the units")
    list(x = x, r = r, enc = orvex:::encode_covariates(r, x, "x"), z = rep(0:1, length.out = n))
  }
  lm_sigma <- function(d, y) summary(stats::lm(y ~ ., data = cbind(d$x, z = d$z, y = y)))$sigma

  # Small designs keep the dummy least squares exactly as it has always been
  # computed, so that fits without sighat do not change.
  small <- design(300, g = factor(sample(letters[1:6], 300, TRUE)), h = factor(sample(1:3, 300, TRUE)))
  y <- rnorm(300) + small$x$a
  x <- cbind(1, small$z, t(small$enc$cont))
  for (j in 1:2) x <- cbind(x, outer(small$enc$cat[j, ], seq_len(nlevels(small$x[[j + 1]]) - 1L), "==") + 0)
  expect_identical(orvex:::residual_sd(y, small$z, small$enc, small$r),
                   sqrt(sum(stats::lm.fit(x, y)$residuals^2) / (300 - 10)))

  # Above 100 columns: the same value as the full least squares, for one large
  # factor beside a small one, two large ones, and levels never seen.
  cases <- list(
    one = design(1500, g = factor(sample(300, 1500, TRUE)), h = factor(sample(1:3, 1500, TRUE))),
    two = design(1500, g = factor(sample(120, 1500, TRUE)), h = factor(sample(90, 1500, TRUE))),
    unseen = design(1500, g = factor(sample(150, 1500, TRUE), levels = 1:400))
  )
  for (k in names(cases)) {
    d <- cases[[k]]
    y <- rnorm(1500) + d$enc$cat[1, ] / 100 + d$z
    expect_equal(orvex:::residual_sd(y, d$z, d$enc, d$r), lm_sigma(d, y), tolerance = 1e-10, info = k)
  }

  # No degrees of freedom left (every unit its own level): the outcome's sd.
  tiny <- design(60, g = factor(seq_len(60), levels = 1:120), h = factor(rep(1:2, 30)))
  y <- rnorm(60)
  expect_identical(orvex:::residual_sd(y, tiny$z, tiny$enc, tiny$r), stats::sd(y))
})

fit <- small_fit(d, pihat = d$pihat, graphs = d$graphs, weights = seq_len(60))

test_that("predictions come back in the order of the rows given", {
  perm <- c(17, 3, 60, 1, 44, 29, 8, 8)
  for (type in c("tau", "mu", "y")) {
    all <- predict(fit, type = type, pihat = d$pihat)
    expect_identical(dim(all), c(40L, 60L))
    expect_equal(predict(fit, d$x, type = type, pihat = d$pihat, z = d$z), all, info = type)
    shuffled <- predict(fit, d$x[perm, ], type = type, pihat = d$pihat[perm], z = d$z[perm])
    expect_equal(unname(shuffled), unname(all[, perm]), info = type)
    single <- predict(fit, d$x[perm[1], ], type = type, pihat = d$pihat[perm[1]], z = d$z[perm[1]])
    expect_equal(unname(single), unname(all[, perm[1], drop = FALSE]), info = type)
  }
  tau <- predict(fit, type = "tau")
  expect_equal(predict(fit, type = "y"), predict(fit, type = "mu") + tau * rep(d$z, each = 40))
  s <- predict(fit, type = "tau", summary = TRUE, level = 0.5)
  expect_equal(s$mean, unname(colMeans(tau)))
  expect_true(all(s$lower <= s$mean & s$mean <= s$upper))
  expect_equal(s$upper[5], unname(quantile(tau[, 5], 0.75, type = 5)))
  named <- d$x
  rownames(named) <- paste0("unit", 1:60)
  expect_identical(colnames(predict(fit, named[c(9, 2), ], pihat = d$pihat[c(9, 2)])), c("unit9", "unit2"))
})

test_that("new data that do not fit the recipe are refused clearly", {
  unseen <- d$x[1:3, ]
  unseen$region <- factor(c("r01", "r99", "r02"))
  shifted <- d$x[1:3, ]
  shifted$x2 <- as.character(shifted$x2)
  cases <- list(
    list(list(newdata = unseen), "column `region` of `newdata` has levels not seen in fitting: r99"),
    list(list(newdata = d$x[1:3, c("x1", "x3", "region")]), "`newdata` lacks the column `x2`"),
    list(list(newdata = d$x[1:3, "x1", drop = FALSE], type = "mu", pihat = d$pihat[1:3]),
         "`newdata` lacks the columns `x2`, `x3`, `region`"),
    list(list(newdata = shifted), "column `x2` of `newdata` must be numeric"),
    list(list(newdata = d$x[1:3, ], type = "mu"), "`pihat` is needed"),
    list(list(newdata = d$x[1:3, ], type = "y", pihat = d$pihat[1:3]), "`z` is needed"),
    list(list(newdata = d$x[1:3, ], type = "y", pihat = d$pihat[1:3], z = c(0, 1, 3)),
         "`z` must take only the values 0 and 1"),
    list(list(newdata = d$x[0, ]), "`newdata` has no rows"),
    list(list(type = "cate"), "'arg' should be one of"),
    list(list(level = 95), "`level` must be a single number between 0 and 1")
  )
  for (case in cases) {
    expect_error(do.call(predict, c(list(fit), case[[1]])), case[[2]], info = case[[2]])
  }
})

test_that("summary averages the effect over the treated units and over all units", {
  s <- suppressWarnings(summary(fit, level = 0.9))
  tau <- predict(fit, type = "tau")
  treated <- d$z == 1
  # the routine's averages agree with averages of the per-unit draws
  expect_equal(s$effects["ATT", "mean"], mean(tau[, treated]))
  expect_equal(s$effects["ATE", "mean"], mean(tau))
  expect_equal(s$effects["ATT", "lower"], quantile(rowMeans(tau[, treated]), 0.05, type = 5, names = FALSE))
  w <- seq_len(60)
  expect_equal(s$effects["weighted ATT", "mean"],
               mean(tau[, treated] %*% w[treated]) / sum(w[treated]))
  expect_equal(s$effects["weighted ATE", "upper"],
               quantile(tau %*% w / sum(w), 0.95, type = 5, names = FALSE))
  expect_output(print(s), "weighted ATT")
  expect_output(print(fit), "Effect ensemble: 10 trees on 4 continuous inputs and 1 factor \\(1 with a graph\\)")
  expect_output(print(fit), "Propensity score: given by the user (an input of both ensembles)", fixed = TRUE)
})

test_that("the same seed gives the same chains wherever they run", {
  trees <- function(fit, ensemble) orvex:::draw_trees(fit, ensemble)
  base <- small_fit(d, chains = 2, seed = 11)
  expect_identical(dim(base$sigma), c(60L, 2L))
  expect_length(trees(base, "tau"), 80L)
  expect_false(identical(trees(base, "tau")[1:40], trees(base, "tau")[41:80]))
  forked <- small_fit(d, chains = 2, cores = 2, seed = 11)
  expect_identical(trees(forked, "tau"), trees(base, "tau"))
  expect_identical(trees(forked, "mu"), trees(base, "mu"))
  expect_identical(forked$sigma, base$sigma)
  expect_identical(forked$varcount_mu, base$varcount_mu)
  # a chain's stream depends on its index only: chain 1 of a two-chain run is
  # the one-chain run
  one <- small_fit(d, chains = 1, seed = 11)
  expect_identical(trees(one, "mu"), trees(base, "mu")[1:40])
  expect_false(identical(small_fit(d, seed = 12)$sigma, one$sigma))
  s <- suppressWarnings(summary(base))
  expect_identical(rownames(s$diagnostics), c("ATT", "ATE", "ATC", "sigma"))
  expect_true(all(is.finite(as.matrix(s$diagnostics))))
  expect_output(print(s), "split R-hat")
})

test_that("chains and chunked prediction run on a PSOCK cluster", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  base <- small_fit(d, chains = 3, seed = 11)
  remote <- small_fit(d, chains = 3, seed = 11, cluster = cl)
  expect_identical(orvex:::draw_trees(remote, "mu"), orvex:::draw_trees(base, "mu"))
  expect_identical(remote$sigma, base$sigma)
  expect_identical(predict(base, type = "mu", pihat = d$pihat, cluster = cl, chunk_size = 7),
                   predict(base, type = "mu", pihat = d$pihat))
})

test_that("workers' console lines reach the user labelled by chain", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  verbose_fit <- function(...) invisible(small_fit(d, chains = 3, verbose = TRUE, print_every = 20, ...))
  serial <- capture.output(verbose_fit(cores = 1))
  expect_match(serial[1], "^n_train = 60")
  runs <- list(forked = function() verbose_fit(cores = 2), cluster = function() verbose_fit(cluster = cl))
  for (where in names(runs)) {
    out <- capture.output(runs[[where]]())
    chain <- as.integer(sub("^chain ([0-9]+): .*", "\\1", out))
    expect_false(anyNA(chain), info = where)
    # each chain's lines in their order, chains as in the serial run
    text <- sub("^chain [0-9]+: ", "", out)
    expect_identical(unlist(split(text, chain), use.names = FALSE), serial, info = where)
  }
})

test_that("chains report progress and fail labelled, forked and on a cluster", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  args <- chain_args(fit_args(toy_data(), nd = 4L, burn = 3L, thin = 2L))
  streams <- orvex:::chain_streams(1, 3)
  serial <- orvex:::run_chains(args, streams, cores = 1, cluster = NULL)
  for (where in c("forked", "cluster")) {
    seen <- NULL
    record <- function(chain, done, total) seen <<- rbind(seen, c(chain, done, total))
    run <- function(args) {
      orvex:::run_chains(args, streams, cores = 2, cluster = if (where == "cluster") cl,
                         progress = record)
    }
    expect_identical(run(args), serial, info = where)
    # the last report of each chain is its end: 3 + (4 - 1) * 2 + 1 iterations
    last <- seen[!duplicated(seen[, 1], fromLast = TRUE), , drop = FALSE]
    expect_equal(last[order(last[, 1]), ], cbind(1:3, 10, 10), info = where)
    for (k in 1:3) expect_false(is.unsorted(seen[seen[, 1] == k, 2]), info = where)
    bad <- args
    bad$y <- bad$y[-1]
    expect_error(run(bad), "^chain [1-3] failed: .+", info = where)
  }
})

test_that("the session's generator is left as it was", {
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]))
  for (kind in c("Mersenne-Twister", "Knuth-TAOCP-2002")) {
    RNGkind(kind, "Box-Muller", "Rejection")
    set.seed(5)
    before <- .Random.seed
    small_fit(d, chains = 2, seed = 1)
    expect_identical(.Random.seed, before, info = kind)
    expect_identical(RNGkind(), c(kind, "Box-Muller", "Rejection"))
    # without a seed one integer is drawn from the session
    fit_free <- small_fit(d, seed = NULL)
    after <- runif(1)
    set.seed(5)
    expect_identical(fit_free$seed, sample.int(.Machine$integer.max, 1))
    expect_identical(runif(1), after)
  }
  rm(".Random.seed", envir = globalenv())
  small_fit(d, seed = 1)
  expect_false(exists(".Random.seed", envir = globalenv()))
  expect_identical(RNGkind()[1], "Knuth-TAOCP-2002")
})

test_that("plot draws both panels", {
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  plot(fit)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  expect_error(plot(fit, which = 4), "`which` must be among 1, 2 and 3")
})
