#!/usr/bin/env bash
# Builds the fuzz targets under tests/fuzz with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for a while,
# starting from the seed corpus in tests/fuzz/corpus/<target>. New inputs go
# to a working corpus in the build folder; inputs that fail are written there
# too and should be copied into tests/fuzz/corpus/<target> once fixed, so the
# replay test keeps them.
#
# Environment:
#   ORVEX_BUILD    build folder (default: build/fuzz in the repository)
#   FUZZ_SECONDS   run time per target (default 600)
#   FUZZ_TARGETS   targets to run (default: tree_string level_codes)
#   CLANGXX        clang++ to use (default: clang++, installed with libFuzzer's
#                  runtime from Debian's packages when missing)
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build/fuzz}
mkdir -p "$build/obj"
build=$(cd "$build" && pwd)
seconds=${FUZZ_SECONDS:-600}
targets=${FUZZ_TARGETS:-"tree_string level_codes"}
if [ -z "${CLANGXX:-}" ] && ! command -v clang++ > /dev/null; then
  # libFuzzer's runtime comes in a package of its own.
  apt-get install -y clang libclang-rt-14-dev > "$build/apt.log" 2>&1 ||
    { apt-get update > /dev/null 2>&1 && apt-get install -y clang libclang-rt-14-dev >> "$build/apt.log" 2>&1; } ||
    { tail -n 20 "$build/apt.log"; echo "could not install clang"; exit 1; }
fi
cxx=${CLANGXX:-$(command -v clang++ || command -v clang++-14)}
[ -n "$cxx" ] || { echo "clang++ not found"; exit 1; }

r_include=$(R --vanilla --slave -e "cat(R.home('include'))")
rcpp_include=$(R --vanilla --slave -e "cat(system.file('include', package = 'Rcpp'))")
arma_include=$(R --vanilla --slave -e "cat(system.file('include', package = 'RcppArmadillo'))")
# R was linked with gcc's OpenMP; clang would ask for its own runtime instead.
r_link="$(R CMD config --ldflags | sed 's/-fopenmp/-lgomp/g') $(R CMD config LAPACK_LIBS) $(R CMD config BLAS_LIBS) $(R CMD config FLIBS)"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
common="-std=c++17 -g -O1 $sanitize -Isrc -I$r_include -I$rcpp_include -I$arma_include"

# The library with coverage instrumentation, then one program per target.
ls src/*.cpp | grep -v RcppExports | while read -r f; do
  [ -f "$build/obj/$(basename "$f" .cpp).o" ] && [ "$build/obj/$(basename "$f" .cpp).o" -nt "$f" ] || echo "$f"
done | xargs -P 2 -I{} sh -c \
  "'$cxx' $common -fsanitize=fuzzer-no-link -c {} -o '$build/obj/'\$(basename {} .cpp).o" \
  > "$build/build.log" 2>&1 || { tail -n 40 "$build/build.log"; echo "build failed"; exit 1; }
export R_HOME=$(R RHOME)
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in $targets; do
  if ! "$cxx" $common -fsanitize=fuzzer "tests/fuzz/fuzz_$target.cpp" "$build"/obj/*.o \
      $r_link -o "$build/fuzz_$target" >> "$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log"; echo "build of $target failed"; exit 1
  fi
  work="$build/corpus/$target"
  mkdir -p "$work" "$build/artifacts/$target"
  "$build/fuzz_$target" "$work" "tests/fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len=1024 -timeout=20 -rss_limit_mb=3072 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
    > "$build/$target.log" 2>&1
  rc=$?
  echo "== $target (exit $rc)"
  grep -E '^#[0-9]+.*(DONE|pulse)|stat::number_of_executed_units|stat::new_units_added|cov:' \
    "$build/$target.log" | tail -n 3
  grep -E -A 20 'ERROR: |runtime error:|==[0-9]+==' "$build/$target.log" | head -n 60
  ls "$build/artifacts/$target"
  [ "$rc" -eq 0 ] || status=1
done
exit $status
