#!/usr/bin/env bash
# User instructions per round trip of each echo server, counted by
# valgrind's callgrind (instructions the server executes outside the
# kernel): q4echo (the echo engine driving the transport) and the epoll
# server, each under callgrind while q4ping holds IDLE idle connections open
# and BUSY busy ones make round trips with empty bodies. Two runs of each, of
# ROUNDS and of 3 x ROUNDS round trips, so that the start and the end of the
# server cancel out: per round trip = (count of the long run - count of the
# short run) / (2 x ROUNDS).
#
#   bench/echo/callgrind.sh [BUILD_DIR] [IDLE] [BUSY] [ROUNDS]
#       (default build/release, 62, 1, 3000; needs -DQ4_BENCH=ON)
#
# With Q4_CALLGRIND_KEEP=DIR the profiles are kept in DIR (NAME.out of the
# long run, NAME.short.out of the short one), and the functions that take the
# most instructions per round trip are listed (bench/echo/callgrind_top.py
# subtracts the two).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
idle=${2:-62}
busy=${3:-1}
rounds=${4:-3000}
bin=$build/bin
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed"; exit 2; }
# shellcheck source=bench/echo/common.sh
. "$root/bench/echo/common.sh"
need_programs callgrind.sh "$bin"

# count PROGRAM ROUNDS: instructions the server ran while serving.
count() {
  local program=$1 n=$2 out
  out=$work/$(basename "$1").$2
  valgrind --tool=callgrind --callgrind-out-file="$out.cg" "$program" 0 >"$out.log" 2>&1 &
  local server=$!
  pids+=("$server")
  local port
  port=$(listening_port "$out.log" 400)
  [ -n "$port" ] || { echo "callgrind.sh: $program did not start" >&2; cat "$out.log" >&2; exit 1; }
  local holder=""
  if [ "$idle" -gt 0 ]; then
    "$bin/q4ping" -c "$idle" --idle 600 -w 700 127.0.0.1 "$port" >/dev/null 2>&1 &
    holder=$!
    pids+=("$holder")
    sleep 2
  fi
  "$bin/q4ping" -c "$busy" -n $((n / busy)) -b 0 -w 600 127.0.0.1 "$port" >"$out.ping" 2>&1 \
    || { echo "callgrind.sh: q4ping failed" >&2; cat "$out.ping" >&2; exit 1; }
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
  sleep 0.5
  kill -INT "$server"
  wait "$server" 2>/dev/null || true
  awk '/^summary:/ {print $2}' "$out.cg"
}

printf 'user instructions per round trip, %s idle + %s busy connections, empty bodies:\n' \
  "$idle" "$busy"
for name in q4echo epoll_echo; do
  short=$(count "$bin/$name" "$rounds")
  long=$(count "$bin/$name" $((3 * rounds)))
  if [ -n "${Q4_CALLGRIND_KEEP:-}" ]; then
    mkdir -p "$Q4_CALLGRIND_KEEP"
    cp "$work/$name.$((3 * rounds)).cg" "$Q4_CALLGRIND_KEEP/$name.out"
    cp "$work/$name.$rounds.cg" "$Q4_CALLGRIND_KEEP/$name.short.out"
  fi
  printf '  %-10s %8.0f\n' "$name" "$(awk -v a="$short" -v b="$long" -v n=$((2 * rounds)) \
    'BEGIN {print (b - a) / n}')"
done
if [ -n "${Q4_CALLGRIND_KEEP:-}" ]; then
  echo "q4echo, per round trip, the ten functions that take the most:"
  "$root/bench/echo/callgrind_top.py" "$Q4_CALLGRIND_KEEP/q4echo.short.out" \
    "$Q4_CALLGRIND_KEEP/q4echo.out" $((2 * rounds))
fi
