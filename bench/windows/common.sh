# shellcheck shell=bash
# What the Windows benchmark scripts share (sourced): a scratch folder and
# the Wine prefix.
#
# wine_prefix: sets tmp (a scratch folder) and own_prefix (1 when this run
# made a private prefix in it, because WINEPREFIX was not set; the caller
# ends its wineserver at the end).
wine=/usr/lib/wine/wine64
bench_windows=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck disable=SC2034 # own_prefix is read by the script that sources this one
wine_prefix() {
  tmp=$(mktemp -d)
  own_prefix=0
  if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$tmp/prefix
    own_prefix=1
    WINEDEBUG=-all "$wine" wineboot -i >/dev/null 2>&1 || true
  fi
}

# listening_port FILE: waits up to 30 s for the server writing FILE to say
# "listening on port N"; sets port to N (empty when it never did).
listening_port() {
  port=
  for _ in $(seq 300); do
    port=$(tr -d '\r' <"$1" | sed -n 's/^listening on port \([0-9]*\).*/\1/p' | head -n 1)
    [ -n "$port" ] && return
    sleep 0.1
  done
}

# traced_bursts EXE TRACE ERR N SIZE [ARG]: runs EXE [ARG] under Wine in $tmp
# (its standard error to ERR), lets N clients make their round trip in bursts of
# SIZE (burst.py) and writes the lines that the file TRACE got meanwhile to
# $tmp/slice; sets pid while the server runs (for the caller's clean-up).
traced_bursts() {
  local exe=$1 trace=$2 err=$3 n=$4 size=$5 from to
  shift 5
  (cd "$tmp" && exec "$wine" "$exe" 0 "$@" >"$tmp/out" 2>"$err") &
  pid=$!
  listening_port "$tmp/out"
  [ -n "$port" ] || { echo "$exe did not start"; exit 1; }
  sleep 1
  from=$(wc -l <"$trace")
  "$bench_windows/burst.py" "$port" --bursts $((n / size)) --size "$size" >/dev/null
  sleep 0.5
  to=$(wc -l <"$trace")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=
  sed -n "$((from + 1)),${to}p" "$trace" >"$tmp/slice"
}
