#!/usr/bin/env bash
# The main job: installs what the package needs to run (not the test tools),
# installs the package into build/lib, simulates data with known
# heterogeneous effects, fits, prints the estimated average effect on the
# treated next to the truth and draws a picture of the fit.
#
#   bash tools/run-demo.sh [picture.png]    # default: build/orvex-demo.png
#
# Nothing is written inside the repository except build/, which git ignores.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build}
mkdir -p "$build/lib"
picture=${1:-$build/orvex-demo.png}
mkdir -p "$(dirname "$picture")"
bash tools/install-deps.sh --runtime
R CMD INSTALL --no-test-load --library="$build/lib" . > "$build/install-demo.log" 2>&1 ||
  { tail -n 40 "$build/install-demo.log"; exit 1; }
R_LIBS="$build/lib" Rscript tools/demo.R "$picture"
