#!/usr/bin/env bash
# Runs one suite under Wine with a wineserver of its own:
#
#   own_wineserver.sh COMMAND [ARGUMENTS ...]
#
# The suite gets a prefix of its own, a copy of $WINEPREFIX made of hard
# links (the registry files copied, since the server writes them), so that
# it starts its own wineserver; when the suite ends that server is ended
# (wineserver -k) with every process it still has, and the copy removed.
# A server left busy by the suite (Wine can spin at 100% of a core on a
# socket left in CLOSE-WAIT) then dies with it instead of slowing every
# later suite of the stage. Exits with the suite's status. Without
# WINEPREFIX the command runs as it is.
set -uo pipefail
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX" ]; then
  exec "$@"
fi
wineserver=${Q4_WINESERVER:-/usr/lib/wine/wineserver}
base=${WINEPREFIX%/}
own=$(mktemp -d "$base.suite.XXXXXX") || exit 1
rmdir "$own"
if ! cp -al "$base" "$own" 2>/dev/null; then
  rm -rf "$own"
  exec "$@"
fi
for reg in "$base"/*.reg; do
  [ -e "$reg" ] && cp --remove-destination "$reg" "$own/"
done
export WINEPREFIX=$own
"$@"
rc=$?
"$wineserver" -k 2>/dev/null
"$wineserver" -w 2>/dev/null
rm -rf "$own"
exit $rc
