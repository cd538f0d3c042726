#!/usr/bin/env bash
# `A && B || fail "..."` states a check: the fail is meant whenever any
# part before it fails (ok only prints).
# shellcheck disable=SC2015
# The package stage: builds both packages and proves them complete.
#
#   tools/package-test.sh           (tools/test.sh runs it as "package")
#
# Debian package: a native build with prefix /usr (build/package) and
# Debian's build flags (dpkg-buildflags, hardening=+all), `cpack -G DEB`; dpkg-deb --info and --contents checks (name, architecture, declared
# dependencies, exactly the listed files, owned by root); lintian (an error
# or a warning fails, the rest is listed) when lintian is installed; then the
# package is unpacked with dpkg -x into a scratch root (the machine's own
# packages are not touched) and tests/install/check_install.sh runs the
# programs from there. Its life: the conffile and no ldconfig trigger; dpkg
# installs, upgrades (an edited conffile is kept), removes and purges it on a
# scratch root of its own (purge leaves no link, record, state or conffile);
# each maintainer script's calls of deb-systemd-helper, deb-systemd-invoke
# and systemctl, phase by phase, traced through stand-ins.
#
# Windows zip: a cross build (build/package-win), `cpack -G ZIP`; the archive
# holds exactly one folder of the listed files whose binaries need no DLL
# but the system's and each other; they are stripped, with their debug
# information beside the built binaries (bin/NAME.debug, named by each
# binary's debug link); README.txt and LICENSE.txt are there with Windows
# line ends; it is unpacked into a fresh Wine prefix,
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
# With Debian's build flags, hardening included, as a Debian build of the
# package would have them (dpkg-buildflags; CMake has no CPPFLAGS of its own).
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
build "$native" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)"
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
# The prefix is /usr; its configuration folder is /etc.
sed "s|@LIBDIR@|$libdir|" "$lists/linux.files" | grep -v '^#' | sed -e 's|^etc/|./etc/|' -e t -e 's|^|./usr/|' |
  sort >"$tmp/expected"
awk '$1 !~ /^d/ {print $6}' "$tmp/contents" | sort >"$tmp/packaged"
if diff -u "$tmp/expected" "$tmp/packaged"; then
  ok "dpkg-deb --contents: exactly the $(wc -l <"$tmp/expected") files of linux.files under /usr and /etc"
else
  fail "the package's files differ from linux.files (- expected, + packaged)"
fi
awk '$2 != "root/root" {print}' "$tmp/contents" | grep . && fail "files not owned by root/root"

# lintian: errors and warnings fail; the rest (information, hints) is listed.
if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 -I "$deb" 2>&1 | grep -v '^running with root privileges' >"$tmp/lintian" || true
  if grep -q '^[EW]: ' "$tmp/lintian"; then
    fail "lintian finds errors or warnings:"
    grep '^[EW]: ' "$tmp/lintian"
  else
    ok "lintian: no error or warning ($(grep -c '^[A-Z]: ' "$tmp/lintian") other findings:" \
      "$(sed -n 's/^[A-Z]: q4: \([^ ]*\).*/\1/p' "$tmp/lintian" | sort | uniq -c | awk '{printf "%s%s x%s", n++ ? ", " : "", $2, $1}'))"
  fi
else
  echo "NOTE lintian is not installed: the package was not linted"
fi

dpkg -x "$deb" "$tmp/deb" || fail "dpkg -x cannot unpack the package"
"$lists/check_install.sh" "$tmp/deb/usr" /usr "$libdir" "$tmp/deb-check" "$tmp/deb/etc" || fail "the unpacked package"

# --- the package's life: conffile and maintainer scripts ----------------------------
dpkg-deb --control "$deb" "$tmp/control"
if [ "$(cat "$tmp/control/conffiles" 2>/dev/null)" = /etc/q4/CONFIG.DBF ]; then
  ok "conffiles: /etc/q4/CONFIG.DBF"
else
  fail "conffiles is '$(cat "$tmp/control/conffiles" 2>/dev/null)', not /etc/q4/CONFIG.DBF"
fi
if [ -e "$tmp/control/triggers" ] || grep -l ldconfig "$tmp/control"/p* 2>/dev/null; then
  fail "the package still runs or triggers ldconfig"
else
  ok "no ldconfig trigger or call (the libraries are private)"
fi

