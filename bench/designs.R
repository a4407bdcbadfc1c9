# Known-truth designs of the defaults suite (bench/suite.R). Each design is a
# function of n and a seed that returns list(y, z, x, tau, pi): the outcome,
# the 0/1 treatment, the covariates as a data frame (factors where the data
# have them), every unit's true effect and its true propensity. The estimand
# of the ATE is the sample mean of tau.

source(file.path(root, "bench", "propensity-design.R"))

clip <- function(p, lo, hi) pmin(pmax(p, lo), hi)

# Nie and Wager (2021, "Quasi-oracle estimation of heterogeneous treatment
# effects", setups A-D) with d covariates and noise sd 1. Their outcome is
# b(x) + (w - 1/2) tau(x) + e, so the prognostic function at w = 0 is
# b - tau / 2.
nie_wager <- function(setup, n, seed, d = 10L) {
  set.seed(seed)
  softplus <- function(v) log1p(exp(v))
  if (setup == "A") {
    x <- matrix(runif(n * d), n, d)
    b <- sin(pi * x[, 1] * x[, 2]) + 2 * (x[, 3] - 0.5)^2 + x[, 4] + 0.5 * x[, 5]
    e <- clip(sin(pi * x[, 1] * x[, 2]), 0.1, 0.9)
    tau <- (x[, 1] + x[, 2]) / 2
  } else {
    x <- matrix(rnorm(n * d), n, d)
    s123 <- x[, 1] + x[, 2] + x[, 3]
    s45 <- x[, 4] + x[, 5]
    switch(setup,
      B = {
        b <- pmax(0, x[, 1] + x[, 2], x[, 3]) + pmax(0, s45)
        e <- rep(0.5, n)
        tau <- x[, 1] + softplus(x[, 2])
      },
      C = {
        b <- 2 * softplus(s123)
        e <- 1 / (1 + exp(x[, 2] + x[, 3]))
        tau <- rep(1, n)
      },
      D = {
        b <- (pmax(s123, 0) + pmax(s45, 0)) / 2
        e <- 1 / (1 + exp(-x[, 1]) + exp(-x[, 2]))
        tau <- pmax(s123, 0) - pmax(s45, 0)
      })
  }
  z <- rbinom(n, 1, e)
  y <- b + (z - 0.5) * tau + rnorm(n)
  colnames(x) <- paste0("x", seq_len(d))
  list(y = y, z = z, x = as.data.frame(x), tau = tau, pi = e)
}

# Wager and Athey (2018), the randomised design with a smooth two-input
# effect surface: x uniform on [0, 1]^d, e = 1/2, no main effect,
# tau = s(x1) s(x2) with s(v) = 1 + 1 / (1 + exp(-20 (v - 1/3))).
wager_athey <- function(n, seed, d = 8L) {
  set.seed(seed)
  x <- matrix(runif(n * d), n, d)
  s <- function(v) 1 + 1 / (1 + exp(-20 * (v - 1 / 3)))
  tau <- s(x[, 1]) * s(x[, 2])
  z <- rbinom(n, 1, 0.5)
  y <- (z - 0.5) * tau + rnorm(n)
  colnames(x) <- paste0("x", seq_len(d))
  list(y = y, z = z, x = as.data.frame(x), tau = tau, pi = rep(0.5, n))
}

# Real covariates for the semi-synthetic designs: LaLonde's 614 men
# (MatchIt), the 888 complete records of the colon cancer trial (survival,
# death events), and the 6,524 complete records of the serum free light
# chain study (survival). Each comes with `basis`, the covariates as a
# standardised numeric matrix (factors as indicators) for the response
# surfaces.
real_covariates <- function(source) {
  x <- switch(source,
    lalonde = {
      d <- get(utils::data("lalonde", package = "MatchIt", envir = environment()))
      d[, c("age", "educ", "race", "married", "nodegree", "re74", "re75")]
    },
    colon = {
      d <- survival::colon
      d <- stats::na.omit(d[d$etype == 2, ])
      d <- d[, c("rx", "sex", "age", "obstruct", "perfor", "adhere", "nodes", "differ",
                 "extent", "surg", "node4")]
      d$differ <- factor(d$differ)
      d
    },
    flchain = {
      d <- survival::flchain
      stats::na.omit(d[, c("age", "sex", "sample.yr", "kappa", "lambda", "flc.grp",
                           "creatinine", "mgus")])
    },
    stop("unknown covariate source ", source))
  rownames(x) <- NULL
  basis <- stats::model.matrix(~ ., data = x)[, -1L, drop = FALSE]
  list(x = x, basis = scale(basis))
}

