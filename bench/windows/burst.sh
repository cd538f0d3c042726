#!/usr/bin/env bash
# Connections of the Windows binaries under Wine against the plain select
# server, side by side in one run: Q4ECHO.EXE (the echo engine loading
# Q4SOCK.DLL) and SELECT_ECHO.EXE (bench/windows/select_echo.cpp), plain and
# with --duties (the peer's address at accept, the two-byte kind read and the
# disconnect notice that the protocol asks of the transport), all run
# under wine64 at once, and each measurement takes turns at which server
# goes first (rotated rounds). Two measurements per round:
#   bursts  burst.py: bursts of 50 clients that connect, make one round trip
#           and close; connections per second;
#   busy    the POSIX q4ping with 63 connections making round trips for a
#           fixed time; round trips per second.
# Q4ECHO.EXE runs twice: with its defaults, which log each client's connect
# and disconnect, and with a configuration file that says LOGGING F, as the
# plain server logs nothing. Prints each round and the ratios (each
# Q4ECHO.EXE / SELECT_ECHO.EXE, and LOGGING F / SELECT_ECHO.EXE --duties),
# then the medians of the ratios and of each server's figures.
#
#   bench/windows/burst.sh [BUILD]    (default build/windows, made by
#                                      tools/windows-test.sh, with the
#                                      POSIX q4ping in build/windows-native)
#
#   Q4_BENCH_PAIRS    rounds of each measurement (default 5)
#   Q4_BENCH_BURSTS   bursts of 50 per burst run (default 20)
#   Q4_BENCH_SECONDS  length of each busy run (default 3)
# Uses a private Wine prefix unless WINEPREFIX is set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/windows}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "no build folder ${1:-build/windows}"; exit 1; }
bin=$build/bin
ping=$root/build/windows-native/bin/q4ping
for f in "$bin/Q4ECHO.EXE" "$bin/SELECT_ECHO.EXE" "$ping"; do
  [ -e "$f" ] || { echo "no $f: run tools/windows-test.sh first"; exit 1; }
done
pairs=${Q4_BENCH_PAIRS:-5}
bursts=${Q4_BENCH_BURSTS:-20}
seconds=${Q4_BENCH_SECONDS:-3}
# shellcheck source=bench/windows/common.sh
. "$root/bench/windows/common.sh"
wine_prefix
export WINEDEBUG=-all
pids=()
cleanup() {
  local rc=$?
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ "$own_prefix" = 1 ] && /usr/lib/wine/wineserver -k 2>/dev/null
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

# start NAME EXE [ARG]: the server under Wine on a port the system picks, in
# the folder $tmp/NAME (a CONFIG.DBF there is its configuration); sets
# port_NAME.
start() {
  local name=$1 exe=$2 port=
  shift 2
  mkdir -p "$tmp/$name"
  (cd "$tmp/$name" && exec "$wine" "$exe" 0 "$@" >"$tmp/$name.out" 2>"$tmp/$name.err") &
  pids+=($!)
  for _ in $(seq 300); do
    port=$(tr -d '\r' <"$tmp/$name.out" | sed -n 's/^listening on port \([0-9]*\).*/\1/p' | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$name did not start"; cat "$tmp/$name.err"; exit 1; }
  printf -v "port_$name" %s "$port"
}
start q4echo "$bin/Q4ECHO.EXE"
mkdir -p "$tmp/quiet"
printf 'SERVERID C 30 0 ECHO\nLOGGING L 1 0 F\n' |
  "$root/tools/mkconfig/mkconfig.py" - "$tmp/quiet/CONFIG.DBF"
start quiet "$bin/Q4ECHO.EXE"
start select "$bin/SELECT_ECHO.EXE"
start duties "$bin/SELECT_ECHO.EXE" --duties

# measure KIND NAME: one figure of server NAME.
measure() {
  local kind=$1 name=$2 port_var=port_$2
  case $kind in
    bursts)
      "$root/bench/windows/burst.py" "${!port_var}" --bursts "$bursts" --size 50 |
        sed -n 's/^connections per second: //p'
      ;;
    busy)
      "$ping" -c 63 -t "$seconds" -b 0 -w $((seconds * 4 + 30)) 127.0.0.1 "${!port_var}" |
        awk '/^round trips:/ {print $7}'
      ;;
  esac
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "Q4ECHO.EXE (clients logged, and LOGGING F) against SELECT_ECHO.EXE (plain, and --duties) under Wine, $pairs rotated rounds"
names="q4echo quiet select duties"
# Each ratio: a Q4ECHO.EXE run over a SELECT_ECHO.EXE run.
ratios="q4echo/select quiet/select q4echo/duties quiet/duties"
label() { sed 's/quiet/LOGGING F/; s/q4echo/Q4ECHO.EXE/; s/duties/--duties/; s/select/plain/'; }
for kind in bursts busy; do
  unit="connections/s"
  [ "$kind" = busy ] && unit="round trips/s (63 connections, ${seconds} s)"
  echo "$kind: $unit"
  for name in $names; do : >"$tmp/$name.$kind"; done
  for r in $ratios; do : >"$tmp/ratio.${r/\//-}.$kind"; done
  declare -A v=()
  for i in $(seq "$pairs"); do
    # Each round starts with the next server in turn.
    case $((i % 4)) in
      1) order="q4echo quiet select duties" ;;
      2) order="quiet select duties q4echo" ;;
      3) order="select duties q4echo quiet" ;;
      0) order="duties q4echo quiet select" ;;
    esac
    for name in $order; do
      value=$(measure "$kind" "$name")
      [ -n "$value" ] || { echo "the $kind run against $name failed"; exit 1; }
      v[$name]=$value
      echo "$value" >>"$tmp/$name.$kind"
    done
    line="  round $i (${order%% *} first):"
    for name in $names; do line="$line $(echo "$name" | label) ${v[$name]},"; done
    for r in $ratios; do
      ratio=$(awk -v a="${v[${r%/*}]}" -v b="${v[${r#*/}]}" 'BEGIN {printf "%.2f", a / b}')
      echo "$ratio" >>"$tmp/ratio.${r/\//-}.$kind"
      line="$line $(echo "$r" | label) $ratio"
    done
    echo "$line"
  done
  line="  medians:"
  for name in $names; do line="$line $(echo "$name" | label) $(median <"$tmp/$name.$kind"),"; done
  for r in $ratios; do line="$line $(echo "$r" | label) $(median <"$tmp/ratio.${r/\//-}.$kind")"; done
  echo "$line"
done
