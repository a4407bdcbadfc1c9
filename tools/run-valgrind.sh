#!/usr/bin/env bash
# Runs tools/valgrind-script.R (a tiny fit, predictions, and every kind of
# failure of the native routines) under valgrind's memcheck and summarises
# the invalid accesses and the definitely lost blocks whose stacks pass
# through the package's own code. R's own findings are not counted.
#
# Environment:
#   ORVEX_BUILD   build folder (default: build/valgrind in the repository)
#   ORVEX_LIB     library that already holds the installed package; without
#                 it the package is installed into the build folder first
#   ORVEX_CXX     compiler command for that install, e.g. "ccache g++"
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ORVEX_BUILD:-$here/build/valgrind}
mkdir -p "$build"
build=$(cd "$build" && pwd)

lib=${ORVEX_LIB:-}
if [ -z "$lib" ]; then
  # Debug information for readable stacks; no flags that change arithmetic.
  { [ -n "${ORVEX_CXX:-}" ] && echo "CXX17 = $ORVEX_CXX"
    printf 'CXXFLAGS = -g -O1\nCXX17FLAGS = -g -O1\n'; } > "$build/Makevars"
  bash tools/install-package.sh "$build" || exit 1
  lib="$build/lib"
fi

log="$build/valgrind.log"
# Origins of uninitialised values are not tracked: that doubles memcheck's
# cost, most of it spent loading the package's imports, and any use of such a
# value is reported without it. Add --track-origins=yes to find where one came from.
R_LIBS="$lib" ORVEX_SOURCE="$here" R --vanilla --slave \
  -d "valgrind --leak-check=full --error-exitcode=3 --num-callers=30 --log-file=$log" \
  -f tools/valgrind-script.R > "$build/script.log" 2>&1
status=$?
tail -n 3 "$build/script.log"

# Blocks of the log ("==pid== ..." lines up to a blank one) that mention orvex.so.
ours() {
  awk -v pat="$1" '
    /^==[0-9]+== $/ { if (block ~ pat && block ~ /orvex\.so/) print block; block = ""; next }
    { block = block $0 "\n" }
    END { if (block ~ pat && block ~ /orvex\.so/) print block }' "$log"
}
invalid=$(ours 'Invalid (read|write)|uninitialised|Conditional jump|Invalid free|Mismatched free')
lost=$(ours 'definitely lost')
grep -E 'ERROR SUMMARY|definitely lost:|indirectly lost:' "$log"
echo "memory errors in the package's code: $(printf '%s' "$invalid" | grep -c '^==[0-9]*== [A-Z]')"
echo "definitely lost blocks from the package's code: $(printf '%s' "$lost" | grep -c 'definitely lost in')"
[ -n "$invalid" ] && printf '%s\n' "$invalid" | head -n 80
[ -n "$lost" ] && printf '%s\n' "$lost" | head -n 80
echo "(R exit status $status; full log: $log)"
grep -q 'valgrind script done' "$build/script.log" && [ -z "$invalid" ] && [ -z "$lost" ]
