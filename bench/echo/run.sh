#!/usr/bin/env bash
# The echo benchmark: q4echo (the echo engine driving the transport) against
# epoll_echo (a minimal epoll server of the same framing), both driven by
# q4ping in one run, side by side.
#
#   bench/echo/run.sh [BUILD_DIR]     (default build/release; needs -DQ4_BENCH=ON)
#
# Prints one table: round trips per second for 1, 8 and 63 connections with
# bodies of 0 and 8106 bytes, and the q4echo/epoll ratio; the spread of the
# per-connection counts over a busy run of 63 connections; and the CPU each
# server uses while 63 idle connections are held open. The table of round
# trips is also written as CSV to $Q4_BENCH_CSV (default BUILD_DIR/echo-bench.csv),
# after a comment line with the date and the machine; bench/echo/plot.py
# draws it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
bin=$build/bin
rounds=${Q4_BENCH_ROUNDS:-30000}      # round trips per connection, 1 and 8 connections
rounds63=${Q4_BENCH_ROUNDS63:-2000}   # round trips per connection, 63 connections
busy=${Q4_BENCH_BUSY:-5}              # seconds of the busy fairness run
idle=${Q4_BENCH_IDLE:-4}              # seconds of the idle CPU measurement
csv=${Q4_BENCH_CSV:-$build/echo-bench.csv}
for p in q4echo q4ping epoll_echo; do
  [ -x "$bin/$p" ] || { echo "run.sh: $bin/$p missing (configure with -DQ4_BENCH=ON and build)"; exit 2; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME PROGRAM: starts a server on a port the system picks; sets
# port_NAME and pid_NAME.
start() {
  local name=$1 program=$2
  "$program" 0 >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q '^listening on port' "$work/$name.out" 2>/dev/null && break
    sleep 0.05
  done
  local port
  port=$(awk '/^listening on port/ {print $4; exit}' "$work/$name.out")
  [ -n "$port" ] || { echo "run.sh: $name did not start"; cat "$work/$name.err"; exit 1; }
  printf -v "port_$name" %s "$port"
  printf -v "pid_$name" %s "$pid"
}

# rate NAME ARGS...: round trips per second of one q4ping run.
rate() {
  local name=$1; shift
  local port_var=port_$name
  "$bin/q4ping" "$@" 127.0.0.1 "${!port_var}" >"$work/ping.out" 2>&1 \
    || { echo "run.sh: q4ping against $name failed:"; cat "$work/ping.out"; exit 1; }
  awk '/^round trips:/ {print $7}' "$work/ping.out"
}

# cpu NAME SECONDS: percent of one core the server used over SECONDS while
# 63 idle connections are held open.
cpu() {
  local name=$1 seconds=$2
  local pid_var=pid_$name port_var=port_$name
  local pid=${!pid_var}
  "$bin/q4ping" -c 63 --idle $((seconds + 2)) 127.0.0.1 "${!port_var}" >/dev/null &
  local client=$!
  sleep 1
  local t0 t1 hz
  hz=$(getconf CLK_TCK)
  t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  sleep "$seconds"
  t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  wait "$client"
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", (b - a) / hz / s * 100}'
}

start q4echo "$bin/q4echo"
start epoll "$bin/epoll_echo"

printf '%-12s %-10s %14s %14s %8s\n' connections body q4echo/s epoll/s ratio
{
  printf '# %s, %s, %s processors\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
    "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)"
  echo connections,body,q4echo_per_s,epoll_per_s
} >"$csv"
for c in 1 8 63; do
  n=$rounds
  [ "$c" -eq 63 ] && n=$rounds63
  for b in 0 8106; do
    a=$(rate q4echo -c "$c" -n "$n" -b "$b")
    e=$(rate epoll -c "$c" -n "$n" -b "$b")
    printf '%-12s %-10s %14s %14s %7.0f%%\n' "$c" "$b" "$a" "$e" \
      "$(awk -v a="$a" -v e="$e" 'BEGIN {print (e > 0 ? a / e * 100 : 0)}')"
    echo "$c,$b,$a,$e" >>"$csv"
  done
done

echo "(CSV: $csv)"
echo
echo "fairness, 63 busy connections for ${busy} s (body 100):"
for name in q4echo epoll; do
  port_var=port_$name
  "$bin/q4ping" -c 63 -t "$busy" -b 100 --per-connection 127.0.0.1 "${!port_var}" \
    >"$work/fair.out" 2>&1 || { cat "$work/fair.out"; exit 1; }
  printf '  %-8s %s\n' "$name" "$(grep '^fairness:' "$work/fair.out")"
done

echo
echo "CPU with 63 idle connections over ${idle} s (percent of one core):"
for name in q4echo epoll; do
  printf '  %-8s %s%%\n' "$name" "$(cpu "$name" "$idle")"
done
