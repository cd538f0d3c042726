#!/usr/bin/env bash
# The package stage: builds both packages and proves them complete.
#
#   tools/package-test.sh           (tools/test.sh runs it as "package")
#
# Debian package: a native build with prefix /usr (build/package), `cpack -G
# DEB`; dpkg-deb --info and --contents checks (name, architecture, declared
# dependencies, exactly the listed files, owned by root); lintian's findings
# when lintian is installed (printed, not failed on); then the package is
# unpacked with dpkg -x into a scratch root (the machine's own packages are
# not touched) and tests/install/check_install.sh runs the programs from there.
#
# Windows zip: a cross build (build/package-win), `cpack -G ZIP`; the archive
# holds exactly one folder of the listed files whose binaries need no DLL
# but the system's and each other; it is unpacked into a fresh Wine prefix,
# where Q4EDIT.EXE lists and changes the sample, Q4SERVER.EXE runs on it
# (under Xvfb) and Q4PING.EXE talks to it, and closing its window ends it with
# status 0. Without mingw-w64, Wine or Xvfb this half says so and is skipped;
# with CI=true that is a failure.
#   Q4_JOBS  parallel jobs (default: all processors)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${Q4_JOBS:-$(nproc)}
start=$(date +%s)
lists=$root/tests/install
python=/usr/bin/python3
triple=x86_64-w64-mingw32
wine=${Q4_WINE:-/usr/lib/wine/wine64}
wineserver=/usr/lib/wine/wineserver
tmp=$(mktemp -d)
xvfb_pid=
server_pid=
fails=0

cleanup() {
  set +e
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  if [ -d "$tmp/prefix" ]; then
    WINEPREFIX=$tmp/prefix "$wineserver" -k 2>/dev/null
    WINEPREFIX=$tmp/prefix "$wineserver" -w 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

step() { printf -- '-- %s (%ds)\n' "$1" $(($(date +%s) - start)); }
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  fails=$((fails + 1))
}
build() { # dir, cmake arguments...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DQ4_TESTS=OFF -DQ4_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 ||
    { grep -E -A5 'error|Error' "$dir.build.log" | head -n 100; return 1; }
  rm -rf "$dir/packages"
  (cd "$dir" && cpack) >"$dir.cpack.log" 2>&1 || { cat "$dir.cpack.log"; return 1; }
}
listed() { grep -v '^#' "$1" | sort; } # a file list without its comments

mkdir -p build

