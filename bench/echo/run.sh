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
# server uses while 63 idle connections are held open; and the mixed case,
# the server CPU per round trip while most connections are idle (62 idle and
# 1 busy, 55 idle and 8 busy, and 63 busy for comparison), in rotated pairs
# (the servers take turns going first), medians and ranges of
# $Q4_BENCH_MIXED_RUNS runs (default 5). The table of round trips is also
# written as CSV to $Q4_BENCH_CSV (default BUILD_DIR/echo-bench.csv), after a
# comment line with the date and the machine; bench/echo/plot.py draws it.
# Q4_BENCH_ONLY=mixed runs the mixed case alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
bin=$build/bin
rounds=${Q4_BENCH_ROUNDS:-30000}      # round trips per connection, 1 and 8 connections
rounds63=${Q4_BENCH_ROUNDS63:-2000}   # round trips per connection, 63 connections
busy=${Q4_BENCH_BUSY:-5}              # seconds of the busy fairness run
idle=${Q4_BENCH_IDLE:-4}              # seconds of the idle CPU measurement
csv=${Q4_BENCH_CSV:-$build/echo-bench.csv}
mixedRuns=${Q4_BENCH_MIXED_RUNS:-5}
mixedRounds=${Q4_BENCH_MIXED_ROUNDS:-40000}  # round trips of all busy connections together
only=${Q4_BENCH_ONLY:-}
# shellcheck source=bench/echo/common.sh
. "$root/bench/echo/common.sh"
need_programs run.sh "$bin"

# start NAME PROGRAM: starts a server on a port the system picks; sets
# port_NAME and pid_NAME.
start() {
  local name=$1 program=$2
  "$program" 0 >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  local port
  port=$(listening_port "$work/$name.out" 100)
  [ -n "$port" ] || { echo "run.sh: $name did not start"; cat "$work/$name.err"; exit 1; }
  printf -v "port_$name" %s "$port"
  printf -v "pid_$name" %s "$pid"
}

# rate NAME ARGS...: round trips per second of one q4ping run. Called in a
# command substitution: a failure is told on standard error, or it would
# end the benchmark without a word.
rate() {
  local name=$1; shift
  local port_var=port_$name
  "$bin/q4ping" "$@" 127.0.0.1 "${!port_var}" >"$work/ping.out" 2>&1 \
    || { echo "run.sh: q4ping $* against $name failed:" >&2; cat "$work/ping.out" >&2; exit 1; }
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

# cputime PID: nanoseconds the process has run on a processor, all its
# threads together (the scheduler's count, finer than clock ticks).
cputime() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'
}

# mixed NAME IDLE BUSY: "CPU RATE": server CPU in microseconds per round
# trip while IDLE connections are held open and BUSY ones make $mixedRounds
# round trips between them (empty bodies), and their round trips per second.
mixed() {
  local name=$1 idle=$2 busy=$3
  local pid_var=pid_$name port_var=port_$name
  local pid=${!pid_var} port=${!port_var} holder=""
  if [ "$idle" -gt 0 ]; then
    "$bin/q4ping" -c "$idle" --idle 120 127.0.0.1 "$port" >/dev/null 2>&1 &
    holder=$!
    pids+=("$holder")
    sleep 1  # every idle connection accepted
  fi
  local n=$((mixedRounds / busy)) t0 t1
  t0=$(cputime "$pid")
  "$bin/q4ping" -c "$busy" -n "$n" -b 0 127.0.0.1 "$port" >"$work/mixed.out" 2>&1 \
    || {
      echo "run.sh: q4ping against $name failed:" >&2
      cat "$work/mixed.out" >&2
      [ -z "$holder" ] || kill "$holder" 2>/dev/null || true
      exit 1
    }
  t1=$(cputime "$pid")
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    sleep 0.3  # the server lets them go
  fi
  awk -v a="$t0" -v b="$t1" -v n=$((n * busy)) 'BEGIN {printf "%.2f", (b - a) / 1000 / n}'
  printf ' %s' "$(awk '/^round trips:/ {print $7}' "$work/mixed.out")"
}

# stats VALUES...: "median (lowest-highest)".
stats() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
         printf "%.2f (%.2f-%.2f)", m, v[1], v[NR]}'
}

# The mixed case: the table, and its CSV beside the other.
mixedCase() {
  local mixedCsv=${Q4_BENCH_MIXED_CSV:-$build/echo-mixed.csv}
  echo "server CPU per round trip, microseconds, empty bodies (medians of $mixedRuns rotated pairs, ranges;"
  echo "the ratios are medians of the pairs' ratios q4echo/epoll, of the CPU and of round trips per second):"
  printf '  %-10s %-22s %-22s %-20s %s\n' idle+busy q4echo epoll "CPU q4echo/epoll" "rate q4echo/epoll"
  echo idle,busy,run,q4echo_us,epoll_us,q4echo_per_s,epoll_per_s >"$mixedCsv"
  local idle busy r a e ar er ours theirs
  for pair in 62:1 55:8 0:63; do
    idle=${pair%%:*}
    busy=${pair##*:}
    local as=() es=() rs=() qs=()
    for r in $(seq "$mixedRuns"); do
      if [ $((r % 2)) -eq 1 ]; then
        ours=$(mixed q4echo "$idle" "$busy")
        theirs=$(mixed epoll "$idle" "$busy")
      else
        theirs=$(mixed epoll "$idle" "$busy")
        ours=$(mixed q4echo "$idle" "$busy")
      fi
      read -r a ar <<<"$ours"
      read -r e er <<<"$theirs"
      as+=("$a")
      es+=("$e")
      rs+=("$(awk -v a="$a" -v e="$e" 'BEGIN {print (e > 0 ? a / e : 0)}')")
      qs+=("$(awk -v a="$ar" -v e="$er" 'BEGIN {print (e > 0 ? a / e : 0)}')")
      echo "$idle,$busy,$r,$a,$e,$ar,$er" >>"$mixedCsv"
    done
    printf '  %-10s %-22s %-22s %-20s %s\n' "$idle+$busy" "$(stats "${as[@]}")" \
      "$(stats "${es[@]}")" "$(stats "${rs[@]}")" "$(stats "${qs[@]}")"
  done
  echo "(CSV: $mixedCsv)"
}

start q4echo "$bin/q4echo"
start epoll "$bin/epoll_echo"

if [ "$only" = mixed ]; then
  mixedCase
  exit 0
fi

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

echo
mixedCase
