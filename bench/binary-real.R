# A randomised trial with a binary outcome: rectal indomethacin against
# placebo for the prevention of pancreatitis after ERCP (Elmunzer et al.,
# 2012, New England Journal of Medicine 366, 1414-1422), the `indo_rct` data
# of the CRAN package medicaldata (602 patients, 4 sites). The trial reported
# pancreatitis in 27 of 295 patients (9.2%) given indomethacin and 52 of 307
# (16.9%) given placebo (P = 0.005): a risk difference of -7.7 points and a
# risk ratio of 0.54. The fit sees every baseline covariate of the data (site,
# age, risk score, sex, the procedure's features), as a user would.
#
#   Rscript bench/binary-real.R <lib> <data-lib> [--peers <lib>]
#
# <data-lib> holds medicaldata (for example a scratch library outside the
# project); with --peers, stochtree's bcf() with its probit outcome model
# runs on the same data.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- normalizePath(file.path(dirname(script), ".."))
source(file.path(root, "bench", "propensity-design.R"))
cl <- command_line(c("--peers" = ""))
.libPaths(c(cl$positional[1L], cl$positional[2L], if (nzchar(cl$values[["--peers"]])) cl$values[["--peers"]],
            .libPaths()))
d <- as.data.frame(medicaldata::indo_rct)
y <- d$outcome
z <- as.integer(d$rx == "1_indomethacin")
covariates <- c("site", "age", "risk", "gender", "sod", "pep", "recpanc", "psphinc", "precut", "difcan",
                "pneudil", "amp", "paninj", "acinar", "brush", "asa81", "asa325", "asa", "prophystent",
                "therastent", "pdstent", "sodsom", "bsphinc", "bstent", "chole", "pbmal", "train",
                "status", "type")
x <- d[covariates]
x[] <- lapply(x, function(v) if (is.numeric(v)) as.numeric(v) else droplevels(v))
cat("Events: ", sum(y == "1_yes" & z == 1), " of ", sum(z == 1), " given indomethacin, ",
    sum(y == "1_yes" & z == 0), " of ", sum(z == 0), " given placebo\n", sep = "")

cpu_now <- function() sum(proc.time()[c(1L, 2L, 4L, 5L)], na.rm = TRUE)
row <- function(system, rd, rr, seconds, passed = NA) {
  ci <- function(v) stats::quantile(v, c(0.025, 0.975), names = FALSE)
  data.frame(system = system, ate_rd = mean(rd), rd_lower = ci(rd)[1L], rd_upper = ci(rd)[2L],
             risk_ratio = mean(rr), rr_lower = ci(rr)[1L], rr_upper = ci(rr)[2L], cpu_s = seconds,
             passed = passed)
}
rows <- list()
for (outcome in c("auto", "continuous")) {
  start <- cpu_now()
  warned <- FALSE
  fit <- orvex::orvex(y, z, x, seed = 1, outcome = outcome)
  s <- withCallingHandlers(summary(fit), warning = function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  })
  if (outcome == "auto") {
    print(s)
    draws <- orvex::as_draws(fit)
    rd <- as.vector(posterior::extract_variable(draws, "ATE"))
    rr <- as.vector(posterior::extract_variable(draws, "risk_ratio"))
  } else {
    tau <- predict(fit, type = "tau")
    risk0 <- predict(fit, type = "mu")
    rd <- rowMeans(tau)
    rr <- rowMeans(risk0 + tau) / rowMeans(risk0)
  }
  rows[[outcome]] <- row(if (outcome == "auto") "orvex (probit)" else "orvex, outcome = \"continuous\"",
                         rd, rr, cpu_now() - start, !warned)
}
if (nzchar(cl$values[["--peers"]])) {
  start <- cpu_now()
  xm <- stats::model.matrix(~ . - 1, x)
  probit <- stochtree::OutcomeModel(outcome = "binary", link = "probit")
  fit <- stochtree::bcf(X_train = xm, Z_train = z, y_train = as.integer(y == "1_yes"),
                        general_params = list(outcome_model = probit, random_seed = 1))
  risk1 <- stats::pnorm(fit$mu_hat_train + fit$tau_hat_train)
  risk0 <- stats::pnorm(fit$mu_hat_train)
  rows$stochtree <- row("stochtree bcf(), probit", colMeans(risk1 - risk0),
                        colMeans(risk1) / colMeans(risk0), cpu_now() - start)
}
rows$published <- data.frame(system = "published (difference of proportions)",
                             ate_rd = 27 / 295 - 52 / 307, rd_lower = NA, rd_upper = NA,
                             risk_ratio = (27 / 295) / (52 / 307), rr_lower = NA, rr_upper = NA,
                             cpu_s = NA, passed = NA)
markdown(do.call(rbind, unname(rows)))
