#!/usr/bin/env bash
# Installs the package of this working tree into <build>/lib with the compiler
# settings of <build>/Makevars (written by the caller). It installs from a copy
# in <build>/pkg so that builds never leave objects in src/ and builds in other
# folders do not share object files. The log is <build>/install.log.
#
#   bash tools/install-package.sh <build>
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=$1
lib="$build/lib"
pkg="$build/pkg/orvex"
mkdir -p "$lib"
rm -rf "$build/pkg" && mkdir -p "$pkg"
git ls-files -co --exclude-standard -z | grep -zv '^tests/cpp/' | xargs -0 cp --parents -t "$pkg"
if ! R_MAKEVARS_USER="$build/Makevars" R CMD INSTALL --no-test-load --library="$lib" "$pkg" \
    > "$build/install.log" 2>&1; then
  tail -n 40 "$build/install.log"
  echo "package installation failed"
  exit 1
fi
