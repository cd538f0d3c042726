#!/usr/bin/env bash
# Windows Sockets calls per connection under Wine, counted from Wine's own
# trace (WINEDEBUG=trace+winsock): Q4ECHO.EXE and SELECT_ECHO.EXE each serve
# N clients that connect, make one round trip of a 44-byte message and
# close, in bursts of SIZE at once (burst.py; SIZE 1: one after the other);
# the calls the server made while they came and went, divided by N, by
# function.
#
#   bench/windows/count_calls.sh [BIN] [N] [SIZE]
#       (BIN: default build/windows/bin; N: default 200; SIZE: default 1)
# Uses a private Wine prefix unless WINEPREFIX is set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build/windows/bin}" && pwd)
n=${2:-200}
size=${3:-1}
# shellcheck source=bench/windows/common.sh
. "$root/bench/windows/common.sh"
wine_prefix
pid=
cleanup() {
  set +e
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ "$own_prefix" = 1 ] && /usr/lib/wine/wineserver -k 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

for run in Q4ECHO.EXE SELECT_ECHO.EXE "SELECT_ECHO.EXE --duties"; do
  read -r exe arg <<<"$run"
  [ -e "$bin/$exe" ] || { echo "no $bin/$exe"; exit 1; }
  WINEDEBUG=trace+winsock traced_bursts "$bin/$exe" "$tmp/trace" "$tmp/trace" "$n" "$size" ${arg:+"$arg"}
  # A call is its first trace line; the lines that end it say "status" or
  # "returning".
  grep -v -E 'trace:winsock:[A-Za-z_0-9]+ (status|returning) ' "$tmp/slice" |
    grep -o -E 'trace:winsock:(select|accept|WS2_recv_base|WS2_sendto|setsockopt|getsockopt|getpeername|getsockname|closesocket|ioctlsocket|WSAIoctl|shutdown) ' |
    sed 's/trace:winsock://; s/WS2_recv_base/recv/; s/WS2_sendto/send/; s/WSAIoctl/ioctlsocket/' |
    sort | uniq -c |
    awk -v n="$n" -v exe="$run" '{per[$2] = $1 / n; total += $1}
      END {printf "%-26s %5.2f calls per connection:", exe, total / n
           for (f in per) printf " %s %.2f", f, per[f]; printf "\n"}'
done
