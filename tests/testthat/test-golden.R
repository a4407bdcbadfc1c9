# Fixed seeds and settings must keep giving exactly the recorded outputs: the
# draws, the stored trees, the rule counts and what the readers compute from
# those trees. Any difference in a single bit fails.

test_that("fits and reads match the recorded outputs bit for bit", {
  cases <- golden_cases()
  for (name in names(cases)) {
    want <- readRDS(test_path("golden", paste0(name, ".rds")))
    got <- golden_outputs(cases[[name]])
    for (part in names(want$fit)) {
      expect_identical(got$fit[[part]], want$fit[[part]], info = paste(name, part))
    }
    for (part in names(want$reads)) {
      expect_identical(got$reads[[part]], want$reads[[part]], info = paste(name, part))
    }
    expect_identical(names(got$fit), names(want$fit), info = name)
  }
})
