# The ATT on LaLonde's data (MatchIt::lalonde, 185 participants of the NSW
# programme against 429 survey controls) at the package's defaults, by
# propensity method and seed, beside the randomised benchmark (about $1,800).
#
#   Rscript bench/lalonde.R <lib> [seeds] [methods] [draws] [tempering] [warm_start]
#
# `draws` is the fit's n_draws: the default (1,000) unless given, "auto" to
# sample until the diagnostics pass ("-" for the default); `tempering` the
# powers of each chain's tempered companions, such as 0.95,0.9
# (`orvex_moves(tempering = )`, "-" for none), the library's default moves
# unless given; `warm_start` the grow-from-root sweeps that start each chain
# (`orvex_moves(warm_start = )`, 0 unless given).

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1L) stop("usage: Rscript bench/lalonde.R <lib> [seeds] [methods] [draws]")
library(orvex, lib.loc = args[[1L]])
seeds <- if (length(args) >= 2L) seq_len(as.integer(args[[2L]])) else 1:5
methods <- if (length(args) >= 3L) strsplit(args[[3L]], ",")[[1L]] else c("bart", "glm")
draws <- if (length(args) >= 4L && args[[4L]] != "-") args[[4L]] else NULL
if (!is.null(draws) && draws != "auto") draws <- as.integer(draws)
tempering <- if (length(args) >= 5L && args[[5L]] != "-") as.numeric(strsplit(args[[5L]], ",")[[1L]])
warm_start <- if (length(args) >= 6L) as.integer(args[[6L]]) else 0L
moves <- list(moves = orvex_moves(tempering = tempering, warm_start = warm_start))
data(lalonde, package = "MatchIt")
x <- lalonde[c("age", "educ", "race", "married", "nodegree", "re74", "re75")]
rows <- list()
for (m in methods) {
  for (s in seeds) {
    warned <- character()
    t <- system.time(fit <- withCallingHandlers(
      do.call(orvex, c(list(lalonde$re78, lalonde$treat, x, pihat = m, seed = s, cores = 1,
                            progress = FALSE), if (!is.null(draws)) list(n_draws = draws), moves)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      }))
    sm <- withCallingHandlers(summary(fit), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    att <- sm$effects["ATT", ]
    rows[[length(rows) + 1L]] <- data.frame(
      method = m, seed = s, att = att[["mean"]], lower = att[["lower"]], upper = att[["upper"]],
      att_rhat = sm$diagnostics["ATT", "rhat"], att_ess_bulk = sm$diagnostics["ATT", "ess_bulk"],
      sigma_ess_bulk = sm$diagnostics["sigma", "ess_bulk"],
      overlap_warning = any(grepl("outside \\[", warned)),
      convergence_warning = any(grepl("may not have converged", warned, fixed = TRUE)),
      n_draws = fit$n_draws, n_burn = fit$n_burn,
      stopped = if (is.null(fit$stopping)) "" else fit$stopping$rule,
      cpu_s = t[["user.self"]] + t[["sys.self"]])
  }
}
print(do.call(rbind, rows), digits = 4, row.names = FALSE)
