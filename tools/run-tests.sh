#!/usr/bin/env bash
# Runs every check of the package on this machine and ends with one line
# "N passed, N failed"; the exit status is non-zero when anything failed.
#
#   format       clang-format would change nothing (tools/format.sh --check)
#   docs         regenerating man/, NAMESPACE and the Rcpp glue changes nothing
#   install      R CMD build makes the tarball; the package installed from it
#                into <build>/lib compiles without warnings in its own files
#   R CMD check  of that tarball, --no-manual, on the package installed above
#   C++ tests    the GoogleTest program (tests/cpp), run once inside an
#                embedded R; each test counts
#   C++ ASan     the same program built with ASan + UBSan: no report
#   R tests      testthat against <build>/lib; each test counts
#   R ASan       the R tests against the package built with ASan + UBSan
#   valgrind     a fit, reads and error paths under memcheck, on <build>/lib
#
# The package's code is compiled twice: as R installs it, and with the
# sanitizers. The C++ test program links each of those libraries (so it
# tests the binaries the R tests use) and compiles only its own files, while
# the packages build. Everything starts at once; each check waits only for
# the build it needs (marks in <build>/steps). With ccache installed, every
# compile (the package's, sanitized or not, and the C++ tests' own files) is
# cached in one folder outside the clone ($ORVEX_CCACHE_DIR, by default
# ~/.cache/orvex/ccache), so a second package build of the same sources
# (R CMD build's, when a vignette needs the package) and later runs, from
# any clone, compile only what changed.
#
# Environment:
#   ORVEX_BUILD             build folder (default: build/ in the repository)
#   ORVEX_CCACHE_DIR        compiler cache (default: ~/.cache/orvex/ccache)
#   ORVEX_SKIP_R=1          skip the R level (install, check, R tests, valgrind)
#   ORVEX_SKIP_CPP=1        skip the C++ tests
#   ORVEX_SKIP_SANITIZERS=1 skip the C++ and R tests under ASan + UBSan
#   ORVEX_SKIP_VALGRIND=1   skip the valgrind run
#   ORVEX_SKIP_CHECK=1      skip R CMD check
#   ORVEX_SKIP_FORMAT=1     skip the format check
#   ORVEX_SKIP_DOCS=1       skip the check of the generated files
#   MAKEFLAGS               passed to every make (default: -j2)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
results="$build/results"
rm -rf "$results" && mkdir -p "$results"

bash "$here/tools/install-deps.sh" || { echo "0 passed, 1 failed"; exit 1; }

export MAKEFLAGS=${MAKEFLAGS:--j2}
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${ORVEX_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvex/ccache}"
  # Debug information names the folder of the first compile; the objects of
  # two folders holding the same sources are otherwise the same.
  export CCACHE_NOHASHDIR=1
  export ORVEX_CXX="ccache $(R CMD config CXX17)"
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
skip() { [ "${1:-0}" = 1 ]; }
lib="$build/lib"
asan_lib="$build/asan-r/lib"
steps="$build/steps"
rm -rf "$steps" && mkdir -p "$steps"

# mark STEP ok|failed, and wait_for STEP: true once STEP is marked ok, false
# once it is marked failed.
mark() { echo "$2" > "$steps/$1"; }
wait_for() {
  while [ ! -f "$steps/$1" ]; do sleep 1; done
  [ "$(cat "$steps/$1")" = ok ]
}

# record NAME PASSED FAILED TEXT: the counts of one check and its line.
record() {
  echo "$2 $3" > "$results/$1.count"
  printf '[%4ds] %s\n' "$SECONDS" "$4"
}

check_format() {
  if bash tools/format.sh --check > "$results/format.log" 2>&1; then
    record format 1 0 "format: clean"
  else
    record format 0 1 "format: $(tail -n 1 "$results/format.log")"
  fi
}

