# The binary design of bench/binary.R: the Hahn, Murray and Carvalho (2020)
# linear design moved to the probit scale (see that file's header), by cell
# ("common-500", "flat-rare-500", ...) and replicate.

source(file.path(root, "bench", "propensity-design.R"))

binary_hmc <- function(n, base, seed, effect = "heterogeneous") {
  d <- hmc_data(n, "linear", seed, effect)
  mu_raw <- 1 + c(2, -1, -4)[as.integer(d$x$x5)] + d$x$x1 * d$x$x3
  mu <- base + 0.8 * (mu_raw - mean(mu_raw)) / stats::sd(mu_raw)
  # The constant effect of the design (3) becomes 0.25 on the latent scale,
  # the average of the varying one.
  tau <- d$tau / if (effect == "heterogeneous") 4 else 12
  # Fresh draws for the outcome; the covariates and assignment are the design's.
  set.seed(seed + 1e6)
  y <- as.integer(mu + d$z * tau + stats::rnorm(n) > 0)
  risk1 <- stats::pnorm(mu + tau)
  risk0 <- stats::pnorm(mu)
  list(y = y, z = d$z, x = d$x, rd = risk1 - risk0, ate = mean(risk1 - risk0),
       rr = mean(risk1) / mean(risk0))
}

cell_setting <- function(cell) {
  parts <- strsplit(cell, "-")[[1L]]
  flat <- parts[1L] == "flat"
  if (flat) parts <- parts[-1L]
  list(base = c(common = 0, rare = -2)[[parts[1L]]], n = as.integer(parts[2L]),
       effect = if (flat) "homogeneous" else "heterogeneous")
}

# A replicate of a cell, as every study of the design draws it.
binary_cell_data <- function(cell, rep) {
  setting <- cell_setting(cell)
  binary_hmc(setting$n, setting$base, seed = 7000 + rep, setting$effect)
}
