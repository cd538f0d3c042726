#!/usr/bin/env bash
# End to end under Wine: Q4ECHO.EXE (the echo engine loading Q4SOCK.DLL) and
# Q4PING.EXE clients, all on Wine's Windows Sockets, on 127.0.0.1.
#
#   echo_check.sh BINDIR WORKDIR [NATIVE_Q4PING]
#
# With NATIVE_Q4PING (the POSIX build's q4ping) a Linux client talks to the
# Windows server too.
# Needs WINEPREFIX in the environment. Every round trip must echo byte for
# byte (q4ping exits 0); the 63-connection run fills the transport's socket
# set of 64. Each run is bounded by q4ping's own watchdog (-w).
set -euo pipefail
bin=$1 work=$2 native=${3:-}
wine=${Q4_WINE:-/usr/lib/wine/wine64}
: "${WINEPREFIX:?needs a Wine prefix}"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

"$wine" "$bin/Q4ECHO.EXE" 0 >echo.out 2>echo.err &
echo_pid=$!
trap 'kill "$echo_pid" 2>/dev/null; wait "$echo_pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' echo.out | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$echo_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "Q4ECHO.EXE did not start:"
  cat echo.out echo.err
  exit 1
fi
echo "Q4ECHO.EXE listens on port $port"

fails=0
ping() { # what, q4ping arguments...
  local what=$1 rc=0
  shift
  local client=("$wine" "$bin/Q4PING.EXE")
  if [ "$1" = --native ]; then
    client=("$native")
    shift
  fi
  "${client[@]}" -w 60 "$@" 127.0.0.1 "$port" >ping.out 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "ok   $what: $(tr -d '\r' <ping.out | grep -m1 '^round trips' || tr -d '\r' <ping.out | tail -n 1)"
  else
    fails=$((fails + 1))
    echo "FAIL $what (q4ping exit status $rc)"
    tr -d '\r' <ping.out
  fi
}
# Under Wine the transport's 512-byte socket buffers are the host system's
# smallest (about 2 KB), through which a larger message crawls at a few per
# second: the largest body is checked on one connection with few round trips.
ping "1 connection, empty body" -c 1 -n 300 -b 0
ping "1 connection, largest body" -c 1 -n 10 -b 8106
ping "8 connections" -c 8 -n 40 -b 2000
ping "63 connections" -c 63 -n 10 -b 100
ping "Java clients" -c 4 -n 50 -b 200 --java
ping "clients that only connect" -c 8 --idle 1
ping "after them, one more" -c 1 -n 50 -b 100
# Fault: Linux clients that connect and close at once, one after another,
# overflowed the listening socket's backlog of 4 faster than the server under
# Wine took them, and TCP retried each connect past it a second later: 100
# took 19-20 s. With a backlog of a whole socket set they take about a second.
storm=$(python3 - "$port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
start = time.time()
for _ in range(100):
    socket.create_connection(("127.0.0.1", port), timeout=10).close()
print(f"{time.time() - start:.2f}")
PY
) || storm=failed
if [ "$storm" != failed ] && awk -v t="$storm" 'BEGIN { exit !(t < 8) }'; then
  echo "ok   100 Linux clients that connect and close at once: ${storm} s"
else
  fails=$((fails + 1))
  echo "FAIL 100 Linux clients that connect and close at once: ${storm} s (at most 8 s)"
fi
ping "after the storm, one more" -c 1 -n 50 -b 100
# A second server on the port in use fails, says so in words, and leaves the
# first one its clients.
rc=0
"$wine" "$bin/Q4ECHO.EXE" "$port" >second.out 2>second.err || rc=$?
if [ "$rc" -eq 1 ] && tr -d '\r' <second.err | grep -q "port $port is already in use"; then
  echo "ok   a second server on port $port: refused, the port is in use"
else
  fails=$((fails + 1))
  echo "FAIL a second server on port $port (exit status $rc):"
  tr -d '\r' <second.err
fi
ping "after the second server, one more" -c 1 -n 50 -b 100
if [ -n "$native" ]; then
  ping "Linux clients" --native -c 8 -n 40 -b 1000
fi
kill -0 "$echo_pid" 2>/dev/null || { echo "FAIL Q4ECHO.EXE ended early"; cat echo.err; fails=$((fails + 1)); }
[ "$fails" -eq 0 ]