# R CMD build from a copy of the working tree's files (it copies whatever
# folder it is given, build folders included), then the tarball installed
# into <build>/lib with warnings on. The generated registration glue is not
# ours and is left out of the warning check.
install_package() {
  local out="$build/check"
  rm -rf "$out" "$lib" && mkdir -p "$out/orvex" "$lib"
  { [ -n "${ORVEX_CXX:-}" ] && echo "CXX17 = $ORVEX_CXX"
    printf 'CXXFLAGS += -Wall -Wextra\nCXX17FLAGS += -Wall -Wextra\n'; } > "$build/Makevars"
  git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$out/orvex"
  if ! (cd "$out" && R_MAKEVARS_USER="$build/Makevars" R CMD build --no-manual orvex) \
      > "$results/install.log" 2>&1; then
    record install 0 1 "R CMD build failed (log: $results/install.log)"
    mark install failed
    return 1
  fi
  tarball=$(ls "$out"/orvex_*.tar.gz)
  if ! R_MAKEVARS_USER="$build/Makevars" R CMD INSTALL --library="$lib" "$tarball" \
      > "$build/install.log" 2>&1; then
    cp "$build/install.log" "$results/install.log"
    record install 0 1 "package installation failed (log: $build/install.log)"
    mark install failed
    return 1
  fi
  local own
  own=$(grep -E '^([^ ]*/)?(src/)?[A-Za-z_]+\.(cpp|h):[0-9]+:[0-9]+: warning' "$build/install.log" |
        grep -v -e '/usr/' -e 'RcppExports\.cpp')
  if [ -n "$own" ]; then
    { echo "compiler warnings in the package's own files:"; echo "$own"; } > "$results/install.log"
    record install 0 1 "package installed, with compiler warnings in its own files"
  else
    record install 1 0 "package built and installed into $lib, no compiler warnings"
  fi
  mark install ok
}

# The check reads the installation log instead of compiling the package a
# second time, leaves the tests to the R tests' own check, which runs the
# same files against the same installation, and runs the vignette's code
# without building the vignette again (R CMD build just built it). A warning fails it as an error
# does; notes are listed.
r_cmd_check() {
  local out="$build/check"
  (cd "$out" && R CMD check --no-manual --no-tests --no-build-vignettes --install="check:$build/install.log" \
     --library="$lib" "$(basename "$tarball")") > "$results/check.log" 2>&1
  local status log="$out/orvex.Rcheck/00check.log"
  status=$(grep -E '^Status:' "$log" 2>/dev/null)
  # Each finding: its "* checking ... NOTE" line and the lines under it.
  awk '/^\* / { show = / (NOTE|WARNING|ERROR)$/ } /^Status:/ { show = 0 } show' \
    "$log" > "$results/check.found" 2>/dev/null
  if [ -n "$status" ] && ! echo "$status" | grep -qE 'ERROR|WARNING'; then
    record check 1 0 "R CMD check: ${status#Status: }"
  else
    cat "$results/check.found" >> "$results/check.log"
    record check 0 1 "R CMD check: ${status:-did not finish} (log: $log)"
  fi
}

r_tests() {
  R_LIBS="$lib" Rscript tools/run-r-tests.R "$results/r-tests.txt" > "$results/r-tests.log" 2>&1
  if [ -f "$results/r-tests.txt" ]; then
    local rp rf
    read -r rp rf < "$results/r-tests.txt"
    record r-tests "$rp" "$rf" "R tests: $rp passed, $rf failed"
  else
    record r-tests 0 1 "R tests did not report (log: $results/r-tests.log)"
  fi
}

# memory_check NAME LABEL SCRIPT [VAR=VALUE...]: one check, clean or not.
memory_check() {
  local name=$1 label=$2 script=$3
  shift 3
  if env "$@" ORVEX_BUILD="$build/$name" bash "$script" > "$results/$name.log" 2>&1; then
    record "$name" 1 0 "$label: clean"
  else
    record "$name" 0 1 "$label failed (log: $results/$name.log)"
  fi
}

