#!/usr/bin/env bash
# The main job: installs what is missing, installs the package into build/lib,
# simulates data with known heterogeneous effects, fits, prints the estimated
# average effect on the treated next to the truth and writes orvex-demo.png.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build}
mkdir -p "$build/lib"
bash tools/install-deps.sh
R CMD INSTALL --no-test-load --library="$build/lib" . > "$build/install-demo.log" 2>&1 ||
  { tail -n 40 "$build/install-demo.log"; exit 1; }
R_LIBS="$build/lib" Rscript tools/demo.R "${1:-orvex-demo.png}"
