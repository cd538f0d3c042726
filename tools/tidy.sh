#!/usr/bin/env bash
# clang-tidy over the product code and the tests, from the compile database
# of a clang build (configured only, nothing is compiled): every source file
# outside bench/, and the project headers they include, with the checks of
# .clang-tidy (the tests: of tests/.clang-tidy). Any warning fails.
#
#   tools/tidy.sh            (Q4_JOBS files at once, default nproc)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${Q4_JOBS:-$(nproc)}
build=build/tidy
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
  echo "clang-tidy is not installed (Debian package clang-tidy)"
  exit 1
fi

mkdir -p build
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQ4_UNITY=OFF -DQ4_BENCH=OFF \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" <<'PY'
import json, os, sys
db, root = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(db)):
    rel = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if rel.startswith(("bench/", "build/", "..")) or rel in seen:
        continue
    seen.add(rel)
    print(rel)
PY
)
echo "clang-tidy on ${#files[@]} files of the product and the tests"
# The project's own headers, by their path from the root.
headers="^$root/(platform|common|engine|loopback|dbf|transport|echo|server|editor|tools|tests)/"
out=$(printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet --header-filter="$headers" 2>/dev/null) || status=$?
if [ -n "$out" ] || [ "${status:-0}" -ne 0 ]; then
  printf '%s\n' "$out"
  echo "clang-tidy: $(printf '%s\n' "$out" | grep -c 'warning:\|error:') findings"
  exit 1
fi
echo "clang-tidy: clean"
