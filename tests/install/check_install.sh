#!/usr/bin/env bash
# Checks an installed Linux tree and runs the programs from it, with no
# environment variables set:
#   - the tree holds exactly the files of linux.files (LIBDIR filled in);
#   - every program and library finds the tree's libraries through an RPATH
#     relative to $ORIGIN, never through an absolute path (a leftover build
#     path would make the run below pass against the build tree);
#   - the installed q4edit lists the installed sample and leaves it as it was,
#     and sets PORT and SERVERID in a scratch copy of it;
#   - the service unit runs the server as an unprivileged user, restarts it on
#     failure and stops it with SIGTERM; systemd-analyze verify finds nothing
#     to say about it (when the tool is present);
#   - its ExecStartPre accepts a readable configuration file and refuses a
#     missing one;
#   - the unit's ExecStart command line, exactly as written, with Q4_CONFIG
#     naming the scratch copy, starts the installed q4server; the installed
#     q4ping runs round trips against it; SIGTERM ends it with status 0;
#   - so does the installed q4echo on a port the system picks.
#
#   check_install.sh DIR PREFIX LIBDIR WORK
#
# DIR holds the tree that was installed for PREFIX (DIR/bin/q4server is what
# the unit calls PREFIX/bin/q4server): after `cmake --install B --prefix D`
# DIR is D; after `dpkg -x PACKAGE R` it is R/usr with PREFIX /usr. LIBDIR is
# the library folder relative to PREFIX. WORK is a scratch folder (emptied).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(realpath "$1") prefix=$2 libdir=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fails=0
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  fails=$((fails + 1))
}
run() { env -i "$@"; } # no environment variables at all

# --- the file list ---------------------------------------------------------------
sed "s|@LIBDIR@|$libdir|" "$here/linux.files" | grep -v '^#' | sort >"$work/expected"
(cd "$dir" && find . \( -type f -o -type l \) -printf '%P\n' | sort) >"$work/installed"
if diff -u "$work/expected" "$work/installed" >"$work/files.diff"; then
  ok "installed files: exactly the $(wc -l <"$work/expected") of linux.files"
else
  fail "installed files differ from linux.files (- expected, + installed):"
  cat "$work/files.diff"
fi

# --- how the binaries find their libraries ---------------------------------------
rel=$(realpath -m --relative-to="/bin" "/$libdir")
before_fails=$fails
for f in "$dir"/bin/* "$dir/$libdir"/*.so; do
  [ -f "$f" ] || continue
  case $f in */bin/*) want="\$ORIGIN/$rel" ;; *) want='$ORIGIN' ;; esac
  got=$(readelf -d "$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [ "$got" = "$want" ] || fail "$(basename "$f"): RPATH '$got', not '$want'"
  # Every library of ours that the loader picks must be the tree's own.
  while read -r name _ path _; do
    case $name in
      libq4*)
        if [ "$path" = not ]; then
          fail "$(basename "$f"): the loader does not find $name"
        elif [ "$(realpath -m "$path")" != "$dir/$libdir/$name" ]; then
          fail "$(basename "$f") loads $name from '$path'"
        fi
        ;;
    esac
  done < <(run /usr/bin/ldd "$f")
done
[ "$fails" -eq "$before_fails" ] && ok "programs and libraries find the tree's libraries through \$ORIGIN"

# --- the editor on the installed sample --------------------------------------------
sample=$dir/share/q4/CONFIG.DBF
edit=$dir/bin/q4edit
before=$(md5sum <"$sample")
if run "$edit" "$sample" </dev/null >"$work/list.out" 2>&1 &&
  grep -q '^ *SERVERID: TOLLGATE$' "$work/list.out" && grep -q '^ *PORT: *23165$' "$work/list.out"; then
  ok "installed q4edit lists the installed sample ($(grep -c : "$work/list.out") fields)"
else
  fail "installed q4edit did not list the installed sample:"
  cat "$work/list.out"
fi
[ "$(md5sum <"$sample")" = "$before" ] || fail "listing changed the installed sample"
cp "$sample" "$work/CONFIG.DBF"
chmod u+w "$work/CONFIG.DBF"
if run "$edit" "$work/CONFIG.DBF" port 0 serverid installed >"$work/edit.out" 2>&1 &&
  run "$edit" "$work/CONFIG.DBF" serverid | grep -q 'SERVERID: INSTALLED$'; then
  ok "installed q4edit sets PORT 0 and SERVERID in a copy"
else
  fail "installed q4edit did not change the copy:"
  cat "$work/edit.out"
fi

# --- the service unit ------------------------------------------------------------
unit=$dir/lib/systemd/system/q4server.service
key() { sed -n "s/^$1=//p" "$unit"; } # the value of a [Service] key
for want in DynamicUser=yes Restart=on-failure KillSignal=SIGTERM; do
  grep -qx "$want" "$unit" || fail "q4server.service lacks $want"
done
[ -z "$(key User)" ] || [ "$(key User)" != root ] || fail "q4server.service runs as root"
config=$(key Environment | sed -n 's/^Q4_CONFIG=//p')
exec_start=$(key ExecStart)
case $config in
  /*) ok "q4server.service: unprivileged, restarts on failure, SIGTERM stop, Q4_CONFIG=$config" ;;
  *) fail "q4server.service gives no absolute Q4_CONFIG path ('$config')" ;;
esac

# systemd-analyze verify looks in a root of its own, for the unit as
# installed: the system's own units (the targets the unit is ordered after)
# with the tree's unit and program in place, and the system's programs the
# unit runs before it.
if command -v systemd-analyze >/dev/null 2>&1; then
  vroot=$work/vroot
  mkdir -p "$vroot/usr/lib/systemd" "$vroot$prefix/bin"
  cp -a /lib/systemd/system "$vroot/usr/lib/systemd/"
  cp "$unit" "$vroot/usr/lib/systemd/system/"
  cp "$dir/bin/q4server" "$vroot$prefix/bin/"
  for program in $(sed -n 's/^ExecStartPre=\([^ ]*\).*/\1/p' "$unit"); do
    mkdir -p "$vroot$(dirname "$program")"
    [ -e "$vroot$program" ] || cp "$program" "$vroot$program" 2>/dev/null || true
  done
  if systemd-analyze verify --root="$vroot" q4server.service >"$work/verify.out" 2>&1 &&
    [ ! -s "$work/verify.out" ]; then
    ok "systemd-analyze verify: no findings"
  else
    fail "systemd-analyze verify:"
    cat "$work/verify.out"
  fi
