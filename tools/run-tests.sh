#!/usr/bin/env bash
# Runs every test of the package on this machine: installs what is missing,
# installs the package into a library inside the build folder, builds and runs
# the C++ unit tests (GoogleTest under CTest, inside an embedded R session),
# runs the R tests (testthat against the installed package), then the memory
# checks (both test levels under ASan + UBSan, a valgrind memcheck run), and
# ends with one line "N passed, N failed" counting all of them.
#
# Environment:
#   ORVEX_BUILD   build folder (default: build/ in the repository)
#   ORVEX_SKIP_R / ORVEX_SKIP_CPP   set to 1 to skip a level
#   ORVEX_SKIP_SANITIZERS   set to 1 to skip the C++ and R tests under ASan + UBSan
#   ORVEX_SKIP_VALGRIND     set to 1 to skip the valgrind memcheck run
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)

bash "$here/tools/install-deps.sh" || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
count() { passed=$((passed + $1)); failed=$((failed + $2)); }

# --- install the package into build/lib, with warnings on --------------------
# The generated registration glue is not ours and is left out of the check.
lib="$build/lib"
mkdir -p "$lib"
printf 'CXXFLAGS += -Wall -Wextra\nCXX17FLAGS += -Wall -Wextra\n' > "$build/Makevars"
Rscript -e 'Rcpp::compileAttributes(".")' >/dev/null
if bash tools/install-package.sh "$build" > "$build/install.txt" 2>&1; then
  own_warnings=$(grep -E '^([^ ]*/)?(src/)?[A-Za-z_]+\.(cpp|h):[0-9]+:[0-9]+: warning' "$build/install.log" | grep -v -e '/usr/' -e 'RcppExports\.cpp' || true)
  if [ -n "$own_warnings" ]; then
    echo "compiler warnings in the package's own files:"
    echo "$own_warnings"
    count 0 1
  else
    echo "package installed into $lib, no compiler warnings"
    count 1 0
  fi
else
  cat "$build/install.txt"
  count 0 1
  echo "$passed passed, $failed failed"
  exit 1
fi

# --- C++ unit tests ------------------------------------------------------------
if [ "${ORVEX_SKIP_CPP:-0}" != 1 ]; then
  cpp="$build/cpp"
  if cmake -S tests/cpp -B "$cpp" -DORVEX_EXTRA_FLAGS="${ORVEX_EXTRA_FLAGS:-}" > "$build/cmake.log" 2>&1 &&
     cmake --build "$cpp" -j 2 >> "$build/cmake.log" 2>&1; then
    (cd "$cpp" && ctest -j 2 --output-on-failure --timeout 600) > "$build/ctest.log" 2>&1
    grep -E 'Failed|\*\*\*|tests passed' "$build/ctest.log" | tail -n 40
    line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$build/ctest.log" | tail -n 1)
    if [ -n "$line" ]; then
      total=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
      bad=$(echo "$line" | sed -E 's/.*, ([0-9]+) tests? failed.*/\1/')
      count $((total - bad)) "$bad"
    else
      tail -n 30 "$build/ctest.log"
      echo "C++ tests did not report"
      count 0 1
    fi
  else
    grep -E 'error|Error' "$build/cmake.log" | head -n 40
    echo "C++ test build failed"
    count 0 1
  fi
fi

# --- C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer -------------
# One check: the whole test program, rebuilt with the sanitizers in its own
# folder, must pass without a single report.
if [ "${ORVEX_SKIP_CPP:-0}" != 1 ] && [ "${ORVEX_SKIP_SANITIZERS:-0}" != 1 ]; then
  if ORVEX_BUILD="$build/asan" bash tools/run-sanitizers.sh > "$build/sanitizers.txt" 2>&1; then
    echo "C++ tests under ASan + UBSan: no sanitizer reports"
    count 1 0
  else
    tail -n 40 "$build/sanitizers.txt"
    echo "C++ tests under ASan + UBSan failed (log: $build/sanitizers.txt)"
    count 0 1
  fi
fi

# --- R tests ---------------------------------------------------------------------
if [ "${ORVEX_SKIP_R:-0}" != 1 ]; then
  R_LIBS="$lib" Rscript tools/run-r-tests.R "$build/r-tests.txt" 2>&1 | tail -n 60
  if [ -f "$build/r-tests.txt" ]; then
    read -r rp rf < "$build/r-tests.txt"
    count "$rp" "$rf"
  else
    echo "R tests did not report"
    count 0 1
  fi
fi

# --- memory checks of the R level: each script is one check --------------------
# The R tests against the package built with ASan + UBSan, then a fit, reads
# and every kind of failure of the native routines under valgrind memcheck.
memory_check() {
  local label=$1 script=$2 folder=$3
  if ORVEX_BUILD="$build/$folder" bash "$script" > "$build/$folder.txt" 2>&1; then
    echo "$label: clean"
    count 1 0
  else
    tail -n 40 "$build/$folder.txt"
    echo "$label failed (log: $build/$folder.txt)"
    count 0 1
  fi
}
if [ "${ORVEX_SKIP_R:-0}" != 1 ] && [ "${ORVEX_SKIP_SANITIZERS:-0}" != 1 ]; then
  memory_check "R tests under ASan + UBSan" tools/run-asan-r-tests.sh asan-r
fi
if [ "${ORVEX_SKIP_R:-0}" != 1 ] && [ "${ORVEX_SKIP_VALGRIND:-0}" != 1 ]; then
  memory_check "valgrind memcheck of fit, reads and error paths" tools/run-valgrind.sh valgrind
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
