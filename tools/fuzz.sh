#!/usr/bin/env bash
# Fuzzes the parsers of outside bytes: the data file open (seeded with a
# temporary copy of the DBF corpus, tests/data/dbf, which is never written,
# and the regression inputs) and the transport's receive path (byte streams
# from several clients, seeded with recorded native and Java sessions,
# tests/transport/fuzz/seeds), and the model test of engine call orders
# (sequences of engine calls and client actions, seeded with the inputs it
# keeps, tests/transport/model/inputs). Builds the libFuzzer targets with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, runs each for
# Q4_FUZZ_SECONDS (default 60) and exits non-zero on any crash, leak or
# undefined behaviour. A failing input is left in build/fuzz/artifacts; copy
# it where the fuzzer's message says, so that the ordinary build replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${Q4_FUZZ_BUILD:-$root/build/fuzz}
seconds=${Q4_FUZZ_SECONDS:-60}
jobs=${Q4_JOBS:-$(nproc)}

mkdir -p "$build"
cmake -S "${Q4_FUZZ_SOURCE:-$root}" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQ4_FUZZ=ON -DQ4_WERROR=ON -DQ4_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target dbf_open_fuzz transport_receive_fuzz transport_model_fuzz -j "$jobs" >"$build.build.log" 2>&1 \
  || { grep -E -A5 'error' "$build.build.log" | head -n 100; exit 1; }

artifacts=$build/artifacts
mkdir -p "$artifacts"
dbf_seeds=$(mktemp -d)
transport_seeds=$(mktemp -d)
model_seeds=$(mktemp -d)
trap 'rm -rf "$dbf_seeds" "$transport_seeds" "$model_seeds"' EXIT
cp "$root"/tests/data/dbf/*.dbf "$dbf_seeds"/
chmod u+w "$dbf_seeds"/*
cp "$root"/tests/fuzz/regressions/* "$dbf_seeds"/ 2>/dev/null || true
cp "$root"/tests/transport/fuzz/seeds/*.bin "$transport_seeds"/
cp "$root"/tests/transport/model/inputs/*.bin "$model_seeds"/

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The transport checks its invariants after each of its calls.
export Q4_NET_CHECK=1

# fuzz WHAT TARGET SEEDS MAX_LEN TIMEOUT LOG KEEP: runs one target for the
# given time and says where a failing input belongs (KEEP).
fuzz() {
  local what=$1 target=$2 seeds=$3 max_len=$4 timeout=$5 log=$6 keep=$7 status=0
  echo "fuzzing $what for ${seconds}s with $(find "$seeds" -mindepth 1 -maxdepth 1 | wc -l) seeds"
  "$build/bin/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts"/ "$seeds" \
    >"$log" 2>&1 || status=$?
  tail -n 25 "$log"
  if [ "$status" -ne 0 ]; then
    echo "FUZZ FAILED (status $status); inputs in $artifacts: copy them into $keep"
    return 1
  fi
}

fuzz "the data file open" dbf_open_fuzz "$dbf_seeds" 131072 10 "$build.run.log" \
  "tests/fuzz/regressions/"
fuzz "the transport's receive path" transport_receive_fuzz "$transport_seeds" 65536 30 \
  "$build.transport.log" "tests/transport/fuzz/seeds/ as NAME.bin"
fuzz "the model of engine call orders" transport_model_fuzz "$model_seeds" 1024 60 \
  "$build.model.log" "tests/transport/model/inputs/ as NAME.bin"
echo "fuzzing passed"
