#!/usr/bin/env bash
# Wineserver requests per connection, by request, from the wineserver's own
# trace (wineserver -d1): Q4ECHO.EXE and SELECT_ECHO.EXE each serve N
# clients that connect, make one round trip of a 44-byte message and close,
# in bursts of SIZE at once (burst.py). Under Wine most of a connection's
# cost is these round trips to the wineserver, and they differ by call: a
# recv or a send asks for the socket's descriptor, then makes the call and
# reports its result (three requests), a select is one.
#
#   bench/windows/count_requests.sh [BIN] [N] [SIZE]
#       (BIN: default build/windows/bin; N: default 200; SIZE: default 50)
# Always uses a private Wine prefix, whose wineserver it starts itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/windows/bin}" && pwd)
n=${2:-200}
size=${3:-50}
unset WINEPREFIX
# shellcheck source=bench/windows/common.sh
. "$root/bench/windows/common.sh"
wine_prefix
server=/usr/lib/wine/wineserver
pid=
spid=
cleanup() {
  set +e
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  "$server" -k 2>/dev/null
  [ -n "$spid" ] && wait "$spid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

"$server" -k 2>/dev/null || true
for run in Q4ECHO.EXE SELECT_ECHO.EXE "SELECT_ECHO.EXE --duties"; do
  read -r exe arg <<<"$run"
  [ -e "$bin/$exe" ] || { echo "no $bin/$exe"; exit 1; }
  "$server" -f -d1 2>"$tmp/requests" &
  spid=$!
  sleep 0.5
  WINEDEBUG=-all traced_bursts "$bin/$exe" "$tmp/requests" /dev/null "$n" "$size" ${arg:+"$arg"}
  "$server" -k 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  spid=
  # A request is its line "NNNN: name( ... )"; its reply "NNNN: name() = ..."
  # is not counted.
  grep -E '^[0-9a-f]+: [a-z_]+\(' "$tmp/slice" | grep -v -E '^[0-9a-f]+: [a-z_]+\(\) = ' |
    sed -E 's/^[0-9a-f]+: ([a-z_]+)\(.*/\1/' | sort | uniq -c | sort -rn |
    awk -v n="$n" -v exe="$run" '$1 / n >= 0.05 {per = per sprintf(" %s %.2f", $2, $1 / n)}
      {total += $1}
      END {printf "%-26s %5.2f requests per connection:%s\n", exe, total / n, per}'
done
