# Random effects by group: the sampler's updates (calibration, a chain that
# goes on, errors) and what orvex() and its readers make of them.

# Trees that cannot split make the model y = a + z t + a_g + z b_g + e: one
# mu leaf a, one tau leaf t for the treated, four groups of three controls and
# three treated units each, (a_g, b_g) ~ N(0, Sigma) under the hierarchical
# prior with nu = 2 and scales A, and an inverse-gamma sigma^2; 99 draws kept
# every 20th after 200 of burn-in.
group_case <- list(z = rep(0:1, each = 12L), groups = rep(rep(1:4, each = 3L), 2L), sd_leaf = c(1, 0.8),
                   nu = 5, lambda = 0.4, scale = c(1, 0.7), kept = 99L)

group_args <- function(y, slope, w = NULL, case = group_case) {
  z <- case$z
  x <- matrix(seq(-1, 1, length.out = length(z)))
  a <- list_form(fit_args(list(y = y, z = z, x_cont = x, x_cat = NULL, K = 4), M_mu = 1L, M_tau = 1L,
                          nd = case$kept, burn = 200L, thin = 20L, nu = case$nu, lambda = case$lambda,
                          tau = case$sd_leaf))
  a$depth_prior <- c(0, 2, 0, 2)
  a$groups <- case$groups
  a$group_slope <- slope
  a$group_prior <- c(2, case$scale)
  a$obs_weights <- w
  a
}

# Sigma from its prior: d_k ~ IG(1/2, 1 / A_k^2), Sigma ~ IW(nu + q - 1,
# 2 nu diag(1 / d)).
draw_group_cov <- function(q, scale, nu = 2) {
  d <- 1 / stats::rgamma(q, 0.5, rate = 1 / scale[seq_len(q)]^2)
  psi <- diag(2 * nu / d, q)
  solve(stats::rWishart(1L, nu + q - 1, solve(psi))[, , 1L])
}

test_that("group effects and their covariance sample their posterior", {
  skip_statistics_if_sanitized()
  # Simulation-based calibration: truths from the prior, the rank of each
  # among thinned draws uniform when the group draws, the covariance's and
  # the auxiliary scales' are right. The weighted variant puts unit i's noise
  # variance at sigma^2 / w[i], so that the group sums go through sqrt(w).
  # Mutants seen to fail (p < 0.001): the Wishart's degrees of freedom
  # without the groups (sd_a, sd_b, cor and group_b of every variant); the
  # auxiliary scale's rate without nu (Sigma^-1)_kk (the same); intercepts
  # drawn without their prior precision Sigma^-1 (sd_a of the intercept
  # variant); X'X's slope term with sqrt(w) in place of w (all of the
  # weighted variant).
  z <- group_case$z
  g <- group_case$groups
  n <- length(z)
  at <- 200L + (seq_len(group_case$kept) - 1L) * 20L + 1L
  leaf <- function(trees) as.numeric(sub("^1 m ", "", unlist(trees)))
  w8 <- c(0.25, 1, 4, 0.5, 2, 1, 0.25, 4)
  variants <- list(intercept = list(slope = FALSE, w = NULL), slope = list(slope = TRUE, w = NULL),
                   weighted = list(slope = TRUE, w = rep(w8, 3L)))
  for (k in seq_along(variants)) {
    v <- variants[[k]]
    q <- if (v$slope) 2L else 1L
    set.seed(40 + k)
    ranks <- t(vapply(seq_len(400L), function(r) {
      a <- rnorm(1, 0, group_case$sd_leaf[1])
      t <- rnorm(1, 0, group_case$sd_leaf[2])
      cov <- draw_group_cov(q, group_case$scale)
      terms <- matrix(rnorm(4L * q), 4L, q) %*% chol(cov)
      slope <- if (q == 2L) terms[g, 2L] else 0
      sigma <- sqrt(group_case$nu * group_case$lambda / rchisq(1, group_case$nu))
      w <- if (is.null(v$w)) rep(1, n) else v$w
      y <- a + z * t + terms[g, 1L] + z * slope + rnorm(n, sd = sigma / sqrt(w))
      fit <- run_list_fit(group_args(y * sqrt(w), v$slope, v$w))
      drawn <- fit$groups
      # Group 1's effect, t + b_1; slopes follow the four intercepts.
      effect <- leaf(fit$tau) + if (q == 2L) drawn[, 5L] else 0
      out <- c(effect = sum(effect < t + if (q == 2L) terms[1L, 2L] else 0),
               group_a = sum(drawn[, 1L] < terms[1L, 1L]),
               sd_a = sum(fit$group_cov[at, 1L] < cov[1L, 1L]),
               sigma = sum(fit$sigma[at] < sigma))
      if (q == 2L) {
        out <- c(out, group_b = sum(drawn[, 6L] < terms[2L, 2L]),
                 sd_b = sum(fit$group_cov[at, 2L] < cov[2L, 2L]),
                 cor = sum(fit$group_cov[at, 3L] / sqrt(fit$group_cov[at, 1L] * fit$group_cov[at, 2L]) <
                             cov[1L, 2L] / sqrt(cov[1L, 1L] * cov[2L, 2L])))
      }
      out
    }, numeric(if (q == 2L) 7L else 4L)))
    for (name in colnames(ranks)) {
      counts <- tabulate(ranks[, name] %/% 10L + 1L, 10L)
      expect_gt(suppressWarnings(chisq.test(counts))$p.value, 0.001, label = paste(names(variants)[k], name))
    }
  }
})

