# Chains and predictions on the backends of the future framework: the same
# bits as one after another, progress relayed, failures labelled.

skip_without_future <- function() {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
}

# Evaluates `code` under a future plan, given as the list of arguments of
# future::plan(), and puts the previous plan back.
with_plan <- function(plan, code) {
  old <- do.call(future::plan, plan)
  on.exit(future::plan(old))
  code
}

# The local backends, their workers on this session's library paths so that
# they load this build of the package.
future_plans <- function() {
  plans <- list(
    multisession = list(future::multisession, workers = 2L, rscript_libs = .libPaths()),
    cluster = list(future::cluster, workers = c("localhost", "localhost"), rscript_libs = .libPaths())
  )
  if (future::supportsMulticore()) plans$multicore <- list(future::multicore, workers = 2L)
  plans
}

test_that("chains on every future backend give the serial bits, relay progress and fail labelled", {
  skip_without_future()
  args <- chain_args(fit_args(toy_data(), nd = 4L, burn = 3L, thin = 2L))
  streams <- orvex:::chain_streams(1, 3)
  serial <- orvex:::run_chains(args, streams, cores = 1, cluster = NULL)
  plans <- future_plans()
  for (where in names(plans)) {
    with_plan(plans[[where]], {
      seen <- NULL
      record <- function(chain, done, total) seen <<- rbind(seen, c(chain, done, total))
      run <- function(args) {
        orvex:::run_chains(args, streams, cores = 1, cluster = NULL, progress = record,
                           follow_plan = TRUE)
      }
      expect_identical(run(args), serial, info = where)
      # every chain reported before its end as well as at it: 3 + (4 - 1) * 2 + 1 iterations
      for (k in 1:3) {
        done <- seen[seen[, 1] == k, 2]
        expect_true(any(done < 10), info = paste(where, "chain", k))
        expect_equal(done[length(done)], 10, info = paste(where, "chain", k))
      }
      bad <- args
      bad$y <- bad$y[-1]
      expect_error(run(bad), "^chain 1 failed: .+", info = where)
    })
  }
})

test_that("orvex() follows the plan unless given cores or a cluster, and predict() its chunks", {
  skip_without_future()
  d <- simulate_causal(60, seed = 4)
  fit <- function(...) {
    orvex(d$y, d$z, d$x, pihat = FALSE, n_trees_mu = 5, n_trees_tau = 3, n_draws = 6, n_burn = 4,
          chains = 3, seed = 2, progress = FALSE, ...)
  }
  without_call <- function(f) f[setdiff(names(f), "call")]
  serial <- fit(cores = 1)
  tau <- predict(serial, d$x)
  expect_false(orvex:::future_plan_set())
  with_plan(future_plans()$multisession, {
    expect_true(orvex:::future_plan_set())
    expect_identical(without_call(fit()), without_call(serial))
    expect_identical(predict(serial, d$x, chunk_size = 25), tau)
    expect_identical(without_call(fit(cores = 2)), without_call(serial))
  })
})
