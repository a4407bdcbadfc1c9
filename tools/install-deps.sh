#!/usr/bin/env bash
# Installs from Debian's packages whatever of the following is missing.
#
#   bash tools/install-deps.sh --runtime   what installing and running the
#       package needs: R with its headers and a C++ compiler, Rcpp,
#       RcppArmadillo, posterior, cli, ranger, digest,
#       rpart
#   bash tools/install-deps.sh             all of that, and what the tests
#       need: testthat, roxygen2, GoogleTest, CMake, valgrind, clang-format,
#       ccache (repeated package compiles come from its cache), and the
#       suggested packages that tests, examples and vignettes use (MatchIt,
#       igraph, spdep, sf, Matrix, knitr, rmarkdown with pandoc, bayesplot,
#       future, future.apply)
set -eu
case "${1:-}" in
  --runtime) testing=0 ;;
  "") testing=1 ;;
  *) echo "usage: bash tools/install-deps.sh [--runtime]" >&2; exit 2 ;;
esac

r_pkgs=(Rcpp RcppArmadillo posterior cli ranger digest rpart)
need=()
command -v Rscript >/dev/null 2>&1 && [ -f /usr/share/R/include/R.h ] || need+=(r-base-dev)
command -v g++ >/dev/null 2>&1 || need+=(g++)
if [ "$testing" = 1 ]; then
  r_pkgs+=(testthat roxygen2 MatchIt igraph spdep sf Matrix knitr rmarkdown bayesplot future future.apply)
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  command -v valgrind >/dev/null 2>&1 || need+=(valgrind)
  command -v pandoc >/dev/null 2>&1 || need+=(pandoc)
  command -v clang-format >/dev/null 2>&1 || need+=(clang-format)
  command -v ccache >/dev/null 2>&1 || need+=(ccache)
fi

# One R session looks all packages up; without R every one is missing.
missing=("${r_pkgs[@]}")
if command -v Rscript >/dev/null 2>&1; then
  read -r -a missing <<< "$(Rscript --vanilla -e \
    'p <- commandArgs(TRUE); cat(p[!nzchar(vapply(p, function(x) system.file(package = x), ""))])' \
    "${r_pkgs[@]}" 2>/dev/null)" || true
fi
for p in "${missing[@]}"; do
  need+=("r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')")
done

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" r-base-dev; } \
    > "$log" 2>&1 || { tail -n 20 "$log"; exit 1; }
  rm -f "$log"
fi