else
  echo "NOTE systemd-analyze is not installed: the unit was not verified by systemd"
fi

# unit_command LINE CONFIG: sets cmd to a command line of the unit, word by word
# as systemd splits it, with ${Q4_CONFIG} replaced by CONFIG as one word and
# a q4 program the unit names at PREFIX replaced by the tree's.
unit_command() {
  local w
  cmd=()
  read -ra words <<<"$1"
  for w in "${words[@]}"; do
    case $w in
      '${Q4_CONFIG}') cmd+=("$2") ;;
      *'$'*) fail "the unit uses '$w', which this check does not expand" ;;
      "$prefix"/bin/q4*) cmd+=("$dir/bin/${w##*/}") ;;
      *) cmd+=("$w") ;;
    esac
  done
}

# ExecStartPre refuses a configuration file the server could not read, so
# that the start fails rather than leaving a host without a server.
pre=$(key ExecStartPre)
if [ -z "$pre" ]; then
  fail "q4server.service has no ExecStartPre check of the configuration file"
else
  unit_command "$pre" "$work/CONFIG.DBF"
  env -i Q4_CONFIG="$work/CONFIG.DBF" "${cmd[@]}" || fail "ExecStartPre ($pre) refuses the scratch file"
  unit_command "$pre" "$work/missing/CONFIG.DBF"
  if env -i Q4_CONFIG="$work/missing/CONFIG.DBF" "${cmd[@]}"; then
    fail "ExecStartPre ($pre) accepts a missing file"
  else
    ok "ExecStartPre ($pre) accepts the scratch file and refuses a missing one"
  fi
fi

# serve WHAT COMMAND...: starts a server (COMMAND under env -i), waits for
# its "listening on port" line, runs the installed q4ping against it, stops
# it with SIGTERM and expects status 0.
serve() {
  local what=$1
  shift
  # env itself, not a function: $! must be the server's own process.
  env -i "$@" >server.out 2>server.err &
  server=$!
  local port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' server.out | head -n 1)
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    fail "$what did not start:"
    cat server.out server.err
  else
    ok "$what listens on port $port"
    if run "$dir/bin/q4ping" -w 30 -c 4 -n 250 -b 100 127.0.0.1 "$port" >ping.out 2>&1; then
      ok "installed q4ping against it: $(grep -m1 '^round trips' ping.out)"
    else
      fail "installed q4ping against $what:"
      cat ping.out
    fi
  fi
  kill -TERM "$server" 2>/dev/null || true
  local status=0
  wait "$server" || status=$?
  server=
  if [ "$status" -eq 0 ]; then
    ok "SIGTERM ended it with status 0"
  else
    fail "$what ended with status $status after SIGTERM:"
    cat server.err
  fi
}

cd "$work"
server=
trap '[ -n "$server" ] && kill -9 "$server" 2>/dev/null; true' EXIT
unit_command "$exec_start" "$work/CONFIG.DBF"
[ "${cmd[0]:-}" = "$dir/bin/q4server" ] || fail "ExecStart runs '${cmd[0]:-}', not $prefix/bin/q4server"
serve "the unit's ExecStart ($exec_start)" Q4_CONFIG="$work/CONFIG.DBF" "${cmd[@]}"
serve "installed q4echo" "$dir/bin/q4echo" 0

[ "$fails" -eq 0 ] && echo "installed tree passed" || echo "installed tree FAILED ($fails)"
[ "$fails" -eq 0 ]
