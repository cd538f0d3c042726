#!/usr/bin/env bash
# Redraws docs/echo-bench.png: RUNS runs of bench/echo/run.sh (default 3),
# each writing its CSV, then bench/echo/plot.py over them (medians and
# ranges), which also prints the table of medians shown in docs/benchmarks.md.
#
#   bench/echo/picture.sh [BUILD_DIR] [RUNS]   (default build/release, 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-3}
csvs=()
for i in $(seq "$runs"); do
  echo "== run $i of $runs"
  Q4_BENCH_CSV=$build/echo-bench-$i.csv "$here/run.sh" "$build"
  csvs+=("$build/echo-bench-$i.csv")
done
"$here/plot.py" "$root/docs/echo-bench.png" "${csvs[@]}"