# --- the Debian package -------------------------------------------------------
step "Debian package (build/package)"
native=$root/build/package
build "$native" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo
deb=$(echo "$native"/packages/*.deb)
[ -f "$deb" ] || { echo "FAIL no .deb in $native/packages"; exit 1; }
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$native/CMakeCache.txt")
echo "$(basename "$deb"), $(stat -c %s "$deb") bytes"

dpkg-deb --info "$deb" >"$tmp/info" || fail "dpkg-deb --info cannot read the package"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = q4 ] || fail "Package is '$(field Package)', not q4"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Version)" ] && [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] ||
  fail "Version, Maintainer or Description missing"
depends=$(field Depends)
declared=" $(tr ',' '\n' <<<"$depends" | awk '{printf "%s ", $1}')"
before_fails=$fails
for need in libc6 libstdc++6 libgcc-s1; do
  [[ $declared == *" $need "* ]] || fail "Depends lacks $need: '$depends'"
done
[ "$fails" -eq "$before_fails" ] && ok "dpkg-deb --info: q4 $(field Version) $(field Architecture), Depends: $depends"

dpkg-deb --contents "$deb" >"$tmp/contents" || fail "dpkg-deb --contents cannot read the package"
sed "s|@LIBDIR@|$libdir|" "$lists/linux.files" | grep -v '^#' | sed 's|^|./usr/|' | sort >"$tmp/expected"
awk '$1 !~ /^d/ {print $6}' "$tmp/contents" | sort >"$tmp/packaged"
if diff -u "$tmp/expected" "$tmp/packaged"; then
  ok "dpkg-deb --contents: exactly the $(wc -l <"$tmp/expected") files of linux.files under /usr"
else
  fail "the package's files differ from linux.files (- expected, + packaged)"
fi
awk '$2 != "root/root" {print}' "$tmp/contents" | grep . && fail "files not owned by root/root"

if command -v lintian >/dev/null 2>&1; then
  echo "lintian (findings are listed, not failed on):"
  lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root privileges' | sed 's/^/  /' || true
else
  echo "NOTE lintian is not installed: the package was not linted"
fi

dpkg -x "$deb" "$tmp/deb" || fail "dpkg -x cannot unpack the package"
"$lists/check_install.sh" "$tmp/deb/usr" /usr "$libdir" "$tmp/deb-check" || fail "the unpacked package"

# --- the Windows zip ------------------------------------------------------------
missing=()
for t in $triple-g++-posix $triple-objdump Xvfb; do
  command -v "$t" >/dev/null 2>&1 || missing+=("$t")
done
[ -x "$wine" ] || missing+=("$wine")
[ -x "$wineserver" ] || missing+=("$wineserver")
if [ ${#missing[@]} -ne 0 ]; then
  if [ "${CI:-}" = true ]; then
    fail "Windows zip: missing ${missing[*]} (install the packages of .ci/packages)"
  else
    echo "Windows zip skipped: missing ${missing[*]}"
  fi
  [ "$fails" -eq 0 ] && echo "package stage passed ($(($(date +%s) - start)) s)"
  [ "$fails" -eq 0 ]
  exit
fi

# A display for the host's window, on a number of our own, set before the
# first Wine process: the prefix's desktop is made without one otherwise, and
# no window could be created on it.
# shellcheck source=tools/xvfb.sh
. "$root/tools/xvfb.sh"
start_xvfb "$tmp/xvfb.log" || true
[ -n "$display" ] || { cat "$tmp/xvfb.log"; fail "Xvfb did not start"; exit 1; }
export DISPLAY=:$display

# A fresh Wine prefix, made while the cross compiler runs.
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
("$wine" wineboot -i >/dev/null 2>&1 || true) &
prefix_pid=$!

step "Windows zip (build/package-win)"
win=$root/build/package-win
build "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw.cmake"
zip=$(echo "$win"/packages/*.zip)
[ -f "$zip" ] || { echo "FAIL no .zip in $win/packages"; exit 1; }
folder=$(basename "$zip" .zip)
echo "$(basename "$zip"), $(stat -c %s "$zip") bytes"
listed "$lists/windows.files" | sed "s|^|$folder/|" >"$tmp/win-expected"
"$python" -c 'import sys, zipfile; [print(n) for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/")]' \
  "$zip" | sort >"$tmp/win-zipped"
if diff -u "$tmp/win-expected" "$tmp/win-zipped"; then
  ok "the zip holds exactly the $(wc -l <"$tmp/win-expected") files of windows.files in $folder/"
else
  fail "the zip's files differ from windows.files (- expected, + zipped)"
fi

wait "$prefix_pid"
# One wineserver for the rest of the run, and the prefix's services started
# now with no output of ours to inherit (they would hold a pipe open).
"$wineserver" -w
"$wineserver" -p
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
dir=$WINEPREFIX/drive_c/$folder
"$python" -m zipfile -e "$zip" "$WINEPREFIX/drive_c/" || fail "the zip does not unpack"

# The run-time is static: every DLL a binary imports is either in the folder
# or one of the system's own.
for f in "$dir"/*.EXE "$dir"/*.DLL; do
  for dll in $($triple-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'); do
    upper=${dll^^}
    [ -e "$dir/$upper" ] && continue
    case $upper in
      KERNEL32.DLL | USER32.DLL | GDI32.DLL | WSOCK32.DLL | MSVCRT.DLL | ADVAPI32.DLL | SHELL32.DLL | API-MS-WIN-CRT-*) ;;
      *) fail "$(basename "$f") imports $dll, which the folder lacks" ;;
    esac
  done
done
ok "the binaries import no DLL but the system's and each other's"

cd "$dir"
timeout 60 "$wine" Q4EDIT.EXE CONFIG.DBF </dev/null 2>&1 | tr -d '\r' >"$tmp/win-list" || true
if grep -q '^ *SERVERID: TOLLGATE$' "$tmp/win-list"; then
  ok "Q4EDIT.EXE lists the zip's sample ($(grep -c : "$tmp/win-list") fields)"
else
  fail "Q4EDIT.EXE did not list the zip's sample:"
  cat "$tmp/win-list"
fi
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 60 "$wine" Q4EDIT.EXE CONFIG.DBF port "$port" serverid zipped </dev/null >/dev/null 2>&1 || true
if timeout 60 "$wine" Q4EDIT.EXE CONFIG.DBF port </dev/null 2>&1 | tr -d '\r' | grep -q "PORT: *$port$"; then
  ok "Q4EDIT.EXE sets PORT $port"
else
  fail "Q4EDIT.EXE did not set PORT"
fi

"$wine" Q4SERVER.EXE CONFIG.DBF </dev/null >"$tmp/win-server.out" 2>&1 &
server_pid=$!
listening=
for _ in $(seq 150); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    listening=1
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$listening" ]; then
  fail "Q4SERVER.EXE from the zip does not listen on port $port:"
  tr -d '\r' <"$tmp/win-server.out"
else
  ok "Q4SERVER.EXE from the zip listens on port $port"
  if timeout 90 "$wine" Q4PING.EXE -w 60 -c 4 -n 50 -b 100 127.0.0.1 "$port" </dev/null >"$tmp/win-ping" 2>&1; then
    ok "Q4PING.EXE: $(tr -d '\r' <"$tmp/win-ping" | grep -m1 '^round trips')"
  else
    fail "Q4PING.EXE against Q4SERVER.EXE:"
    tr -d '\r' <"$tmp/win-ping"
  fi
fi
# taskkill without /F asks the program's windows to close, as the user
# closing the main window does.
status=
if ! kill -0 "$server_pid" 2>/dev/null; then
  status=0
  wait "$server_pid" || status=$?
  fail "Q4SERVER.EXE ended by itself (status $status) before its window was closed"
else
  timeout 30 "$wine" taskkill /IM Q4SERVER.EXE >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || {
      status=0
      wait "$server_pid" || status=$?
      break
    }
    sleep 0.2
  done
  if [ "$status" = 0 ]; then
    ok "closing its window ended Q4SERVER.EXE with status 0"
  elif [ -z "$status" ]; then
    fail "Q4SERVER.EXE did not end within 20 s of closing its window"
  else
    fail "Q4SERVER.EXE ended with status $status after its window was closed"
  fi
fi
[ -n "$status" ] && server_pid=

echo "package stage took $(($(date +%s) - start)) s"
[ "$fails" -eq 0 ] && echo "package stage passed" || echo "package stage FAILED ($fails)"
[ "$fails" -eq 0 ]