# Response surfaces of the kinds Hill (2011) and the 2016 Atlantic Causal
# Inference competition used, on real covariates (n rows drawn without
# replacement, so every replicate is a new sample and a new surface):
# "linear", Hill's surface A (linear prognostic function, constant effect
# 4); "exponential", Hill's surface B (exponential control surface, linear
# treated surface, offset so that the effect averages 4 on the treated);
# "interaction", pairwise interactions and a threshold in both functions.
# Assignment is logistic: "strong" confounding follows the prognostic
# function (targeted selection), "weak" a sparse linear score at a fifth of
# the strength; scores are clipped to [0.03, 0.97].
semi_synthetic <- function(source, surface, confounding, n, seed) {
  cov <- real_covariates(source)
  set.seed(seed)
  rows <- if (n < nrow(cov$x)) sort(sample.int(nrow(cov$x), n)) else seq_len(nrow(cov$x))
  x <- cov$x[rows, , drop = FALSE]
  rownames(x) <- NULL
  X <- cov$basis[rows, , drop = FALSE]
  n <- nrow(X)
  p <- ncol(X)
  pick <- function(values, probs) sample(values, p, replace = TRUE, prob = probs)
  switch(surface,
    linear = {
      beta <- pick(0:4, c(0.5, 0.2, 0.15, 0.1, 0.05))
      mu <- drop(X %*% beta)
      tau <- rep(4, n)
    },
    exponential = {
      beta <- pick(c(0, 0.1, 0.2, 0.3, 0.4), c(0.6, 0.1, 0.1, 0.1, 0.1))
      mu <- exp(drop((X + 0.5) %*% beta))
      treated_surface <- drop(X %*% beta)
    },
    interaction = {
      v <- sample.int(p, min(p, 6L))
      a <- X[, v[1]]
      b <- X[, v[2 %% length(v) + 1L]]
      c <- X[, v[3 %% length(v) + 1L]]
      mu <- 1 + a + 0.5 * b * c + 1.5 * (X[, v[4 %% length(v) + 1L]] > 0)
      tau <- 1 + 0.75 * a * b + (c > 0.5)
    },
    stop("unknown surface ", surface))
  score <- if (confounding == "strong") {
    1.5 * (mu - mean(mu)) / stats::sd(mu)
  } else {
    delta <- stats::rnorm(p) * stats::rbinom(p, 1, 0.5)
    s <- drop(X %*% delta)
    0.3 * (s - mean(s)) / max(stats::sd(s), 1e-8)
  }
  e <- clip(stats::plogis(score), 0.03, 0.97)
  z <- stats::rbinom(n, 1, e)
  if (surface == "exponential") {
    # Hill's offset: the effect averages 4 over the treated units.
    omega <- mean((treated_surface - mu)[z == 1]) - 4
    tau <- treated_surface - omega - mu
  }
  y <- mu + z * tau + stats::rnorm(n)
  list(y = y, z = z, x = x, tau = tau, pi = e)
}

# The suite: name -> function(seed). Sizes run from 250 to 5,000 units and
# from 5 to 50 covariates.
suite_designs <- list(
  "hmc-linear-250" = function(seed) hmc_data(250L, "linear", seed),
  "hmc-nonlinear-500" = function(seed) hmc_data(500L, "nonlinear", seed),
  "nw-A-500" = function(seed) nie_wager("A", 500L, seed),
  "nw-B-500" = function(seed) nie_wager("B", 500L, seed),
  "nw-C-500" = function(seed) nie_wager("C", 500L, seed),
  "nw-D-500" = function(seed) nie_wager("D", 500L, seed),
  "wa-1000" = function(seed) wager_athey(1000L, seed),
  "lalonde-linear-strong" = function(seed) semi_synthetic("lalonde", "linear", "strong", 614L, seed),
  "colon-exponential-strong" = function(seed) semi_synthetic("colon", "exponential", "strong", 888L, seed),
  "colon-interaction-weak" = function(seed) semi_synthetic("colon", "interaction", "weak", 888L, seed),
  "nw-A-1000-p50" = function(seed) nie_wager("A", 1000L, seed, d = 50L),
  "flchain-interaction-strong-5000" = function(seed)
    semi_synthetic("flchain", "interaction", "strong", 5000L, seed),
  "hmc-nonlinear-250" = function(seed) hmc_data(250L, "nonlinear", seed),
  "hmc-linear-500" = function(seed) hmc_data(500L, "linear", seed),
  "nw-A-250" = function(seed) nie_wager("A", 250L, seed),
  "nw-C-250" = function(seed) nie_wager("C", 250L, seed),
  "nw-D-250" = function(seed) nie_wager("D", 250L, seed),
  "colon-interaction-weak-300" = function(seed) semi_synthetic("colon", "interaction", "weak", 300L, seed))

# Seeds follow the design's place in the suite, so designs added at its end
# leave the others' replicates as they were.
design_seed <- function(cell, rep) 1000L * match(cell, names(suite_designs)) + rep
