# Records the golden outputs checked by tests/testthat/test-golden.R.
#
# Re-record ONLY when the package's results change on purpose (a deliberate
# change of draws, arithmetic or output format), and say so in the commit.
# A speed-up or clean-up must leave the fixtures untouched: if the golden test
# fails after such a change, the change is wrong, not the fixtures.
#
# Usage, from the repository root, with the package installed in LIB:
#   R_LIBS=LIB Rscript tools/record-golden.R
suppressPackageStartupMessages(library(orvex))
source("tests/testthat/helper-fit.R")
source("tests/testthat/helper-golden.R")
dir <- "tests/testthat/golden"
dir.create(dir, showWarnings = FALSE)
for (name in names(golden_cases())) {
  out <- golden_outputs(golden_cases()[[name]])
  saveRDS(out, file.path(dir, paste0(name, ".rds")), version = 3)
  cat(name, ": ", length(out$fit$sigma), " sigma draws, ",
      sum(nchar(unlist(out$fit$mu))) + sum(nchar(unlist(out$fit$tau))),
      " characters of trees\n", sep = "")
}
