# A fit checks itself: a damaged or inconsistent fit stops every reader with
# an error naming the damage, and a fit stored by an earlier version still
# reads to the numbers recorded with it (tools/record-stored-fit.R).

stored_fit <- function(format = 1L) readRDS(test_path("stored", sprintf("fit-format%d.rds", format)))

flip_byte <- function(bytes) {
  at <- length(bytes) %/% 2L + 1L
  bytes[at] <- xor(bytes[at], as.raw(1L))
  bytes
}

test_that("a fit stored by format 1 loads, predicts and summarises to its recorded numbers", {
  fit <- stored_fit(1L)
  expected <- readRDS(test_path("stored", "fit-format1-expected.rds"))
  expect_identical(fit$format_version, 1L)
  expect_equal(colMeans(predict(fit, expected$newdata)), expected$predict_tau)
  z <- fit$z[seq_len(nrow(expected$newdata))]
  expect_equal(colMeans(predict(fit, expected$newdata, type = "y", z = z)), expected$predict_y)
  s <- suppressWarnings(summary(fit))
  expect_equal(s$effects, expected$effects)
  expect_equal(s$sigma, expected$sigma)
})

test_that("a fit stored by format 2, with random effects by group, reads to its recorded numbers", {
  fit <- stored_fit(2L)
  expected <- readRDS(test_path("stored", "fit-format2-expected.rds"))
  expect_identical(fit$format_version, 2L)
  groups <- as.character(fit$group_levels[fit$groups])[seq_len(nrow(expected$newdata))]
  expect_equal(colMeans(predict(fit, expected$newdata, groups = groups)), expected$predict_tau)
  z <- fit$z[seq_along(groups)]
  expect_equal(colMeans(predict(fit, expected$newdata, type = "y", z = z, groups = groups)), expected$predict_y)
  s <- suppressWarnings(summary(fit))
  expect_equal(s$effects, expected$effects)
  expect_equal(s$groups, expected$groups)
})

test_that("each kind of damage stops the readers with an error naming it", {
  fit <- stored_fit(1L)
  # The stored fit has 2 chains of 110 draws (two chunks each) of 4 + 2 trees.
  readers <- list(summary = function(f) summary(f),
                  predict = function(f) predict(f, type = "y"))
  cases <- list(
    leaf_values_low = list(function(f) {
      f$trees_tau[[1]]$chunks[[2]]$values_low <- flip_byte(f$trees_tau[[1]]$chunks[[2]]$values_low)
      f
    }, "leaf values \\(low bytes\\) of chunk 2 of chain 1 of the effect trees do not match their checksum"),
    compressed_structures = list(function(f) {
      f$trees_mu[[2]]$chunks[[1]]$structures <- flip_byte(f$trees_mu[[2]]$chunks[[1]]$structures)
      f
    }, "tree structures of chunk 1 of chain 2 of the prognostic trees do not match", "predict"),
    compressed_codes = list(function(f) {
      f$trees_tau[[2]]$chunks[[1]]$codes <- flip_byte(f$trees_tau[[2]]$chunks[[1]]$codes)
      f
    }, "structure codes of chunk 1 of chain 2 of the effect trees do not match"),
    missing_chain = list(function(f) {
      f$trees_tau[[2]] <- NULL
      f
    }, "it has 2 chains but the effect trees of 1 are stored"),
    missing_chunk = list(function(f) {
      f$trees_tau[[1]]$chunks[[2]] <- NULL
      f
    }, "chain 1 of the effect trees has 1 chunks of draws and 2 checksums, not 2"),
    missing_stream = list(function(f) {
      f$trees_tau[[1]]$chunks[[1]]$cuts <- NULL
      f
    }, "chunk 1 of chain 1 of the effect trees does not hold the streams of a chunk"),
    tree_count = list(function(f) {
      f$trees_mu[[1]]$n_trees <- 5L
      f
    }, "chain 1 of the prognostic trees has 5 trees per draw, not the fit's 4"),
    draw_count = list(function(f) {
      f$trees_tau[[2]]$n_draws <- 100L
      f
    }, "chain 2 of the effect trees holds 100 draws, not the fit's 110"),
    # Counts changed alike everywhere but in the checksums.
    agreeing_counts = list(function(f) {
      f$n_trees_tau <- 3L
      for (k in 1:2) f$trees_tau[[k]]$n_trees <- 3L
      f
    }, "the draw or tree count of chunk 1 of chain 1 of the effect trees differs from the one stored"),
    sigma_chain = list(function(f) {
      f$sigma <- f$sigma[, 1L, drop = FALSE]
      f
    }, "its residual sd draws are not 120 iterations x 2 chains"),
    split_counts = list(function(f) {
      f$varcount_tau <- f$varcount_tau[, , 1L, drop = FALSE]
      f
    }, "its split counts of the effect trees are not 120 iterations x inputs x 2 chains"),
    coding = list(function(f) {
      f$prior$adaptive_coding <- TRUE
      f
    }, "its coding draws \\(b0, b1\\) are not 120 iterations x 2 x 2 chains"),
    units = list(function(f) {
      f$z <- f$z[-1L]
      f
    }, "its units \\(30, 15 treated\\) disagree"),
    later_format = list(function(f) {
      f$format_version <- 3L
      f
    }, "format version 3, which orvex [0-9.]+ cannot read \\(it reads versions up to 2\\): update orvex"),
    no_format = list(function(f) {
      f$format_version <- NULL
      f
    }, "no orvex fit format version")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    damaged <- case[[1]](fit)
    for (reader in if (length(case) > 2L) case[[3]] else names(readers)) {
      expect_error(readers[[reader]](damaged), case[[2]], info = paste(name, reader))
    }
  }
})

test_that("every reader of a fit refuses a damaged one", {
  fit <- stored_fit(1L)
  fit$trees_tau[[2]] <- NULL
  readers <- list(
    print = function(f) print(f),
    summary = function(f) summary(f),
    predict = function(f) predict(f, type = "tau"),
    fitted = function(f) fitted(f),
    residuals = function(f) residuals(f),
    coef = function(f) coef(f),
    effect_draws = function(f) effect_draws(f),
    as_draws_df = function(f) posterior::as_draws_df(f),
    effect_curve = function(f) effect_curve(f, "a"),
    plot = function(f) {
      grDevices::pdf(NULL)
      on.exit(grDevices::dev.off())
      plot(f)
    }
  )
  for (name in names(readers)) {
    expect_error(readers[[name]](fit), "This orvex fit is damaged: it has 2 chains but the effect trees of 1", info = name)
  }
})
