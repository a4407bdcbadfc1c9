# A user who starts a long fit or prediction by mistake stops it with Ctrl-C:
# the default fit (four chains on the machine's cores, no console output)
# must end promptly as an R interrupt, leave no worker behind and leave a
# session in which the next fit works; a prediction must end promptly too.

interrupt_fit <- function(call) {
  run <- interrupt_script(c(
    "set.seed(1)",
    "n <- 3000",
    "x <- data.frame(a = runif(n), b = rnorm(n), g = factor(sample(letters[1:5], n, TRUE)))",
    "z <- rbinom(n, 1, plogis(x$a))",
    "y <- x$a + z * (1 + x$b) + rnorm(n)",
    interrupted_call(call),
    "Sys.sleep(1)",
    # Child R processes read from /proc: no external command, which would
    # inherit the sanitizer runtime that the memory checks preload.
    "stats <- list.files('/proc', pattern = '^[0-9]+$', full.names = TRUE)",
    "mine <- sprintf('^[0-9]+ \\\\(R\\\\) [A-Z] %d ', Sys.getpid())",
    "workers <- vapply(stats, function(p) {",
    "  line <- tryCatch(readLines(file.path(p, 'stat'), warn = FALSE), error = function(e) '')",
    "  length(line) == 1L && grepl(mine, line)",
    "}, logical(1))",
    "cat('WORKERS', sum(workers), '\\n'); flush(stdout())",
    "small <- orvex(y[1:200], z[1:200], x[1:200, ], n_trees_mu = 10, n_trees_tau = 5, n_draws = 5,",
    "               n_burn = 5, thin = 1, chains = 2, seed = 2)",
    "cat('AFTER', nrow(small$sigma), '\\n'); flush(stdout())"
  ), ready = "MCMC Iteration: 0 of", delay = 1)
  expect_prompt_stop(run)
  expect_identical(trimws(grep("^OUTCOME", run$out, value = TRUE)), "OUTCOME interrupt condition")
  expect_identical(trimws(grep("^WORKERS", run$out, value = TRUE)), "WORKERS 0")
  expect_identical(trimws(grep("^AFTER", run$out, value = TRUE)), "AFTER 10")
}

test_that("an interrupted default fit stops promptly and the session goes on", {
  skip_on_os(c("windows", "mac"))
  # Chains in forked workers, and one chain after another in the session.
  # The sampler announces its first iteration and then prints nothing (one
  # line per 1e7 iterations), so the signal comes once the propensity model
  # is done and sampling has begun, and only the checks paced by work done
  # can notice it.
  quiet <- "verbose = TRUE, print_every = 1e7"
  interrupt_fit(sprintf("orvex(y, z, x, n_burn = 1e6, seed = 1, %s)", quiet))
  interrupt_fit(sprintf("orvex(y, z, x, n_burn = 1e6, cores = 1, seed = 1, %s)", quiet))
})

test_that("an interrupted prediction stops promptly and the session goes on", {
  skip_on_os(c("windows", "mac"))
  run <- interrupt_script(c(
    "set.seed(1)",
    "n <- 300",
    "x <- data.frame(a = runif(n), b = rnorm(n))",
    "z <- rbinom(n, 1, 0.5)",
    "y <- x$a + z * (1 + x$b) + rnorm(n)",
    "fit <- orvex(y, z, x, pihat = FALSE, n_trees_mu = 200, n_draws = 100, n_burn = 10, chains = 1, seed = 1)",
    # About 25 s of reading: 100 draws of 200 trees over 200,000 units.
    "big <- x[rep(seq_len(n), length.out = 2e5), ]",
    "cat('STARTING\\n'); flush(stdout())",
    interrupted_call("predict(fit, big, type = 'mu')"),
    "cat('AFTER', ncol(predict(fit, big[1:3, ])), '\\n'); flush(stdout())"
  ), ready = "^STARTING", delay = 1.5)
  expect_prompt_stop(run)
  expect_identical(trimws(grep("^OUTCOME", run$out, value = TRUE)), "OUTCOME interrupt condition")
  expect_identical(trimws(grep("^AFTER", run$out, value = TRUE)), "AFTER 3")
})

test_that("an interrupted extension stops promptly and leaves the fit as it was", {
  skip_on_os(c("windows", "mac"))
  run <- interrupt_script(c(
    "set.seed(1)",
    "n <- 3000",
    "x <- data.frame(a = runif(n), b = rnorm(n))",
    "z <- rbinom(n, 1, plogis(x$a))",
    "y <- x$a + z * (1 + x$b) + rnorm(n)",
    "fit <- orvex(y, z, x, pihat = FALSE, n_trees_mu = 50, n_trees_tau = 20, n_draws = 20, n_burn = 5,",
    "             chains = 2, cores = 1, seed = 1)",
    "before <- fit",
    # The sampler prints the data's sizes as the chain resumes, then nothing.
    interrupted_call("fit <- extend(fit, 1e6, cores = 1, verbose = TRUE, print_every = 1e7)"),
    "longer <- extend(fit, 5, cores = 1)",
    "cat('AFTER', identical(fit, before), longer$n_draws, '\\n'); flush(stdout())"
  ), ready = "n_train = ", delay = 1)
  expect_prompt_stop(run)
  expect_identical(trimws(grep("^OUTCOME", run$out, value = TRUE)), "OUTCOME interrupt condition")
  expect_identical(trimws(grep("^AFTER", run$out, value = TRUE)), "AFTER TRUE 25")
})
