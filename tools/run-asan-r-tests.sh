#!/usr/bin/env bash
# Runs the testthat suite against the package built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc). R itself is not instrumented, so gcc's ASan
# runtime is preloaded into R and into every R process the tests start (they
# inherit the environment). Leak detection is off: R keeps many allocations
# alive until exit on purpose. Reports go to per-process files, so those of
# child processes whose output the tests discard are counted too. ORVEX_SANITIZED
# tells the tests to leave out the cases that need a failed allocation to throw.
#
#   bash tools/run-asan-r-tests.sh [build|test]   (or ORVEX_STEP=build|test)
#
# "build" only installs the sanitized package into <build>/lib (the C++ tests'
# sanitizer run links its library too), "test" only runs the tests against it;
# by default both.
#
# Environment:
#   ORVEX_BUILD    build folder (default: build/asan-r in the repository)
#   ORVEX_CXX      compiler command, e.g. "ccache g++" (default: R's)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build/asan-r}
mkdir -p "$build"
build=$(cd "$build" && pwd)

asan_lib=$(g++ -print-file-name=libasan.so)
[ -f "$asan_lib" ] || { echo "gcc's libasan not found"; exit 1; }

# UBSan recovers so that every report of a run is counted; ASan stops the
# process at its first report.
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fsanitize-recover=undefined"
{ [ -n "${ORVEX_CXX:-}" ] && echo "CXX17 = $ORVEX_CXX"
  printf 'CXXFLAGS = %s\nCXX17FLAGS = %s\nLDFLAGS = -fsanitize=address,undefined\n' \
    "$flags" "$flags"; } > "$build/Makevars"
step=${1:-${ORVEX_STEP:-all}}
lib="$build/lib"
if [ "$step" != test ]; then
  bash tools/install-package.sh "$build" || exit 1
fi
[ "$step" = build ] && exit 0

reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:halt_on_error=1:detect_stack_use_after_return=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$reports/ubsan"
ORVEX_SANITIZED=1 R_LIBS="$lib" LD_PRELOAD="$asan_lib" Rscript tools/run-r-tests.R "$build/r-tests.txt" \
  > "$build/r-tests.log" 2>&1
status=$?
tail -n 30 "$build/r-tests.log"
[ -f "$build/r-tests.txt" ] && echo "R tests passed, failed: $(cat "$build/r-tests.txt")"

found=$(cat "$reports"/* 2>/dev/null | grep -cE 'ERROR: AddressSanitizer|runtime error:')
echo "sanitizer reports: $found (report files in $reports)"
if [ "$found" -gt 0 ]; then
  grep -hE -A 25 'ERROR: AddressSanitizer|runtime error:' "$reports"/* | head -n 120
fi
[ "$status" -eq 0 ] && [ -f "$build/r-tests.txt" ] && [ "$(cut -d' ' -f2 "$build/r-tests.txt")" = 0 ] &&
  [ "$found" -eq 0 ]