test_that("a chain goes on with its group terms, and the grouping's errors are named", {
  z <- group_case$z
  set.seed(15)
  short <- modifyList(group_args(rnorm(length(z)), TRUE), list(n_draws = 40L, n_burn = 10L, thin = 1L,
                                                               depth_prior = NULL))
  first <- expect_chain_goes_on(short, "group_cov")
  # The kept group terms too.
  set.seed(3)
  first <- run_list_fit(modifyList(short, list(n_draws = 15L, keep_state = TRUE)))
  rest <- run_list_fit(modifyList(short, list(state = first$state)))
  set.seed(3)
  whole <- run_list_fit(short)
  expect_identical(rbind(first$groups, rest$groups), whole$groups)
  expect_identical(dim(whole$groups), c(40L, 8L))

  bad <- list(list(list(groups = group_case$groups[-1]), "args$groups must have one entry per observation: got 23 for 24"),
              list(list(groups = replace(group_case$groups, 2L, 0L)), "args$groups must hold whole numbers from 1"),
              list(list(groups = replace(group_case$groups, 2L, NA)), "args$groups must hold whole numbers from 1"),
              list(list(group_prior = c(2, 1)), "args$group_prior must hold three values"),
              list(list(group_prior = c(2, 1, -1)), "args$group_prior must hold three positive numbers"),
              list(list(group_slope = NA), "args$group_slope must be TRUE or FALSE"))
  for (case in bad) {
    expect_error(run_list_fit(modifyList(short, case[[1]])), case[[2]], fixed = TRUE)
  }
  state <- first$state
  state$group_cov <- c(1, 1, 2)
  expect_error(run_list_fit(modifyList(short, list(state = state))),
               "state$group_cov and state$group_aux must be positive definite and positive", fixed = TRUE)
})

# Six sites of 15 to 25 units, site intercepts and effects, and a site column.
site_data <- function(seed = 1) {
  set.seed(seed)
  site <- factor(rep(c("a", "b", "c", "d", "e", "f"), c(15, 20, 25, 15, 20, 25)))
  n <- length(site)
  x <- data.frame(x1 = runif(n), x2 = rnorm(n), site = site)
  z <- rbinom(n, 1, 0.5)
  g <- as.integer(site)
  y <- x$x1 + c(-1, 0, 1, 0.5, -0.5, 0)[g] + z * (1 + c(0.5, -0.5, 0, 0.3, -0.3, 0)[g]) + rnorm(n, sd = 0.3)
  list(y = y, z = z, x = x, site = site)
}

site_fit <- function(d, n_draws = 40, cores = 1, ...) {
  orvex(d$y, d$z, d$x, groups = "site", pihat = FALSE, n_trees_mu = 20, n_trees_tau = 10, n_draws = n_draws,
        n_burn = 20, chains = 2, cores = cores, seed = 3, ...)
}

