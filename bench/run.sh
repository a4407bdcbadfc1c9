#!/usr/bin/env bash
# Installs the package into build/bench/lib and runs the benchmarks.
#   bash bench/run.sh [--quick]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build/bench}
lib="$build/lib"
mkdir -p "$lib"
Rscript -e 'Rcpp::compileAttributes(".")' >/dev/null
# Install from a copy so that no objects are left in src/.
pkg="$build/pkg/orvex"
rm -rf "$build/pkg" && mkdir -p "$pkg"
git ls-files -co --exclude-standard -z | grep -zv '^tests/cpp/' | xargs -0 cp --parents -t "$pkg"
R CMD INSTALL --no-test-load --library="$lib" "$pkg" > "$build/install.log" 2>&1 ||
  { tail -n 40 "$build/install.log"; exit 1; }
BENCH_DIR="$build/data" R_LIBS="$lib" Rscript bench/run.R "$@"
