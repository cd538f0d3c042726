#!/usr/bin/env bash
# Fuzzes the data file library: builds the libFuzzer target with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, seeds it with a temporary
# copy of the DBF corpus (tests/data/dbf is never written) and the regression
# inputs, runs it for Q4_FUZZ_SECONDS (default 60) and exits non-zero on any
# crash, leak or undefined behaviour. A failing input is left in
# build/fuzz/artifacts; copy it into tests/fuzz/regressions/ so that the
# ordinary build replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${Q4_FUZZ_BUILD:-$root/build/fuzz}
seconds=${Q4_FUZZ_SECONDS:-60}
corpus=$root/tests/data/dbf
jobs=${Q4_JOBS:-$(nproc)}

mkdir -p "$build"
cmake -S "${Q4_FUZZ_SOURCE:-$root}" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQ4_FUZZ=ON -DQ4_WERROR=ON -DQ4_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target dbf_open_fuzz transport_receive_fuzz -j "$jobs" >"$build.build.log" 2>&1 \
  || { grep -E -A5 'error' "$build.build.log" | head -n 100; exit 1; }

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
cp "$corpus"/*.dbf "$seeds"/
chmod u+w "$seeds"/*
cp "$root"/tests/fuzz/regressions/* "$seeds"/ 2>/dev/null || true
artifacts=$build/artifacts
mkdir -p "$artifacts"

echo "fuzzing the data file open for ${seconds}s with $(ls "$seeds" | wc -l) seeds"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
"$build"/bin/dbf_open_fuzz -max_total_time="$seconds" -max_len=131072 -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts"/ "$seeds" \
  >"$build.run.log" 2>&1 || status=$?
tail -n 25 "$build.run.log"
if [ "$status" -ne 0 ]; then
  echo "FUZZ FAILED (status $status); inputs in $artifacts: copy them into tests/fuzz/regressions/"
  exit 1
fi

# The transport's receive path: byte streams from several clients, seeded
# with recorded native and Java sessions (tests/transport/fuzz/seeds).
transport_seeds=$(mktemp -d)
trap 'rm -rf "$seeds" "$transport_seeds"' EXIT
cp "$root"/tests/transport/fuzz/seeds/*.bin "$transport_seeds"/
echo "fuzzing the transport's receive path for ${seconds}s with $(ls "$transport_seeds" | wc -l) seeds"
status=0
"$build"/bin/transport_receive_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=30 \
  -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts"/ "$transport_seeds" \
  >"$build.transport.log" 2>&1 || status=$?
tail -n 25 "$build.transport.log"
if [ "$status" -ne 0 ]; then
  echo "FUZZ FAILED (status $status); inputs in $artifacts: copy them into tests/transport/fuzz/seeds/ as NAME.bin"
  exit 1
fi
echo "fuzzing passed"
