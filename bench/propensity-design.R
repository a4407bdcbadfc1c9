# Simulation design of Hahn, Murray and Carvalho (2020, Bayesian Analysis):
# strong confounding through a propensity that follows the prognostic
# function, and an effect that varies with one continuous and one binary
# input. The sample ATE, mean(tau), is the estimand. `effect = "homogeneous"`
# gives the design's constant effect, tau = 3, on the same covariates and
# draws.

hmc_data <- function(n, design = c("linear", "nonlinear"), seed,
                     effect = c("heterogeneous", "homogeneous")) {
  design <- match.arg(design)
  effect <- match.arg(effect)
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  x3 <- rnorm(n)
  x4 <- rbinom(n, 1, 0.5)
  x5 <- sample.int(3L, n, replace = TRUE)
  g <- c(2, -1, -4)[x5]
  mu <- if (design == "linear") 1 + g + x1 * x3 else -6 + g + 6 * abs(x3 - 1)
  tau <- if (effect == "heterogeneous") 1 + 2 * x2 * x4 else rep(3, n)
  pi <- 0.8 * pnorm(3 * mu / sd(mu) - 0.5 * x1) + 0.05 + runif(n) / 10
  z <- rbinom(n, 1, pi)
  y <- mu + z * tau + rnorm(n)
  x <- data.frame(x1 = x1, x2 = x2, x3 = x3, x4 = x4,
                  x5 = factor(x5, levels = 1:3))
  list(y = y, z = z, x = x, pi = pi, ate = mean(tau), tau = tau, mu = mu)
}

# Propensity scores passed to the fit as `pihat`; NULL fits without one.
propensity <- function(method, d, seed) {
  switch(method,
    ranger = ranger::ranger(z ~ ., data = data.frame(z = factor(d$z), d$x),
                            probability = TRUE, num.trees = 500,
                            num.threads = 1, seed = seed)$predictions[, "1"],
    glm = stats::fitted(stats::glm(z ~ ., data = data.frame(z = d$z, d$x),
                                   family = stats::binomial)),
    none = NULL,
    true = d$pi,
    stop("unknown propensity method ", method))
}

# The studies' tables in Markdown, numbers to three decimals.
markdown <- function(tab) {
  num <- vapply(tab, is.double, TRUE)
  tab[num] <- lapply(tab[num], function(v) sprintf("%.3f", v))
  cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
  cat("|", strrep("---|", ncol(tab)), "\n", sep = "")
  for (i in seq_len(nrow(tab))) {
    cat("| ", paste(vapply(tab[i, ], as.character, ""), collapse = " | "), " |\n", sep = "")
  }
}

# A study script's command line: `--report` present or not, each option of
# `defaults` (named by its flag) with its value or default, and the
# positional arguments left.
command_line <- function(defaults) {
  args <- commandArgs(trailingOnly = TRUE)
  report <- "--report" %in% args
  args <- setdiff(args, "--report")
  values <- defaults
  for (name in names(defaults)) {
    at <- match(name, args)
    if (is.na(at)) next
    values[[name]] <- args[at + 1L]
    args <- args[-c(at, at + 1L)]
  }
  list(positional = args, report = report, values = values)
}
