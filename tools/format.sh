#!/usr/bin/env bash
# Formats the package's C++ (src/, without the generated src/RcppExports.cpp,
# and tests/cpp/) with clang-format and the repository's .clang-format.
#
#   bash tools/format.sh           rewrite the files in place
#   bash tools/format.sh --check   change nothing; list what would change and
#                                  exit non-zero if anything would
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null 2>&1 || { echo "$clang_format not found"; exit 2; }

files=()
for f in src/*.cpp src/*.h tests/cpp/*.cpp tests/cpp/*.h; do
  [ "$f" = src/RcppExports.cpp ] || files+=("$f")
done

if [ "${1:-}" = --check ]; then
  changed=0
  for f in "${files[@]}"; do
    lines=$("$clang_format" --style=file "$f" | diff "$f" - | grep -c '^<')
    if [ "$lines" -gt 0 ]; then
      echo "$f: $lines lines would change"
      changed=$((changed + lines))
    fi
  done
  "$clang_format" --style=file --dry-run -Werror "${files[@]}" >/dev/null 2>&1 || {
    echo "$changed lines would change; run: bash tools/format.sh"
    exit 1
  }
  echo "formatting: clean"
else
  "$clang_format" --style=file -i "${files[@]}"
fi
