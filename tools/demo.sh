#!/usr/bin/env bash
# Builds the product and runs its main job on built-in defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/demo
cmake -S "$root" -B "$build" -DQ4_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
echo "built:"
ls "$build/bin" "$build/lib" 2>/dev/null || true
