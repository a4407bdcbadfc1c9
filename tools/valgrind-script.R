# Run under valgrind by tools/run-valgrind.sh: a tiny fit, predictions and
# average effects from its trees, and every kind of failure of the native
# routines (input parsing, tree strings, the sampler, argument checks, an
# interrupt), so that memory errors and leaks on error paths show up. Each
# failure case must fail; the script stops if one does not.
suppressPackageStartupMessages(library(orvex))
here <- Sys.getenv("ORVEX_SOURCE", ".")
source(file.path(here, "tests/testthat/helper-fit.R"))
source(file.path(here, "tests/testthat/helper-stored-trees.R"))
environment(run_fit) <- asNamespace("orvex")

fails <- function(label, expr) {
  message <- tryCatch({
    utils::capture.output(force(expr))
    NULL
  }, error = function(e) conditionMessage(e))
  if (is.null(message)) stop(label, ": no error")
  cat(sprintf("%-28s %s\n", label, gsub("\n", " ", message)))
}

# A tiny fit with continuous and categorical inputs, then reading its trees.
d <- toy_data(n = 24, n_treat = 9, p_cont = 2, p_cat = 1, K = 3)
fit <- run_fit(fit_args(d, M_mu = 3L, M_tau = 2L, nd = 4L, burn = 2L))
cat("fit:", paste(names(fit), collapse = " "), "\n")
args <- fit_args(d)
for (side in c("mu", "tau")) {
  treated <- if (side == "tau") d$z == 1 else TRUE
  x_cont <- args[[paste0("X_cont_", side)]]
  x_cat <- args[[paste0("X_cat_", side)]]
  for (routine in reading_routines) {
    out <- read_stored(routine, draws = fit[[side]], X_cont = x_cont,
                       X_cat = x_cat, is_tau = side == "tau",
                       levels = args[[paste0("cat_levels_list_", side)]],
                       weights = rep(1, ncol(x_cont)))
    if (!is.null(out$error)) stop(routine, " from fitted ", side, " trees: ", out$error)
  }
}
for (routine in reading_routines) {
  out <- read_stored(routine)
  if (!is.null(out$error)) stop(routine, ": ", out$error)
}
m <- orvex(y = d$y, z = d$z, x_control = as.data.frame(d$x_cont),
           n_trees_mu = 3, n_trees_tau = 2, n_draws = 4, n_burn = 2,
           chains = 1, pihat = FALSE, verbose = FALSE)
invisible(predict(m, newdata = as.data.frame(d$x_cont)))

# Input parsing.
none_cont <- matrix(0, 1, 1)
none_cat <- matrix(0L, 1, 1)
fails("no inputs", stop(read_stored("predict", X_cont = none_cont, X_cat = none_cat)$error))
fails("input columns differ", stop(read_stored("predict", X_cat = matrix(0L, 1, 3))$error))
fails("cutpoints list size", run_fit(fit_args(d, unif_cuts_mu = c(FALSE, FALSE), cutpoints_list_mu = list(c(0, 1)))))
fails("level list size", run_fit(fit_args(d, cat_levels_list_mu = list())))

# Tree strings.
bad_strings <- list(
  "both rule kinds" = "1 r 1 1 0.5 0\n2 m 1 \n3 m 2 \n",
  "missing leaf" = "1 r 1 0 0.5 0\n2 m 1 \n",
  "level count" = "1 r 0 1 0 4 a 4 \n2 m 1 \n3 m 2 \n",
  "code size" = "1 r 0 1 0 3 a0 4 \n2 m 1 \n3 m 2 \n",
  "code character" = "1 r 0 1 0 3 z 4 \n2 m 1 \n3 m 2 \n",
  "unknown categorical input" = "1 r 0 1 7 3 a 4 \n2 m 1 \n3 m 2 \n",
  "unknown continuous input" = "1 r 1 0 0.5 9\n2 m 1 \n3 m 2 \n",
  "negative input" = "1 r 0 0 0.5 -3 1 \n2 m 1 \n3 m 2 \n",
  "empty" = "",
  "garbage" = "\x01\x02 r r r 99999999999999 m"
)
for (label in names(bad_strings)) {
  for (routine in reading_routines) {
    out <- read_stored(routine, draws = list(bad_strings[[label]]))
    if (label == "garbage" && is.null(out$error)) next
    fails(paste(routine, label), stop(out$error))
  }
}
fails("tree count per draw", stop(read_stored("predict", draws = list(stored_draws[[1]], stored_draws[[1]][1]))$error))
fails("no draws", stop(read_stored("satt", draws = list())$error))
fails("print_every 0", stop(read_stored("weighted", print_every = 0L)$error))
fails("NaN in average", stop(read_stored("satt", X_cont = rbind(c(NaN, 0.9, 0.4, 0.7), 0))$error))
fails("weights length", stop(read_stored("weighted", weights = c(1, 2))$error))

# The sampler: a treated observation recorded as a control.
z_bad <- d$z
z_bad[length(z_bad)] <- 0L
fails("wrong type of tree", run_fit(fit_args(d, Z_train = z_bad)))

# Argument checks of the fit routine.
fails("nd 0", run_fit(fit_args(d, nd = 0L)))
fails("thin 0", run_fit(fit_args(d, thin = 0L)))
fails("print_every 0 in fit", run_fit(fit_args(d, print_every = 0L, verbose = TRUE)))
fails("outcome length", run_fit(fit_args(d, Y_train = d$y[-1])))
fails("R-level check", orvex(y = d$y, z = d$z + 2, x_control = as.data.frame(d$x_cont)))
# An interrupt during a verbose fit: a shell started here waits until the
# call has printed its first iteration, however slowly memcheck runs (but
# gives up after two minutes), and then sends SIGINT. The call must end as an
# interrupt after some iterations, and the next call must work.
long <- fit_args(d, M_mu = 3L, M_tau = 2L, nd = 1L, burn = 1000000L,
                 verbose = TRUE, print_every = 1L)
printed_file <- tempfile(fileext = ".txt")
file.create(printed_file)
system(sprintf(paste("(for i in $(seq 600); do grep -q Iteration %s && { kill -INT %d; break; };",
                     "sleep 0.2; done) > /dev/null 2>&1 &"),
               shQuote(printed_file), Sys.getpid()))
sink(printed_file)
outcome <- tryCatch({ run_fit(long); "finished" },
                    interrupt = function(c) "interrupt")
sink()
iterations <- sum(grepl("Iteration", readLines(printed_file)))
if (outcome != "interrupt" || iterations == 0) {
  stop("interrupt: outcome ", outcome, " after ", iterations, " printed iterations")
}
cat(sprintf("%-28s %s after %d printed iterations\n", "interrupt", outcome, iterations))
invisible(run_fit(fit_args(d, M_mu = 3L, M_tau = 2L, nd = 2L, burn = 1L)))
cat("valgrind script done\n")
