# Demonstration: simulate an observational study with known heterogeneous
# treatment effects, fit a Bayesian causal forest with orvex, print the
# estimated average effect on the treated next to the truth, and draw the
# estimated against the true effects.
#
# Usage: Rscript tools/demo.R [output.png] [number of units]

suppressPackageStartupMessages(library(orvex))

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args) >= 1L) args[[1L]] else "orvex-demo.png"
n <- if (length(args) >= 2L) as.integer(args[[2L]]) else 800L
if (is.na(n) || n < 50L) stop("the number of units must be a whole number of at least 50")

set.seed(2024)

# Sixteen regions on a 4 x 4 grid; neighbouring regions share a border.
grid_rows <- 4L
grid_cols <- 4L
regions <- paste0(rep(LETTERS[seq_len(grid_rows)], grid_cols), rep(seq_len(grid_cols), each = grid_rows))
region_row <- rep(seq_len(grid_rows), grid_cols)
region_col <- rep(seq_len(grid_cols), each = grid_rows)
border <- outer(seq_along(regions), seq_along(regions), function(i, j) {
  abs(region_row[i] - region_row[j]) + abs(region_col[i] - region_col[j]) == 1
})
dimnames(border) <- list(regions, regions)

# Units: age, income, smoking and region. The effect grows with age and varies
# smoothly over the grid of regions (largest in the north-west corner).
r <- sample.int(length(regions), n, replace = TRUE)
x <- data.frame(age = round(runif(n, 20, 80)),
                income = rlnorm(n, 10, 0.5),
                smoker = rbinom(n, 1, 0.3) == 1,
                region = factor(regions[r], levels = regions))
region_effect <- 1.5 * exp(-((region_row - 1)^2 + (region_col - 1)^2) / 8)
mu <- 2 + 0.04 * (x$age - 50) - 0.5 * x$smoker + 0.3 * log(x$income / 20000)
tau <- 0.5 + 0.02 * (x$age - 50) + region_effect[r]

# Confounded assignment: units with a worse prognosis are treated more often.
propensity <- plogis(-1.2 * (mu - mean(mu)))
z <- rbinom(n, 1, propensity)
y <- mu + z * tau + rnorm(n, sd = 0.6)

# The propensity score is estimated, as it would be in practice, and given
# to the prognostic part of the model.
pihat <- fitted(glm(z ~ age + log(income) + smoker + region, family = binomial, data = x))

cat(sprintf("Simulated %d units, %d treated, %d regions on a %d x %d grid\n",
            n, sum(z), length(regions), grid_rows, grid_cols))
started <- proc.time()[["elapsed"]]
# Default priors and tree counts; half the default number of kept draws per
# chain keeps the demonstration short.
fit <- orvex(y, z, x, pihat = pihat, graphs = list(region = border),
             n_draws = 500, n_burn = 500, chains = 2, cores = 2, seed = 1)
cat(sprintf("Fitted 2 chains in %.1f seconds\n\n", proc.time()[["elapsed"]] - started))
s <- summary(fit)
print(s)

att <- s$effects["ATT", ]
true_att <- mean(tau[z == 1])
cat(sprintf("\nATT: estimate %.3f, 95%% interval (%.3f, %.3f); true %.3f (%s)\n",
            att$mean, att$lower, att$upper, true_att,
            if (att$lower <= true_att && true_att <= att$upper) "covered" else "not covered"))

unit <- predict(fit, type = "tau", summary = TRUE)
cat(sprintf("Per-unit effects: RMSE %.3f (true effects have sd %.3f), correlation %.3f, interval coverage %.1f%%\n",
            sqrt(mean((unit$mean - tau)^2)), sd(tau), cor(unit$mean, tau),
            100 * mean(unit$lower <= tau & tau <= unit$upper)))

# Region effects at age 50: one new unit per region.
at_50 <- data.frame(age = 50, income = 20000, smoker = FALSE, region = factor(regions, levels = regions))
by_region <- predict(fit, at_50, type = "tau", summary = TRUE)
true_region <- 0.5 + region_effect

grDevices::png(png_file, width = 1500, height = 520, res = 110)
graphics::par(mfrow = c(1L, 3L), mar = c(4.5, 4.5, 3, 1))
lim <- range(tau, unit$lower, unit$upper)
graphics::plot(tau, unit$mean, xlim = lim, ylim = lim, pch = 20, cex = 0.6,
               col = ifelse(z == 1, "firebrick", "steelblue"),
               xlab = "true effect", ylab = "estimated effect (posterior mean)",
               main = "Per-unit effects")
graphics::abline(0, 1, lty = 2)
graphics::legend("topleft", c("treated", "control"), pch = 20, col = c("firebrick", "steelblue"), bty = "n")
lim <- range(true_region, by_region$lower, by_region$upper)
graphics::plot(true_region, by_region$mean, xlim = lim, ylim = lim, pch = 19,
               xlab = "true effect", ylab = "estimated effect with 95% interval",
               main = "Regions at age 50")
graphics::segments(true_region, by_region$lower, true_region, by_region$upper, col = "grey50")
graphics::text(true_region, by_region$mean, regions, pos = 4, cex = 0.7)
graphics::abline(0, 1, lty = 2)
plot(fit, which = 1L)
invisible(grDevices::dev.off())
cat("Wrote", png_file, "\n")
