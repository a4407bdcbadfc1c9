#!/usr/bin/env bash
# Installs the package into build/bench/lib and runs the benchmarks.
#   bash bench/run.sh [--quick] [--straightforward]
# --straightforward measures, with the same jobs, the design without the
# lean data flow: the sources of commit 56fb858 (before the sampler and the
# readers were optimised) with bench/straightforward.patch applied, which
# copies the whole leaf map for every proposal and finds nodes by searching
# the tree and recomputing ids; that version also evaluates stored trees
# observation by observation. Results go to bench/results-straightforward.md.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build/bench}
args=()
variant=current
for a in "$@"; do
  if [ "$a" = "--straightforward" ]; then variant=straightforward; else args+=("$a"); fi
done
# Peak memory is read from GNU time.
[ -x /usr/bin/time ] || apt-get install -y -qq time > /dev/null 2>&1 ||
  { apt-get update -qq && apt-get install -y -qq time > /dev/null; }
lib="$build/$variant/lib"
mkdir -p "$lib"
# Install from a copy so that no objects are left in src/.
pkg="$build/$variant/pkg/orvex"
rm -rf "$build/$variant/pkg" && mkdir -p "$pkg"
if [ "$variant" = straightforward ]; then
  git archive 56fb858 | tar -x -C "$pkg"
  patch -s -d "$pkg" -p1 < bench/straightforward.patch
  results=results-straightforward.md
else
  Rscript -e 'Rcpp::compileAttributes(".")' >/dev/null
  git ls-files -co --exclude-standard -z | grep -zv '^tests/cpp/' | xargs -0 cp --parents -t "$pkg"
  results=results.md
fi
R CMD INSTALL --no-test-load --library="$lib" "$pkg" > "$build/$variant/install.log" 2>&1 ||
  { tail -n 40 "$build/$variant/install.log"; exit 1; }
BENCH_DIR="$build/data" BENCH_RESULTS="$results" BENCH_VARIANT="$variant" R_LIBS="$lib" \
  Rscript bench/run.R "${args[@]}"