test_that("a grouped fit is reproducible, goes on exactly, and its readers add the group terms", {
  d <- site_data()
  fit <- suppressWarnings(site_fit(d))
  expect_identical(suppressWarnings(site_fit(d))$group_draws, fit$group_draws)
  # The grouping column leaves the covariates: the group terms take its place.
  expect_false("site" %in% names(fit$covariates))
  expect_identical(dim(fit$group_draws), c(40L, 12L, 2L))
  expect_identical(dimnames(fit$group_sd)[[2L]], c("sd_intercept", "sd_slope", "correlation"))

  # Chains in forked processes (not on Windows) give the same bits.
  if (.Platform$OS.type == "unix") {
    parts <- c("group_draws", "group_sd", "sigma", "state")
    expect_identical(suppressWarnings(site_fit(d, cores = 2))[parts], fit[parts])
  }

  longer <- suppressWarnings(orvex(d$y, d$z, d$x, groups = "site", pihat = FALSE, n_trees_mu = 20,
                                   n_trees_tau = 10, n_draws = 70, n_burn = 20, chains = 2, cores = 1, seed = 3))
  extended <- extend(fit, 30)
  for (part in c("group_draws", "group_sd", "sigma")) {
    expect_identical(extended[[part]], longer[[part]], info = part)
  }

  # Each unit's effect is the trees' plus its site's slope, and every
  # average is taken over those: as_draws(), summary() and predict() agree.
  tau <- predict(fit, type = "tau")
  terms <- matrix(aperm(fit$group_draws, c(1L, 3L, 2L)), 80L, 12L)
  without <- tau - terms[, 6L + as.integer(d$site)]
  trees_only <- predict(fit, newdata = d$x, type = "tau", groups = rep("a", nrow(d$x))) -
    terms[, 7L]
  expect_equal(without, trees_only, ignore_attr = TRUE)
  draws <- as_draws(fit)
  expect_equal(as.vector(posterior::extract_variable(draws, "ATE")), rowMeans(tau))
  expect_true(all(c("sd_intercept", "sd_slope", "correlation") %in% posterior::variables(draws)))
  s <- suppressWarnings(summary(fit, by = "site"))
  ate_b <- s$subgroups[s$subgroups$group == "site = b" & s$subgroups$estimand == "ATE", "mean"]
  expect_equal(ate_b, mean(tau[, d$site == "b"]))
  expect_identical(rownames(s$groups), c("sd of group intercepts", "sd of group effects",
                                         "correlation of intercept and effect"))
  expect_identical(suppressWarnings(summary(fit, by = "group"))$subgroups$mean, s$subgroups$mean)
  out <- capture.output(print(fit), print(s))
  expect_true(any(grepl("Groups: 6 (site), a random intercept and a random effect per group", out, fixed = TRUE)))
  expect_true(any(grepl("Between-group spread:", out, fixed = TRUE)))
  # mu takes the site's intercept: the expected outcome of the training units
  # under their own treatment is what fitted() gives.
  y_hat <- predict(fit, type = "y")
  expect_equal(colMeans(y_hat), unname(fitted(fit)))
  expect_lt(sqrt(mean((fitted(fit) - d$y)^2)), 0.6)
})

test_that("units of unseen groups take group terms drawn from the groups' distribution, and say so", {
  d <- site_data()
  fit <- suppressWarnings(site_fit(d, group_effect = "intercept"))
  expect_identical(dimnames(fit$group_sd)[[2L]], "sd_intercept")
  new <- d$x[1:4, ]
  known <- predict(fit, newdata = new, type = "mu", groups = rep("a", 4))
  set.seed(1)
  expect_message(unseen <- predict(fit, newdata = new, type = "mu", groups = rep("zz", 4)),
                 "4 of 4 units belong to groups not seen in fitting", fixed = TRUE)
  expect_message(predict(fit, newdata = new, type = "mu"), "4 of 4 units have no group given", fixed = TRUE)
  # Same trees, a fresh group intercept per draw: the spread grows by the
  # groups' sd.
  sd_a <- as.vector(fit$group_sd[fit$n_burn + seq_len(fit$n_draws), "sd_intercept", ])
  trees <- known - matrix(aperm(fit$group_draws, c(1L, 3L, 2L)), 80L, 6L)[, 1L]
  extra <- (unseen - trees) / sd_a
  expect_lt(abs(mean(extra)), 0.15)
  expect_lt(abs(sd(as.vector(extra)) - 1), 0.1)
  # The effect has no group term without slopes.
  expect_equal(suppressMessages(predict(fit, newdata = new, groups = rep("zz", 4))),
               predict(fit, newdata = new, groups = rep("a", 4)))
})

