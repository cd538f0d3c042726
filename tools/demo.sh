#!/usr/bin/env bash
# The product's main job end to end, on built-in defaults and without a
# display: build; write a fresh sample configuration file; list it and set a
# free PORT and a server id with q4edit; start q4server on it (the echo
# engine reads the file and loads the transport); run q4ping against it
# (1000 round trips over four connections, every byte checked); stop the
# server with SIGINT as Ctrl-C would; print a summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${Q4_DEMO_BUILD:-$root/build/demo}
python=/usr/bin/python3

step() { printf '\n== %s\n' "$*"; }

step "building (release, into $build)"
mkdir -p "$(dirname "$build")"
cmake -S "$root" -B "$build" -DQ4_TESTS=OFF >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target q4edit q4server q4dll q4sock q4ping \
  >"$build.build.log" 2>&1 || { tail -n 50 "$build.build.log"; exit 1; }
bin=$build/bin

scratch=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -9 "$server_pid"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"

step "writing a fresh sample configuration file: $scratch/config.dbf"
"$python" "$root/tools/mkconfig/mkconfig.py" "$root/tools/mkconfig/server.fields" config.dbf

step "q4edit config   (list every field)"
"$bin/q4edit" config </dev/null

port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
step "q4edit config port $port serverid demo01   (set a free port and the server id)"
"$bin/q4edit" config port "$port" serverid demo01
"$bin/q4edit" config port
"$bin/q4edit" config serverid

step "starting q4server with config.dbf"
"$bin/q4server" config.dbf >server.out 2>server.err &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on port ' server.out 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat server.out server.err; exit 1; }
  sleep 0.1
done
grep '^listening on port ' server.out || { echo "the server did not start"; cat server.err; exit 1; }
bound=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' server.out | head -n 1)
[ "$bound" = "$port" ] || { echo "the server listens on $bound, not on $port"; exit 1; }

step "q4ping -c 4 -n 250 -b 100 127.0.0.1 $port"
"$bin/q4ping" -c 4 -n 250 -b 100 127.0.0.1 "$port" | tee ping.out

step "stopping the server with SIGINT"
kill -INT "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" -eq 0 ] || { echo "q4server ended with status $status"; cat server.err; exit 1; }

step "summary"
echo "configuration: config.dbf, SERVERID $("$bin/q4edit" config serverid | sed 's/.*: //'), PORT $port"
echo "server:        listened on port $bound, ended with status 0 after SIGINT"
echo "clients:       $(grep -i 'round trips' ping.out | head -n 1)"
echo "demo passed"
