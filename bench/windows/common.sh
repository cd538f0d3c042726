# What the Windows benchmark scripts share (sourced): a scratch folder and
# the Wine prefix.
#
# wine_prefix: sets tmp (a scratch folder) and own_prefix (1 when this run
# made a private prefix in it, because WINEPREFIX was not set; the caller
# ends its wineserver at the end).
wine=/usr/lib/wine/wine64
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
