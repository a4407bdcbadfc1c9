#!/usr/bin/env bash
# Builds the C++ test program with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own build folder and runs it. Any sanitizer report stops the test
# program with a non-zero status. R itself is not instrumented, so leak
# detection is off: R keeps many allocations alive until exit on purpose.
#
# Environment:
#   ORVEX_BUILD   build folder (default: build/asan in the repository)
#   GTEST_FILTER  optional subset of tests
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build/asan}
mkdir -p "$build"
build=$(cd "$build" && pwd)
cpp="$build/cpp"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# -O1, as for the R tests under the sanitizers: the instrumented build is the
# slowest compile of the test command, and ASan needs no more than -O1.
if ! { cmake -S tests/cpp -B "$cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
         -DORVEX_EXTRA_FLAGS="$flags" > "$build/cmake.log" 2>&1 &&
       cmake --build "$cpp" -j 2 >> "$build/cmake.log" 2>&1; }; then
  grep -E 'error|Error' "$build/cmake.log" | head -n 40
  echo "sanitizer build failed"
  exit 1
fi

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
