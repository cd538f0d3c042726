#!/usr/bin/env bash
# The Windows stage: cross-builds everything with mingw-w64, then runs the
# cross-compiled unit and integration suites, the binary checks (export and
# import tables), the editor comparison with the native build and the GUI
# check under wine64, with Xvfb as the display.
#
#   tools/windows-test.sh            (tools/test.sh runs it as "windows")
#
# Installs nothing. When a tool is missing it says so on one line and exits 0,
# except under CI=true, where a missing tool fails the stage.
#   Q4_JOBS      parallel jobs (default: all processors)
#   Q4_WIN_KEEP  1 keeps the private Wine prefix (its path is printed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${Q4_JOBS:-$(nproc)}
start=$(date +%s)
triple=x86_64-w64-mingw32
wine=${Q4_WINE:-/usr/lib/wine/wine64}
wineserver=/usr/lib/wine/wineserver

# --- what the stage needs ---------------------------------------------------
missing=()
for t in $triple-g++-posix $triple-gcc-posix $triple-windres $triple-objdump Xvfb xwd xwininfo convert; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
[ -x "$wine" ] || missing+=("$wine")
[ -x "$wineserver" ] || missing+=("$wineserver")
[ -d /usr/$triple/include ] || missing+=("/usr/$triple/include")
if [ ${#missing[@]} -ne 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "Windows stage FAILED: missing ${missing[*]} (install the packages of .ci/packages)"
    exit 1
  fi
  echo "Windows stage skipped: missing ${missing[*]} (install g++-mingw-w64-x86-64-posix, wine64, xvfb, x11-apps, x11-utils, imagemagick, fonts-wine)"
  exit 0
fi

export Q4_WINE=$wine # the tests' scripts start Wine through it too

mkdir -p build
native=$root/build/windows-native # the POSIX editor (comparison) and q4ping (bench)
build=$root/build/windows
tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  set +e
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  if [ -d "$WINEPREFIX" ]; then
    "$wineserver" -k 2>/dev/null
    "$wineserver" -w 2>/dev/null
  fi
  if [ "${Q4_WIN_KEEP:-0}" = 1 ]; then
    echo "Wine prefix kept in $WINEPREFIX"
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT

step() { printf -- '-- %s (%ds)\n' "$1" $(($(date +%s) - start)); }

# --- a display, before the prefix ---------------------------------------------
# The prefix's first boot starts its services with the environment it finds:
# booted without DISPLAY, the first program that opens a window afterwards
# finds no display driver ("nodrv_CreateWindow") and ends at once.
# shellcheck source=tools/xvfb.sh
. "$root/tools/xvfb.sh"
start_xvfb "$tmp/xvfb.log" || true
if [ -z "$display" ]; then
  echo "Xvfb did not start:"; cat "$tmp/xvfb.log"; exit 1
fi
export DISPLAY=:$display

# --- the private Wine prefix, made while the compilers run ------------------
(
  "$wine" wineboot -i >/dev/null 2>&1 || true
  mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
) &
prefix_pid=$!

# --- native editor and the cross build ---------------------------------------
step "native editor build (build/windows-native)"
cmake -S "$root" -B "$native" -DQ4_TESTS=OFF -DQ4_WERROR=ON >"$native.configure.log" 2>&1 ||
  { cat "$native.configure.log"; exit 1; }
cmake --build "$native" -j "$jobs" --target q4edit q4ping >"$native.build.log" 2>&1 ||
  { grep -E -A5 'error|Error' "$native.build.log" | head -n 100; exit 1; }

step "cross build (build/windows)"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw.cmake" \
  -DQ4_WERROR=ON -DQ4_BENCH=ON -DQ4_NATIVE_EDIT="$native/bin/q4edit" -DQ4_NATIVE_PING="$native/bin/q4ping" \
  >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 ||
  { grep -E -A5 'error|Error' "$build.build.log" | head -n 200; exit 1; }

step "Wine prefix $WINEPREFIX"
wait "$prefix_pid"
# Let the prefix's own start-up processes finish and the server end, then
# keep one wineserver for the tests that share the prefix (the GUI check,
# the editor comparison and the export tables): every Wine process of theirs
# starts without bringing up a server of its own. The suites that serve
# sockets (the GoogleTest suites, the transport's cases, the echo check) each
# run in a linked copy of the prefix with a wineserver of their own, ended
# with the suite (tests/windows/own_wineserver.sh): Wine can leave its server
# spinning at 100% of a core on a socket in CLOSE-WAIT (seen after
# hostile_test), and no later suite then shares the machine with it.
"$wineserver" -w
"$wineserver" -p
# The prefix's services start with the first Wine process and inherit its
# output: start them here, so that they hold no test's output pipe open (ctest
# waits for those pipes to close). A suite's own server starts its services
# anew; own_wineserver.sh ends them with it.
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

# --- the suites ----------------------------------------------------------------
step "tests under wine64 (DISPLAY=$DISPLAY)"
rm -rf "$build/screenshots"
rc=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300 || rc=$?

if [ -d "$build/screenshots" ]; then
  echo "screenshots: $(cd "$build/screenshots" && echo *)"
fi
echo "Windows stage took $(($(date +%s) - start)) s"
exit $rc
