#!/usr/bin/env bash
# Builds the C++ test program with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build folder and runs it. Any sanitizer report stops the test
# program with a non-zero status. R itself is not instrumented, so leak
# detection is off: R keeps many allocations alive until exit on purpose.
#
#   bash tools/run-sanitizers.sh [compile|finish]   (or ORVEX_STEP=compile|finish)
#
# With ORVEX_CORE_LIBRARY (the orvex.so of a package installed with both
# sanitizers, as tools/run-asan-r-tests.sh build makes it) the program is
# linked against that library; otherwise the package's sources are compiled
# here. "compile" only compiles the tests, "finish" links and runs them; by
# default both.
#
# Environment:
#   ORVEX_BUILD          build folder (default: build/asan in the repository)
#   ORVEX_CORE_LIBRARY   the sanitized package's orvex.so (optional)
#   GTEST_FILTER         optional subset of tests
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build/asan}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cpp="$build/cpp"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

step=${1:-${ORVEX_STEP:-all}}
core=${ORVEX_CORE_LIBRARY:-}
# The tests' own code at -O0 when the package's code comes sanitized from its
# installed library (built at -O1, as for the R tests under the sanitizers);
# with the sources, everything at -O1: ASan needs no more.
if [ -n "$core" ]; then
  type=(-DCMAKE_BUILD_TYPE=Debug -DORVEX_CORE_LIBRARY="$core")
else
  type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG")
fi
build_step() {
  cmake --build "$cpp" -j 2 "$@" >> "$build/cmake.log" 2>&1 || {
    grep -E 'error|Error' "$build/cmake.log" | head -n 40
    echo "sanitizer build failed"
    exit 1
  }
}
if [ "$step" != finish ]; then
  cmake -S tests/cpp -B "$cpp" "${type[@]}" -DORVEX_EXTRA_FLAGS="$flags" > "$build/cmake.log" 2>&1 || {
    tail -n 40 "$build/cmake.log"
    echo "sanitizer build failed"
    exit 1
  }
  build_step --target orvex_test_objects
fi
[ "$step" = compile ] && exit 0
build_step

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export R_HOME=$(R RHOME)
log="$build/sanitizers.log"
"$cpp/orvex_tests" ${GTEST_FILTER:+--gtest_filter="$GTEST_FILTER"} > "$log" 2>&1
status=$?
grep -E '^\[  (PASSED|FAILED) |tests? ran|FAILED TEST' "$log" | tail -n 40
reports=$(grep -cE 'ERROR: AddressSanitizer|runtime error:' "$log")
echo "sanitizer reports: $reports (full log: $log)"
if [ "$reports" -gt 0 ]; then
  grep -E -A 25 'ERROR: AddressSanitizer|runtime error:' "$log" | head -n 120
fi
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
