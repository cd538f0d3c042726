# shellcheck shell=bash
# What the Windows benchmark scripts share (sourced): a scratch folder and
# the Wine prefix.
#
# wine_prefix: sets tmp (a scratch folder) and own_prefix (1 when this run
# made a private prefix in it, because WINEPREFIX was not set; the caller
# ends its wineserver at the end).
wine=/usr/lib/wine/wine64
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
