# shellcheck shell=bash
# Sourced by the scripts that run Windows GUI programs under Wine.
#
# start_xvfb LOG: starts Xvfb on a display number of our own, well above
# those people and tools pick, and waits until it listens. Sets `display` to
# the number and `xvfb_pid` to the server's process (the caller stops it);
# `display` is left empty when no server could be started (its output is in
# LOG).
# shellcheck disable=SC2034 # display is read by the script that sources this one
start_xvfb() {
  local log=$1 n
  display=
  xvfb_pid=
  for n in $(seq $((200 + RANDOM % 500)) 999); do
    [ -e /tmp/.X11-unix/X"$n" ] || [ -e /tmp/.X"$n"-lock ] && continue
    Xvfb :"$n" -screen 0 1024x768x24 -nolisten tcp >"$log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ -e /tmp/.X11-unix/X"$n" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -e /tmp/.X11-unix/X"$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
      display=$n
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  return 1
}
