library(testthat)
library(orvex)

test_check("orvex")