# dpkg itself, on a root of its own (the machine's own packages and units are
# untouched): the scripts run outside it with DPKG_ROOT set, where they start
# no service but deb-systemd-helper makes its links and records in the root.
# Install, edit the conffile, upgrade to the same files under a newer version,
# remove, purge.
droot=$tmp/droot
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
touch "$droot/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$droot" --force-script-chrootless --force-depends "$@" >>"$tmp/dpkg.log" 2>&1; }
link=$droot/etc/systemd/system/multi-user.target.wants/q4server.service
conf=$droot/etc/q4/CONFIG.DBF
dpkg-deb -R "$deb" "$tmp/newer"
sed -i 's/^Version: .*/&+1/' "$tmp/newer/DEBIAN/control"
dpkg-deb -b "$tmp/newer" "$tmp/newer.deb" >/dev/null
before_fails=$fails
if dpkg_root -i "$deb"; then
  [ -L "$link" ] || fail "installing did not enable q4server.service (no $link)"
  cmp -s "$conf" "$droot/usr/share/q4/CONFIG.DBF" || fail "installing did not put the sample's copy in /etc/q4"
else
  fail "dpkg -i of the package into a scratch root:"
  cat "$tmp/dpkg.log"
fi
"$droot/usr/bin/q4edit" "$conf" port 23999 serverid edited >/dev/null
edited=$(md5sum <"$conf")
if dpkg_root -i "$tmp/newer.deb"; then
  [ "$(md5sum <"$conf")" = "$edited" ] || fail "the upgrade did not keep the edited /etc/q4/CONFIG.DBF"
  "$droot/usr/bin/q4edit" "$droot/usr/share/q4/CONFIG.DBF" serverid | grep -q 'SERVERID: TOLLGATE$' ||
    fail "the upgrade changed the pristine sample"
  [ -L "$link" ] || fail "the upgrade lost the enable link"
else
  fail "dpkg -i of a newer version:"
  cat "$tmp/dpkg.log"
fi
# What the administrator and systemd leave: an enabled instance of the
# template and the units' state folders.
mkdir -p "$droot/etc/systemd/system/multi-user.target.wants" "$droot/var/lib/private/q4server" \
  "$droot/var/lib/private/q4server-second"
ln -s /usr/lib/systemd/system/q4server@.service "$droot/etc/systemd/system/multi-user.target.wants/q4server@second.service"
ln -s private/q4server "$droot/var/lib/q4server"
ln -s private/q4server-second "$droot/var/lib/q4server-second"
# And a folder of the administrator's own with the same prefix, which purge
# must leave alone.
mkdir -p "$droot/var/lib/q4server-backup"
echo kept >"$droot/var/lib/q4server-backup/keep"
if dpkg_root -r q4; then
  [ -e "$droot/usr/bin/q4server" ] && fail "remove left /usr/bin/q4server"
  [ "$(md5sum <"$conf")" = "$edited" ] || fail "remove did not keep the edited /etc/q4/CONFIG.DBF"
else
  fail "dpkg -r:"
  cat "$tmp/dpkg.log"
fi
if dpkg_root --purge q4; then
  [ -e "$conf" ] && fail "purge left /etc/q4/CONFIG.DBF"
  [ "$(cat "$droot/var/lib/q4server-backup/keep" 2>/dev/null)" = kept ] ||
    fail "purge removed the administrator's own /var/lib/q4server-backup"
  rm -rf "$droot/var/lib/q4server-backup"
  left=$(cd "$droot" && find etc var/lib -path var/lib/dpkg -prune -o \( -name 'q4*' -o -name 'CONFIG.DBF' \) -print)
  [ -z "$left" ] || fail "purge left: $left"
else
  fail "dpkg --purge:"
  cat "$tmp/dpkg.log"
fi
[ "$fails" -eq "$before_fails" ] &&
  ok "dpkg on a scratch root: install enables the unit; an upgrade keeps the edited conffile; remove keeps it; purge removes it, the enable links, the records and the units' state, and keeps an admin's own q4server-backup folder"

