# The shared library registers exactly the package's nine .Call routines (the
# four native ones, the fit that takes its arguments as one list, the two
# that pack and unpack a fit's stored draws and the two that read packed
# draws), with their argument counts, and switches dynamic symbol lookup off.

expected_routines <- c(
  "_orvex_average_packed" = 1L,
  "_orvex_compute_SATT" = 10L,
  "_orvex_compute_weighted_SATT" = 11L,
  "_orvex_orvex" = 32L,
  "_orvex_orvex_fit_run" = 3L,
  "_orvex_pack_draws" = 2L,
  "_orvex_predict_kestrum" = 9L,
  "_orvex_predict_packed" = 1L,
  "_orvex_unpack_draws" = 3L
)

test_that("the registered routines are exactly the package's nine", {
  routines <- getDLLRegisteredRoutines("orvex")
  calls <- routines$.Call
  got <- vapply(calls, function(r) r$numParameters, integer(1))
  names(got) <- vapply(calls, function(r) r$name, character(1))
  expect_identical(got[order(names(got))], expected_routines)
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["orvex"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  expect_error(.Call("R_init_orvex", PACKAGE = "orvex"))
})

test_that("a call with the wrong number of arguments is refused before the routine runs", {
  for (name in names(expected_routines)) {
    n <- expected_routines[[name]]
    expect_error(do.call(.Call, c(list(name, PACKAGE = "orvex"), as.list(seq_len(n - 1)))),
                 "Incorrect number of arguments", info = name)
    expect_error(do.call(.Call, c(list(name, PACKAGE = "orvex"), as.list(seq_len(n + 1)))),
                 "Incorrect number of arguments", info = name)
  }
})
