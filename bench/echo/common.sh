# shellcheck shell=bash
# Sourced by the echo benchmark's scripts: checks that the build holds the
# servers and the load client, and gives a scratch folder ($work) and a list
# of background processes ($pids) that are ended, with the folder removed,
# when the script exits.
#
#   need_programs NAME BIN    (NAME is the script's name for its messages)
#   listening_port FILE TRIES
need_programs() {
  local p
  for p in q4echo q4ping epoll_echo; do
    [ -x "$2/$p" ] || { echo "$1: $2/$p missing (configure with -DQ4_BENCH=ON and build)"; exit 2; }
  done
}

# listening_port FILE TRIES: the port a server started on port 0 says it
# listens on in FILE ("listening on port N"), looked for every 50 ms up to
# TRIES times; empty when it never says.
listening_port() {
  local port="" _
  for _ in $(seq "$2"); do
    port=$(awk '/^listening on port/ {print $4; exit}' "$1" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.05
  done
  echo "$port"
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
