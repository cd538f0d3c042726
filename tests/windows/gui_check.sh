#!/usr/bin/env bash
# The GUI check: runs Q4GUIDRIVER.EXE on Wine's virtual desktop against the
# host program and takes the screenshots the driver asks for.
#
#   gui_check.sh BINDIR WORKDIR SHOTDIR MKCONFIG FIELDS SERVERID -- DRIVER-ARGUMENTS...
#
# Needs DISPLAY (an X server such as Xvfb) and WINEPREFIX in the environment.
# WORKDIR gets the server's configuration file CONFIG.DBF, written by the
# generator MKCONFIG from the field list FIELDS with SERVERID as the server's
# name. The driver runs in WORKDIR; for each screenshot it writes shots/NAME.req
# (window rectangle on the desktop, then the window's title) and waits for
# shots/NAME.done. This script captures that window by its X window id (each
# top-level Win32 window is an X window inside the desktop's), or crops the
# desktop when no X window carries the title, and saves SHOTDIR/NAME.png.
# Passes when the driver's last log line is PASS.
set -euo pipefail
bindir=$1 work=$2 shotdir=$3 mkconfig=$4 fields=$5 serverid=$6
shift 6
[ "${1:-}" = -- ] && shift
wine=${Q4_WINE:-/usr/lib/wine/wine64}
: "${DISPLAY:?the GUI check needs an X display}"
: "${WINEPREFIX:?the GUI check needs a Wine prefix}"

rm -rf "$work"
mkdir -p "$work/shots" "$shotdir"
cd "$work"
/usr/bin/python3 "$mkconfig" "$fields" CONFIG.DBF --set "SERVERID=$serverid"

# X id of the top-level window titled $1, or of the Wine desktop when $1 is empty.
xid() {
  xwininfo -root -tree 2>/dev/null | awk -v t="\"$1\":" -v d='- Wine desktop":' '
    $1 ~ /^0x/ && ((t != "\"\":" && index($0, t)) || (t == "\"\":" && index($0, d))) { print $1; exit }'
}

capture() { # request file
  local req=$1 name rect title id
  name=$(basename "$req" .req)
  rect=$(head -n 1 "$req")
  title=$(sed -n 2p "$req")
  id=$(xid "$title")
  if [ -n "$id" ] && xwd -silent -id "$id" -out "$name.xwd" 2>/dev/null; then
    convert "xwd:$name.xwd" "$shotdir/$name.png"
  else
    read -r x y w h <<<"$rect"
    id=$(xid "")
    xwd -silent -id "$id" -out "$name.xwd" && convert "xwd:$name.xwd" -crop "${w}x${h}+${x}+${y}" +repage \
      "$shotdir/$name.png"
  fi
  rm -f "$name.xwd" "$req"
  touch "shots/$name.done"
}

timeout 180 "$wine" explorer /desktop=q4,1024x768 "$bindir/Q4GUIDRIVER.EXE" --log driver.log \
  --shots shots "$@" >/dev/null 2>&1 &
driver=$!
while kill -0 "$driver" 2>/dev/null; do
  for req in shots/*.req; do
    [ -e "$req" ] && { capture "$req" || echo "screenshot $req failed"; }
  done
  sleep 0.2
done
wait "$driver" || true
tr -d "\r" <driver.log 2>/dev/null || echo "the driver wrote no log"
for f in "$shotdir"/*.png; do [ -e "$f" ] && echo "saved $f"; done
[ "$(tail -n 1 driver.log 2>/dev/null | tr -d "\r")" = PASS ]