# The test program runs once; its closing lines give the counts. A program
# that stops before them (a crash) counts as one more failure. Its own files
# compile first; it links the installed package's library once that exists
# (the package's sources themselves when the R level is skipped).
cpp_tests() {
  local cpp="$build/cpp" log="$results/cpp-tests.log" core=()
  # The packages' builds come first: every R-level check waits for them.
  renice -n 5 -p "$BASHPID" > /dev/null
  skip "${ORVEX_SKIP_R:-0}" ||
    core=(-DCMAKE_BUILD_TYPE=Debug -DORVEX_CORE_LIBRARY="$lib/orvex/libs/orvex.so")
  if ! { cmake -S tests/cpp -B "$cpp" "${core[@]}" > "$results/cpp-build.log" 2>&1 &&
         cmake --build "$cpp" -j 2 --target orvex_test_objects >> "$results/cpp-build.log" 2>&1; }; then
    grep -E 'error|Error' "$results/cpp-build.log" | head -n 40 > "$log"
    record cpp-tests 0 1 "C++ test build failed (log: $results/cpp-build.log)"
    return
  fi
  if [ ${#core[@]} -gt 0 ] && ! wait_for install; then
    echo "the package did not install" > "$log"
    record cpp-tests 0 1 "C++ tests not run: the package did not install"
    return
  fi
  if ! cmake --build "$cpp" -j 2 >> "$results/cpp-build.log" 2>&1; then
    grep -E 'error|Error' "$results/cpp-build.log" | head -n 40 > "$log"
    record cpp-tests 0 1 "C++ test build failed (log: $results/cpp-build.log)"
    return
  fi
  R_HOME=$(R RHOME) "$cpp/orvex_tests" > "$log" 2>&1
  local status=$? ok bad
  ok=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$log")
  bad=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$log")
  ok=${ok:-0}
  bad=${bad:-0}
  if ! grep -qE '^\[==========\] [0-9]+ tests? from .* ran\.' "$log" ||
     { [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; }; then
    bad=$((bad + 1))
    echo "the test program stopped with status $status before its summary" >> "$log"
  fi
  record cpp-tests "$ok" "$bad" "C++ tests: $ok passed, $bad failed"
}

# --- the package, then its checks side by side ---------------------------------
package_checks() {
  install_package || return
  skip "${ORVEX_SKIP_CHECK:-0}" || r_cmd_check &
  r_tests &
  skip "${ORVEX_SKIP_VALGRIND:-0}" ||
    memory_check valgrind "valgrind memcheck of fit, reads and error paths" \
      tools/run-valgrind.sh ORVEX_LIB="$lib" &
  wait
}

# --- the package with the sanitizers, its R tests and the C++ tests on it ------
sanitizer_package() {
  if ORVEX_BUILD="$build/asan-r" bash tools/run-asan-r-tests.sh build \
       > "$results/asan-build.log" 2>&1; then
    mark asan-lib ok
  else
    mark asan-lib failed
  fi
}

# check NAME LABEL: the check cannot run without the sanitized package.
no_sanitized_package() {
  cp "$results/asan-build.log" "$results/$1.log"
  record "$1" 0 1 "$2 not run: the package with the sanitizers did not build"
}

asan_r_tests() {
  if wait_for asan-lib; then
    memory_check asan-r "R tests under ASan + UBSan" tools/run-asan-r-tests.sh ORVEX_STEP=test
  else
    no_sanitized_package asan-r "R tests under ASan + UBSan"
  fi
}

asan_cpp_tests() {
  local core="$asan_lib/orvex/libs/orvex.so"
  renice -n 5 -p "$BASHPID" > /dev/null
  skip "${ORVEX_SKIP_R:-0}" && core=""
  if ! ORVEX_BUILD="$build/asan" ORVEX_CORE_LIBRARY="$core" bash tools/run-sanitizers.sh compile \
       > "$results/asan.log" 2>&1; then
    record asan 0 1 "C++ tests under ASan + UBSan: build failed (log: $results/asan.log)"
    return
  fi
  if [ -n "$core" ] && ! wait_for asan-lib; then
    no_sanitized_package asan "C++ tests under ASan + UBSan"
    return
  fi
  memory_check asan "C++ tests under ASan + UBSan" tools/run-sanitizers.sh ORVEX_STEP=finish \
    ORVEX_CORE_LIBRARY="$core"
}

# The generated files match their sources: regenerating the help pages and
# NAMESPACE (roxygen2) and the .Call glue (Rcpp) in a copy of the tree changes
# nothing. The copy is taken before the glue is regenerated here for the build.
docs_copy() {
  rm -rf "$build/docs" "$build/docs-before" && mkdir -p "$build/docs"
  git ls-files -co --exclude-standard -z | xargs -0 cp --parents -t "$build/docs"
  cp -r "$build/docs" "$build/docs-before"
}
check_docs() {
  local generated=(man NAMESPACE src/RcppExports.cpp R/RcppExports.R) stale=()
  if ! (cd "$build/docs" && Rscript -e 'Rcpp::compileAttributes(".")' \
          -e 'roxygen2::roxygenise(roclets = c("rd", "namespace"), load_code = roxygen2::load_source)') \
       > "$results/docs.log" 2>&1; then
    record docs 0 1 "generated files: regenerating them failed (log: $results/docs.log)"
    return
  fi
  for f in "${generated[@]}"; do
    diff -r "$build/docs-before/$f" "$build/docs/$f" >> "$results/docs.log" 2>&1 || stale+=("$f")
  done
  if [ ${#stale[@]} -eq 0 ]; then
    record docs 1 0 "generated files: man/, NAMESPACE and the Rcpp glue match their sources"
  else
    echo "out of date: ${stale[*]} (regenerate with roxygen2::roxygenise() and Rcpp::compileAttributes())" \
      >> "$results/docs.log"
    record docs 0 1 "generated files out of date: ${stale[*]} (log: $results/docs.log)"
  fi
}

skip "${ORVEX_SKIP_DOCS:-0}" || { docs_copy; check_docs & }
Rscript -e 'Rcpp::compileAttributes(".")' > /dev/null
skip "${ORVEX_SKIP_FORMAT:-0}" || check_format
run_r=1 run_sanitizers=1 run_cpp=1
skip "${ORVEX_SKIP_R:-0}" && run_r=0
skip "${ORVEX_SKIP_SANITIZERS:-0}" && run_sanitizers=0
skip "${ORVEX_SKIP_CPP:-0}" && run_cpp=0
[ "$run_r" = 1 ] && package_checks &
[ "$run_r" = 1 ] && [ "$run_sanitizers" = 1 ] && { sanitizer_package & asan_r_tests & }
[ "$run_cpp" = 1 ] && cpp_tests &
[ "$run_cpp" = 1 ] && [ "$run_sanitizers" = 1 ] && asan_cpp_tests &
wait

# failures NAME: one line per failed test of a check that counts tests (its
# name and message), else the check's last log line.
failures() {
  local found=""
  case $1 in
    r-tests) found=$(cat "$results/r-tests.txt.failures" 2>/dev/null) ;;
    asan-r) found=$(cat "$build/asan-r/r-tests.txt.failures" 2>/dev/null) ;;
    cpp-tests | asan)
      found=$(grep -E '^\[  FAILED  \] [A-Za-z_]+\.[A-Za-z_]+' "$results/$1.log" | sort -u) ;;
  esac
  if [ -n "$found" ]; then echo "$found"; else tail -n 1 "$results/$1.log"; fi
}

# --- summary, in a fixed order -------------------------------------------------
passed=0
failed=0
failed_checks=()
for name in format docs install check cpp-tests asan r-tests asan-r valgrind; do
  [ -f "$results/$name.count" ] || continue
  read -r p f < "$results/$name.count"
  passed=$((passed + p))
  failed=$((failed + f))
  if [ "$f" -gt 0 ]; then
    failed_checks+=("$name")
    echo "--- $name: last lines of $results/$name.log"
    tail -n 40 "$results/$name.log"
  elif [ "$name" = check ] && [ -s "$results/check.found" ]; then
    echo "--- R CMD check notes"
    cat "$results/check.found"
  fi
done
# What failed, last, so that the end of a CI log says it.
if [ ${#failed_checks[@]} -gt 0 ]; then
  echo "--- failed"
  for name in "${failed_checks[@]}"; do failures "$name" | sed "s/^/$name: /"; done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
