#!/usr/bin/env bash
# `cmake --install` of a build into an empty prefix, then the checks of
# check_install.sh on that prefix (the programs run from there).
#
#   install_test.sh CMAKE BUILD_DIR PREFIX LIBDIR WORK
#
# PREFIX is the build's CMAKE_INSTALL_PREFIX (the unit names its program
# there); the tree goes to WORK/prefix instead.
set -euo pipefail
cmake=$1 build=$2 prefix=$3 libdir=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
exec "$(dirname "$0")/check_install.sh" "$work/prefix" "$prefix" "$libdir" "$work/check"
