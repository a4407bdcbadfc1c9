# Demonstration: simulate an observational study with known heterogeneous
# treatment effects, fit a Bayesian causal forest with orvex, print the
# estimated average effect on the treated next to the truth, and draw the
# estimated against the true effects with the fit's own diagnostics.
#
# Usage: Rscript tools/demo.R [output.png] [number of units]
# (tools/run-demo.sh writes the picture to build/orvex-demo.png.)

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
# Default priors, tree counts and chains; draws are added in rounds until the
# fit passes its own convergence diagnostics.
fit <- orvex(y, z, x, pihat = pihat, graphs = list(region = border), n_draws = "auto", seed = 1)
cat(sprintf("Fitted %d chains of %d draws in %.1f seconds\n\n", fit$chains, fit$n_draws,
            proc.time()[["elapsed"]] - started))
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

grDevices::png(png_file, width = 1650, height = 1000, res = 110)
graphics::par(mfrow = c(2L, 3L), mar = c(4.5, 4.5, 3, 1))
group_col <- c(treated = "#D55E00", control = "#0072B2")
unit_col <- ifelse(z == 1, group_col[["treated"]], group_col[["control"]])

# 1. Every unit's estimate with its interval against the truth.
lim <- range(tau, unit$lower, unit$upper)
graphics::plot(tau, unit$mean, xlim = lim, ylim = lim, type = "n",
               xlab = "true effect", ylab = "estimated effect with 95% interval",
               main = "Per-unit effects")
graphics::segments(tau, unit$lower, tau, unit$upper, col = grDevices::adjustcolor(unit_col, 0.2))
graphics::points(tau, unit$mean, pch = 20, cex = 0.6, col = unit_col)
graphics::abline(0, 1, lty = 2)
graphics::legend("topleft", c("treated", "control", "estimate = truth"), pch = c(20, 20, NA),
                 lty = c(NA, NA, 2), col = c(group_col, "black"), bg = "white", cex = 0.85)

# 2. Regions in the order of their true effect, named on the axis so that no
# two labels meet.
o <- order(true_region)
k <- length(regions)
graphics::plot(seq_len(k), by_region$mean[o], ylim = range(true_region, by_region$lower, by_region$upper),
               xaxt = "n", pch = 19, xlab = "", ylab = "effect at age 50",
               main = "Regions at age 50")
graphics::segments(seq_len(k), by_region$lower[o], seq_len(k), by_region$upper[o], col = "grey50")
graphics::points(seq_len(k), true_region[o], pch = 4, col = "firebrick", lwd = 2)
graphics::axis(1L, at = seq_len(k), labels = regions[o], las = 2L, cex.axis = 0.85)
graphics::mtext("region (sorted by true effect)", side = 1L, line = 3.2, cex = 0.75)
graphics::legend("topleft", c("estimate with 95% interval", "true effect"), pch = c(19, 4),
                 col = c("black", "firebrick"), bg = "white", cex = 0.85)

# 3. The average effect against age, the other covariates as observed; the
# truth averages the simulated effect the same way.
by_age <- effect_curve(fit, "age", n_grid = 15)
plot(by_age)
graphics::lines(by_age$value, 0.5 + 0.02 * (by_age$value - 50) + mean(region_effect[r]),
                lty = 2, lwd = 2, col = "firebrick")
graphics::legend("topright", "true average effect", lty = 2, lwd = 2, col = "firebrick",
                 bty = "n", cex = 0.85)

# 4-6. The fit's own panels: convergence, what drives the effect, overlap.
plot(fit, which = 1L)
plot(variable_importance(fit))
plot(fit, which = 3L)
invisible(grDevices::dev.off())
cat("Wrote", png_file, "\n")
