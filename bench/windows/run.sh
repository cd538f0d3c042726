#!/usr/bin/env bash
# Round-trip figures of the Windows binaries under Wine: Q4PING.EXE against
# Q4ECHO.EXE (the echo engine loading Q4SOCK.DLL, run by the host's server
# loop), with 1, 8 and 63 connections and bodies of 0 and 8106 bytes (the
# largest native message), as the POSIX benchmark. Each run lasts a fixed
# time rather than a fixed count: large messages are slow under Wine.
#
#   bench/windows/run.sh [BUILD]      (BUILD: default build/windows, which
#                                      tools/windows-test.sh makes; a relative
#                                      BUILD is taken from the current folder)
#
#   Q4_BENCH_SECONDS  length of each run (default 5)
#   Q4_BENCH_CLIENT   windows (Q4PING.EXE under Wine, default) or native
#                     (the POSIX q4ping of build/windows-native)
# Uses a private Wine prefix unless WINEPREFIX is set. Prints one line per
# run; a run that fails (a dropped connection) says so and the rest go on,
# and the script then ends with status 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/windows}
# The script works in a scratch folder: make the build's path absolute first.
build=$(cd "$build" 2>/dev/null && pwd) || {
  echo "no build folder ${1:-$root/build/windows}: make it with tools/windows-test.sh"
  exit 1
}
bin=$build/bin
for exe in Q4ECHO.EXE Q4SOCK.DLL Q4DLL.DLL Q4PING.EXE; do
  [ -e "$bin/$exe" ] || { echo "no $bin/$exe: build the Windows binaries (tools/windows-test.sh)"; exit 1; }
done
seconds=${Q4_BENCH_SECONDS:-5}
client=${Q4_BENCH_CLIENT:-windows}
# shellcheck source=bench/windows/common.sh
. "$root/bench/windows/common.sh"
wine_prefix
export WINEDEBUG=-all
pid=
# Stopping the server is part of a run that went well: the status of the
# killed server (143) must not become the script's.
cleanup() {
  local rc=$?
  set +e
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  [ "$own_prefix" = 1 ] && /usr/lib/wine/wineserver -k 2>/dev/null
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

cd "$tmp"
# (Q4SERVER.EXE runs the same loop, but a GUI program's output, where the
# engine reports its port, does not reach this script.)
"$wine" "$bin/Q4ECHO.EXE" 0 >server.out 2>&1 &
pid=$!
port=
for _ in $(seq 300); do
  port=$(tr -d '\r' <server.out | sed -n 's/^listening on port \([0-9]*\).*/\1/p' | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start"; cat server.out; exit 1; }

case $client in
  windows) ping=("$wine" "$bin/Q4PING.EXE") ;;
  native) ping=("$root/build/windows-native/bin/q4ping") ;;
  *) echo "Q4_BENCH_CLIENT is windows or native"; exit 2 ;;
esac

echo "Q4ECHO.EXE under Wine, client $client, $seconds s per run, port $port"
failed=0
printf '%-12s %-6s %12s %10s %10s %10s  %s\n' connections body "round trips/s" "p50 us" "p99 us" "max us" result
for c in 1 8 63; do
  for b in 0 8106; do
    rc=0
    "${ping[@]}" -c "$c" -t "$seconds" -b "$b" -w $((seconds * 4 + 30)) 127.0.0.1 "$port" \
      >ping.out 2>&1 || rc=$?
    tr -d '\r' <ping.out >ping.txt
    rate=$(sed -n 's/.* \([0-9]*\) per second.*/\1/p' ping.txt | head -n 1)
    read -r p50 p99 max < <(sed -n 's/^latency us: p50 \([0-9]*\) p90 [0-9]* p99 \([0-9]*\) p99.9 [0-9]* max \([0-9]*\).*/\1 \2 \3/p' ping.txt) || true
    result=ok
    if [ "$rc" -ne 0 ]; then
      dropped=$(grep -c '^q4ping: connection' ping.txt || true)
      result="failed: exit status $rc, $dropped connections dropped"
      failed=$((failed + 1))
    fi
    printf '%-12s %-6s %12s %10s %10s %10s  %s\n' "$c" "$b" "${rate:--}" "${p50:--}" "${p99:--}" "${max:--}" "$result"
  done
done
[ "$failed" -eq 0 ]