test_that("bad groupings are named", {
  d <- site_data()
  call <- function(...) {
    orvex(d$y, d$z, d$x[, 1:2], pihat = FALSE, n_trees_mu = 5, n_trees_tau = 5, n_draws = 5, n_burn = 5,
          chains = 1, cores = 1, seed = 1, ...)
  }
  cases <- list(
    list(list(groups = d$site[-1]), "`groups` must have one value per unit (120) or name a column of the covariates."),
    list(list(groups = replace(d$site, 3, NA)), "`groups` must not be NA."),
    list(list(groups = rep("a", 120)), "`groups` must have at least two groups."),
    list(list(groups = "region"), "`groups` names `region`, which is not a column of `x_control` or `x_moderate`."),
    list(list(groups = d$site, group_effect = "slope"), "`group_effect` must be \"intercept_and_slope\" or \"intercept\"."),
    list(list(groups = d$site, prior = orvex_prior(group_scale = c(1, 0.5)), obs_weights = rep(-1, 120)),
         "`obs_weights`"))
  for (case in cases) {
    expect_error(do.call(call, case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(orvex(d$y > 0.5, d$z, d$x[, 1:2], groups = d$site, pihat = FALSE),
               "`groups` cannot be used with a binary outcome yet", fixed = TRUE)
  expect_error(orvex_prior(group_scale = c(1, 0)), "`group_scale` must be two positive numbers", fixed = TRUE)
  fit <- suppressWarnings(site_fit(d))
  expect_error(predict(fit, groups = d$site), "`groups` is for `newdata`", fixed = TRUE)
  expect_error(predict(fit, newdata = d$x[1:2, ], groups = "a"), "`groups` must have one value per row of `newdata` (2)",
               fixed = TRUE)
})

test_that("a grouped fit with damaged group parts says so", {
  fit <- suppressWarnings(site_fit(site_data()))
  cases <- list(
    list(function(f) { f$groups[3] <- 7L; f }, "its groups do not give each of its 120 units one of its 6 groups"),
    list(function(f) { f$group_draws <- f$group_draws[-1, , ]; f }, "its group draws are not 40 draws x 12 terms x 2 chains"),
    list(function(f) { f$group_sd <- f$group_sd[, , 1, drop = FALSE]; f }, "its group sd draws are not 60 iterations x 2 chains"))
  for (case in cases) {
    expect_error(summary(case[[1]](fit)), case[[2]], fixed = TRUE)
  }
})

test_that("predict() refuses groups for a fit without them", {
  d <- site_data()
  fit <- suppressWarnings(orvex(d$y, d$z, d$x, pihat = FALSE, n_trees_mu = 5, n_trees_tau = 5, n_draws = 5,
                                n_burn = 5, chains = 1, cores = 1, seed = 1))
  expect_identical(fit$format_version, 1L)
  expect_error(predict(fit, newdata = d$x[1:2, ], groups = c("a", "b")),
               "`groups` is for fits with random effects by group.", fixed = TRUE)
})

test_that("effect curves keep the training units' groups, and a longer burn-in drops the first group draws", {
  d <- site_data()
  fit <- suppressWarnings(site_fit(d))
  curve <- expect_silent(effect_curve(fit, "x2", n_grid = 3))
  # At each grid value, the average over the training units of the trees'
  # effect plus each unit's site slope, as predict() gives with their groups.
  at <- d$x
  at$x2 <- curve$value[2]
  want <- rowMeans(predict(fit, at, type = "tau", groups = as.character(d$site)))
  expect_equal(attr(curve, "draws")[, 2], want)
  expect_message(effect_curve(fit, "x2", newdata = d$x[1:5, ], n_grid = 2), "have no group")

  # n_draws = "auto" may move the first half of the draws into the burn-in.
  long <- suppressWarnings(site_fit(d, n_draws = 200))
  half <- orvex:::discard_first_half(long)
  expect_identical(half$group_draws, long$group_draws[101:200, , , drop = FALSE])
  expect_equal(as.vector(posterior::extract_variable(as_draws(half), "ATE")),
               rowMeans(predict(half, type = "tau")))
})

test_that("with no information in the data, the group sds follow their half-t priors", {
  skip_statistics_if_sanitized()
  # Weights of 1e-12 leave the likelihood flat, so that the chain samples the
  # prior: sd_k = sqrt(Sigma_kk) half-t with 2 degrees of freedom and scale
  # A_k, the correlation uniform on (-1, 1). Every prior decile must hold its
  # share of the draws (the sampler is off by at most 0.012). Mutants of the
  # rescaling move put the deciles of sd_a off by 0.33 (the ratio without
  # its factor exp(-(c^2 - 1) / (A_k^2 d_k))), 0.33 (without its factor c)
  # and 0.30 (d_k multiplied by c^2 instead of divided); the calibration
  # above does not see the first.
  z <- group_case$z
  a <- group_args(rnorm(length(z)) * 1e-6, TRUE, rep(1e-12, length(z)))
  a <- modifyList(a, list(n_draws = 100000L, n_burn = 1000L, thin = 1L))
  set.seed(9)
  fit <- run_list_fit(a)
  kept <- -seq_len(1000L)
  cov <- fit$group_cov[kept, ]
  draws <- list(sd_a = sqrt(cov[, 1]), sd_b = sqrt(cov[, 2]), cor = cov[, 3] / sqrt(cov[, 1] * cov[, 2]))
  deciles <- seq(0.1, 0.9, by = 0.1)
  prior <- list(sd_a = group_case$scale[1] * qt((1 + deciles) / 2, 2),
                sd_b = group_case$scale[2] * qt((1 + deciles) / 2, 2),
                cor = 2 * deciles - 1)
  for (name in names(draws)) {
    share <- vapply(prior[[name]], function(q) mean(draws[[name]] <= q), 0)
    expect_lt(max(abs(share - deciles)), 0.02, label = name)
  }
})
