# Mixing of the groups' sds where the groups' effects do not vary: six sites
# of 20 units, site intercepts 1/3 apart, no site effect, so that the sd of
# the site effects sits near 0, where its conditional draws move slowly (the
# terms and their scale hold each other there). Bulk and tail effective
# sample sizes of the sds, the R-hat of the effects' sd and the ATE's bulk
# ESS, 4 chains x 1,000 draws at the defaults, six data sets, and their
# geometric means; run it with two libraries to compare two builds.
#
#   R_LIBS=<library> Rscript bench/groups-mixing.R
library(orvex)
res <- t(sapply(1:6, function(s) {
  set.seed(s)
  site <- factor(rep(letters[1:6], each = 20))
  n <- length(site)
  x <- data.frame(x1 = runif(n), x2 = rnorm(n), site = site)
  z <- rbinom(n, 1, 0.5)
  y <- x$x1 + as.integer(site) / 3 + z * (1 + x$x2) + rnorm(n, sd = 0.3)
  fit <- suppressWarnings(orvex(y, z, x, groups = "site", seed = s, cores = 1))
  d <- as.data.frame(posterior::summarise_draws(as_draws(fit), "ess_bulk", "ess_tail", "rhat"))
  at <- function(variable, stat) d[[stat]][d$variable == variable]
  c(bulk_sd_intercept = at("sd_intercept", "ess_bulk"), bulk_sd_effect = at("sd_slope", "ess_bulk"),
    tail_sd_intercept = at("sd_intercept", "ess_tail"), tail_sd_effect = at("sd_slope", "ess_tail"),
    rhat_sd_effect = at("sd_slope", "rhat"), bulk_ate = at("ATE", "ess_bulk"))
}))
print(round(res, 2))
cat("geometric means:\n")
print(round(exp(colMeans(log(res))), 2))
