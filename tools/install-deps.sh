#!/usr/bin/env bash
# Installs what building and testing the package needs, from Debian's packages,
# when it is not already there: R with its headers, Rcpp, RcppArmadillo,
# testthat, roxygen2, GoogleTest, CMake and valgrind.
set -eu
need=()
command -v R >/dev/null 2>&1 || need+=(r-base-dev)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
have_r_pkg() { command -v Rscript >/dev/null 2>&1 && Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }
have_r_pkg Rcpp || need+=(r-cran-rcpp)
have_r_pkg RcppArmadillo || need+=(r-cran-rcpparmadillo)
have_r_pkg testthat || need+=(r-cran-testthat)
have_r_pkg roxygen2 || need+=(r-cran-roxygen2)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" r-base-dev > /tmp/orvex-apt.log 2>&1 ||
    { tail -n 20 /tmp/orvex-apt.log; exit 1; }
fi
