# Records the stored fit checked by tests/testthat/test-integrity.R: a small
# fit saved by this version, and what predict() and summary() gave on it.
#
# Record once per fit format (see `fit_format` in R/integrity.R), under a new
# name, and keep the files of earlier formats: they are what later versions
# must still read.
#
# Usage, from the repository root, with the package installed in LIB:
#   R_LIBS=LIB Rscript tools/record-stored-fit.R
suppressPackageStartupMessages(library(orvex))
format <- orvex:::fit_format
set.seed(23)
n <- 30
x <- data.frame(a = runif(n), b = factor(sample(c("p", "q", "r"), n, TRUE)))
z <- rep(0:1, length.out = n)
y <- x$a + z * (1 + x$a) + rnorm(n, sd = 0.2)
# Two chunks of draws per chain, so that readers go from chunk to chunk.
# Format 2 is that of fits with random effects by group.
groups <- if (format >= 2L) rep(c("g1", "g2", "g3"), length.out = n)
fit <- orvex(y, z, x, pihat = FALSE, n_trees_mu = 4, n_trees_tau = 2, n_draws = 110, n_burn = 10,
             chains = 2, cores = 1, seed = 23, progress = FALSE, groups = groups)
newdata <- x[1:5, ]
expected <- list(
  newdata = newdata,
  predict_tau = colMeans(predict(fit, newdata, groups = groups[1:5])),
  predict_y = colMeans(predict(fit, newdata, type = "y", z = z[1:5], groups = groups[1:5])),
  effects = suppressWarnings(summary(fit))$effects,
  sigma = suppressWarnings(summary(fit))$sigma,
  groups = suppressWarnings(summary(fit))$groups
)
dir <- "tests/testthat/stored"
dir.create(dir, showWarnings = FALSE)
saveRDS(fit, file.path(dir, sprintf("fit-format%d.rds", format)), version = 3)
saveRDS(expected, file.path(dir, sprintf("fit-format%d-expected.rds", format)), version = 3)
cat("format ", format, ": ", file.size(file.path(dir, sprintf("fit-format%d.rds", format))),
    " bytes\n", sep = "")