# What the scripts ask of systemd, phase by phase, as dpkg calls them on a
# machine that systemd runs: in a mount namespace whose /run/systemd/system
# exists, with deb-systemd-helper, deb-systemd-invoke and systemctl replaced
# by stand-ins that log their arguments (systemctl also lists one running
# instance of the template), and empty scratch folders over the system's
# /etc/systemd/system and /var/lib.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  stubs=$tmp/stubs
  mkdir -p "$stubs"
  # shellcheck disable=SC2016 # the stubs' own text
  for tool in deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"$Q4_CALLS"\n' "$tool" >"$stubs/$tool"
  done
  # shellcheck disable=SC2016 # the stub's own text
  printf '#!/bin/sh\necho "systemctl $*" >>"$Q4_CALLS"\n[ "$2" = list-units ] && echo "q4server@second.service loaded active running Tollgate database server second"\nexit 0\n' \
    >"$stubs/systemctl"
  chmod +x "$stubs"/*
  phase() { # script arguments...: the calls it makes, one line
    : >"$tmp/calls"
    # /etc/systemd/system and /var/lib are scratch too: purge removes links
    # and state folders there.
    # shellcheck disable=SC2016 # expanded by the inner sh
    unshare --mount /bin/sh -c 'for d in /run /etc/systemd/system /var/lib; do mount -t tmpfs tmpfs $d || exit; done &&
      mkdir -p /run/systemd/system && exec "$@"' sh \
      env -i PATH="$stubs:/usr/bin:/bin" Q4_CALLS="$tmp/calls" "$tmp/control/$1" "${@:2}" ||
      echo "exit $?" >>"$tmp/calls"
    { grep -v -e ' unmask ' -e ' was-enabled ' -e ' list-units ' "$tmp/calls" || true; } | paste -sd ';' -
  }
  before_fails=$fails
  while IFS='|' read -r args want; do
    read -ra words <<<"$args"
    got=$(phase "${words[@]}")
    [ "$got" = "$want" ] || fail "$args: called '$got', not '$want'"
  done <<'CASES'
postinst configure|deb-systemd-helper enable q4server.service;systemctl --system daemon-reload;deb-systemd-invoke start q4server.service
postinst configure 0.1.0|deb-systemd-helper enable q4server.service;systemctl --system daemon-reload;deb-systemd-invoke restart q4server.service;deb-systemd-invoke restart q4server@second.service
prerm upgrade 0.1.0+1|
prerm remove|deb-systemd-invoke stop q4server.service;deb-systemd-invoke stop q4server@second.service
postrm upgrade 0.1.0+1|
postrm remove|systemctl --system daemon-reload;deb-systemd-helper mask q4server.service
postrm purge|deb-systemd-helper purge q4server.service
CASES
  [ "$fails" -eq "$before_fails" ] &&
    ok "maintainer scripts: install enables, reloads and starts; upgrade restarts the unit and running instances; remove stops them, reloads and masks; purge removes the links"
else
  echo "NOTE the maintainer scripts' systemd calls were not traced: that needs root and unshare"
fi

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

# Stripped binaries, with their debug information in the build folder beside
# the built ones (bin/NAME.debug), which each binary's debug link names with
# its checksum; the readme and the licence, with Windows line ends.
before_fails=$fails
for f in "$dir"/*.EXE "$dir"/*.DLL; do
  name=$(basename "$f")
  $triple-objdump -h "$f" | grep -q ' \.debug_' && fail "$name in the zip keeps debug sections"
  debug=$win/bin/$name.debug
  if ! $triple-objdump -h "$debug" 2>/dev/null | grep -q ' \.debug_info'; then
    fail "$name: no debug information in $debug"
    continue
  fi
  $triple-objcopy --dump-section .gnu_debuglink="$tmp/debuglink" "$f" "$tmp/discard" 2>/dev/null ||
    { fail "$name has no debug link"; continue; }
  "$python" - "$tmp/debuglink" "$debug" <<'PY' || fail "$name's debug link does not name $debug with its checksum"
import sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[: link.index(b"\0")].decode()
crc = int.from_bytes(link[-4:], "little")
data = open(sys.argv[2], "rb").read()
sys.exit(0 if name == sys.argv[2].rsplit("/", 1)[1] and crc == zlib.crc32(data) else 1)
PY
done
[ "$fails" -eq "$before_fails" ] &&
  ok "the zip's binaries are stripped ($(du -cb "$dir"/*.EXE "$dir"/*.DLL | tail -n 1 | cut -f1) bytes); their debug information is in $(realpath --relative-to="$root" "$win/bin")/*.debug, named by their debug links"
before_fails=$fails
for text in README.txt LICENSE.txt; do
  [ -f "$dir/$text" ] && ! grep -qv $'\r$' "$dir/$text" ||
    fail "$text does not end its lines with CR LF"
done
tr -d '\r' <"$dir/LICENSE.txt" | cmp -s - "$root/LICENSE" || fail "LICENSE.txt is not the licence (LICENSE)"
for want in 'Q4SERVER.EXE CONFIG.DBF' 'Q4EDIT.EXE CONFIG.DBF PORT' 'Help > About' 'Close the main window'; do
  grep -qF "$want" "$dir/README.txt" || fail "README.txt does not say '$want'"
done
[ "$fails" -eq "$before_fails" ] &&
  ok "README.txt says how to run, set the port, open the status dialog and stop; LICENSE.txt is the licence"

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
