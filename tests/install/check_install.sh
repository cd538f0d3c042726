#!/usr/bin/env bash
# `A && B || fail "..."` states a check: the fail is meant whenever any
# part before it fails (ok only prints).
# shellcheck disable=SC2015
# Checks an installed Linux tree and runs the programs from it, with no
# environment variables set:
#   - the tree holds exactly the files of linux.files (LIBDIR filled in);
#   - every program and library finds the tree's private libraries (LIBDIR/q4)
#     through an RPATH relative to $ORIGIN, never through an absolute path (a
#     leftover build path would make the run below pass against the build
#     tree);
#   - the configuration file under etc/ is the pristine sample's copy;
#   - every program has its manual page, compressed with gzip -9n, which
#     `man -l` renders without a warning (when man is installed);
#   - the installed q4edit lists the installed sample and leaves it as it was,
#     and sets PORT and SERVERID in a scratch copy of it;
#   - the service unit runs the server as an unprivileged user, restarts it on
#     failure and stops it with SIGTERM; the template q4server@.service reads
#     NAME.DBF beside the unit's file, with its own state folder and log
#     identifier, and is hardened with the very same lines; systemd-analyze
#     verify finds nothing to say about either, and `security` rates each at
#     an exposure of 2.0 at most (when the tool is present);
#   - both units are Type=notify with a watchdog (WatchdogSec=), do not
#     restart on the exit status 78 of a configuration that can never work
#     (RestartPreventExitStatus=78), limit their restarts (StartLimitBurst=
#     in StartLimitIntervalSec=) and run no ExecStartPre;
#   - the unit's ExecStart ends with status 78 on a missing file and on one
#     that is not a data file, and, as a notify service, tells the service
#     manager READY=1 with its port, WATCHDOG=1 and STOPPING=1
#     (notify_check.py);
#   - the unit's ExecStart command line, exactly as written, with Q4_CONFIG
#     naming the scratch copy, starts the installed q4server; the installed
#     q4ping runs round trips against it; SIGTERM ends it with status 0;
#   - so does the installed q4echo on a port the system picks;
#   - the unit's ExecStart runs and serves under the unit's restrictions
#     (unit_sandbox.sh: systemd-run with the unit's properties where systemd
#     runs the machine, else the same user, folder and environment).
#
#   check_install.sh DIR PREFIX LIBDIR WORK [ETC]
#
# DIR holds the tree that was installed for PREFIX (DIR/bin/q4server is what
# the unit calls PREFIX/bin/q4server): after `cmake --install B --prefix D`
# DIR is D; after `dpkg -x PACKAGE R` it is R/usr with PREFIX /usr. LIBDIR is
# the library folder relative to PREFIX. WORK is a scratch folder (emptied).
# ETC is the tree's configuration folder: DIR/etc (the default), or R/etc for
# the package.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$(realpath "$1") prefix=$2 libdir=$3 work=$4
etc=$(realpath -m "${5:-$dir/etc}")
private=$libdir/q4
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
{
  (cd "$dir" && find . \( -type f -o -type l \) -printf '%P\n')
  [ "$etc" = "$dir/etc" ] || (cd "$etc" && find . \( -type f -o -type l \) -printf 'etc/%P\n')
} | sort >"$work/installed"
if diff -u "$work/expected" "$work/installed" >"$work/files.diff"; then
  ok "installed files: exactly the $(wc -l <"$work/expected") of linux.files"
else
  fail "installed files differ from linux.files (- expected, + installed):"
  cat "$work/files.diff"
fi

# --- how the binaries find their libraries ---------------------------------------
rel=$(realpath -m --relative-to="/bin" "/$private")
before_fails=$fails
for f in "$dir"/bin/* "$dir/$private"/*.so; do
  [ -f "$f" ] || continue
  # shellcheck disable=SC2016 # the loader's $ORIGIN, as the RUNPATH holds it
  case $f in */bin/*) want="\$ORIGIN/$rel" ;; *) want='$ORIGIN' ;; esac
  got=$(readelf -d "$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  [ "$got" = "$want" ] || fail "$(basename "$f"): RPATH '$got', not '$want'"
  # Every library of ours that the loader picks must be the tree's own.
  while read -r name _ path _; do
    case $name in
      libq4*)
        if [ "$path" = not ]; then
          fail "$(basename "$f"): the loader does not find $name"
        elif [ "$(realpath -m "$path")" != "$dir/$private/$name" ]; then
          fail "$(basename "$f") loads $name from '$path'"
        fi
        ;;
    esac
  done < <(run /usr/bin/ldd "$f")
done
[ "$fails" -eq "$before_fails" ] && ok "programs and libraries find the tree's private libraries ($private) through \$ORIGIN"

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

# --- the configuration file and the manual pages --------------------------------
if cmp -s "$sample" "$etc/q4/CONFIG.DBF"; then
  ok "etc/q4/CONFIG.DBF is the sample's copy"
else
  fail "etc/q4/CONFIG.DBF differs from share/q4/CONFIG.DBF (or is missing)"
fi
before_fails=$fails
for program in "$dir"/bin/*; do
  name=$(basename "$program")
  page=$(find "$dir/share/man" -name "$name.[18].gz" | head -n 1)
  [ -n "$page" ] || { fail "$name has no manual page"; continue; }
  # gzip -9n: the best compression (extra flags 2), no file name (flag 8) and
  # no time stamp, so that the same page always gives the same bytes.
  read -r id1 id2 _ flags t1 t2 t3 t4 xfl _ < <(od -An -tu1 -N10 "$page")
  [ "$id1 $id2" = "31 139" ] && [ $((flags & 8)) -eq 0 ] && [ "$t1$t2$t3$t4" = 0000 ] && [ "$xfl" = 2 ] ||
    fail "$(basename "$page") is not compressed with gzip -9n"
  gzip -dc "$page" | grep -q "^$name \\\\- " || fail "$(basename "$page") has no NAME line for $name"
  if command -v man >/dev/null 2>&1; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || true
    [ -z "$warnings" ] || fail "man -l $(basename "$page") warns: $warnings"
  fi
done
if [ "$fails" -eq "$before_fails" ]; then
  if command -v man >/dev/null 2>&1; then
    ok "every program has its page, compressed with gzip -9n; man -l renders each without a warning"
  else
    ok "every program has its page, compressed with gzip -9n (man is not installed: not rendered)"
  fi
fi

# --- the service units -----------------------------------------------------------
unit=$dir/lib/systemd/system/q4server.service
template=$dir/lib/systemd/system/q4server@.service
key() { sed -n "s/^$1=//p" "$unit"; } # the value of a [Service] key
for want in DynamicUser=yes Restart=on-failure KillSignal=SIGTERM Type=notify RestartPreventExitStatus=78; do
  grep -qx "$want" "$unit" || fail "q4server.service lacks $want"
done
# Readiness, liveness and the end of a restart loop.
before_fails=$fails
watchdog=$(key WatchdogSec)
case $watchdog in
  [0-9]*) [ "${watchdog%%[!0-9]*}" -ge 30 ] || fail "q4server.service: WatchdogSec=$watchdog, less than 30 s" ;;
  *) fail "q4server.service has no WatchdogSec= ('$watchdog')" ;;
esac
unit_key() { sed -n '/^\[Unit\]/,/^\[/p' "$unit" | sed -n "s/^$1=//p"; }
[ -n "$(unit_key StartLimitIntervalSec)" ] && [ -n "$(unit_key StartLimitBurst)" ] && [ -n "$(key RestartSec)" ] ||
  fail "q4server.service: no start limit (StartLimitIntervalSec, StartLimitBurst in [Unit], RestartSec)"
for u in "$unit" "$template"; do
  ! grep -q '^ExecStartPre=' "$u" || fail "$(basename "$u") still has an ExecStartPre"
  [ "$(sed -n '/^\[Unit\]/,/^\[/p' "$u" | grep '^StartLimit')" = "$(sed -n '/^\[Unit\]/,/^\[/p' "$unit" | grep '^StartLimit')" ] ||
    fail "$(basename "$u") has another start limit than q4server.service"
done
[ "$fails" -eq "$before_fails" ] &&
  ok "both units: Type=notify, WatchdogSec=$watchdog, RestartPreventExitStatus=78, restarts every $(key RestartSec) s," \
    "at most $(unit_key StartLimitBurst) starts in $(unit_key StartLimitIntervalSec) s, no ExecStartPre"
[ -z "$(key User)" ] || [ "$(key User)" != root ] || fail "q4server.service runs as root"
config=$(key Environment | sed -n 's/^Q4_CONFIG=//p')
exec_start=$(key ExecStart)
case $config in
  /*) ok "q4server.service: unprivileged, restarts on failure, SIGTERM stop, Q4_CONFIG=$config" ;;
  *) fail "q4server.service gives no absolute Q4_CONFIG path ('$config')" ;;
esac

# The template: NAME.DBF beside the unit's file, its own state folder and log
# identifier, and otherwise the unit's very lines, so that a second server is
# hardened exactly as the first.
tkey() { sed -n "s/^$1=//p" "$template"; }
before_fails=$fails
[ "$(tkey Environment)" = "Q4_CONFIG=$(dirname "$config")/%i.DBF" ] ||
  fail "q4server@.service: Environment is '$(tkey Environment)', not Q4_CONFIG=$(dirname "$config")/%i.DBF"
[ "$(key StateDirectory)" = q4server ] && [ "$(tkey StateDirectory)" = q4server-%i ] ||
  fail "state folders: '$(key StateDirectory)' and '$(tkey StateDirectory)', not q4server and q4server-%i"
[ "$(key SyslogIdentifier)" = q4server ] && [ "$(tkey SyslogIdentifier)" = q4server-%i ] ||
  fail "log identifiers: '$(key SyslogIdentifier)' and '$(tkey SyslogIdentifier)', not q4server and q4server-%i"
# [Service] and [Install] lines of both, but for those naming the instance.
service_lines() { sed -n '/^\[Service\]/,$p' "$1" | grep -v '^#' | grep -Ev '^(Environment|StateDirectory|WorkingDirectory|SyslogIdentifier)='; }
if ! diff <(service_lines "$unit") <(service_lines "$template") >"$work/units.diff"; then
  fail "q4server@.service is not hardened as q4server.service is (< the unit, > the template):"
  cat "$work/units.diff"
fi
[ "$fails" -eq "$before_fails" ] &&
  ok "q4server@.service: Q4_CONFIG=$(tkey Environment | sed 's/^Q4_CONFIG=//'), state and log as q4server-%i, the unit's other lines"

# systemd-analyze verify looks in a root of its own, for the units as
# installed: the system's own units (the targets the unit is ordered after)
# with the tree's units and program in place, and the system's programs the
# unit runs before it. The template is verified as an instance of it.
if command -v systemd-analyze >/dev/null 2>&1; then
  vroot=$work/vroot
  mkdir -p "$vroot/usr/lib/systemd" "$vroot$prefix/bin"
  cp -a /lib/systemd/system "$vroot/usr/lib/systemd/"
  cp "$unit" "$template" "$vroot/usr/lib/systemd/system/"
  cp "$dir/bin/q4server" "$vroot$prefix/bin/"
  # The units' Documentation= names the manual page, which verify looks up
  # with man (through MANPATH: man knows nothing of the root).
  mkdir -p "$vroot/usr/share"
  cp -a "$dir/share/man" "$vroot/usr/share/"
  if MANPATH=$vroot/usr/share/man systemd-analyze verify --root="$vroot" q4server.service q4server@second.service \
    >"$work/verify.out" 2>&1 &&
    [ ! -s "$work/verify.out" ]; then
    ok "systemd-analyze verify q4server.service q4server@second.service: no findings"
  else
    fail "systemd-analyze verify:"
    cat "$work/verify.out"
  fi
  # The exposure score, read from the unit files alone (--offline: no
  # running systemd needed).
  cp "$template" "$work/q4server@second.service"
  for u in "$unit" "$work/q4server@second.service"; do
    score=$(systemd-analyze security --offline=yes "$u" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    if [ -z "$score" ]; then
      fail "systemd-analyze security gave no exposure for $(basename "$u"):"
      systemd-analyze security --offline=yes "$u" 2>&1 | tail -n 5
    elif awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
      ok "systemd-analyze security $(basename "$u"): exposure $score (2.0 at most)"
    else
      fail "systemd-analyze security $(basename "$u"): exposure $score, above 2.0"
    fi
  done
else
  echo "NOTE systemd-analyze is not installed: the units were not verified by systemd"
fi

# unit_command LINE CONFIG: sets cmd to a command line of the unit, word by word
# as systemd splits it, with $Q4_CONFIG replaced by CONFIG as one word (systemd
# keeps a lone $VAR whole; ${VAR} it would split at blanks) and
# a q4 program the unit names at PREFIX replaced by the tree's.
unit_command() {
  local w
  cmd=()
  read -ra words <<<"$1"
  for w in "${words[@]}"; do
    # shellcheck disable=SC2016 # the unit's own words, unexpanded
    case $w in
      '$Q4_CONFIG') cmd+=("$2") ;;
      *'$'*) fail "the unit uses '$w', which this check does not expand" ;;
      "$prefix"/bin/q4*) cmd+=("$dir/bin/${w##*/}") ;;
      *) cmd+=("$w") ;;
    esac
  done
}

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
    cat "/proc/$server/status" >served.status 2>/dev/null || true
    if [ -n "${status_lines:-}" ]; then
      # The status dialog's lines on SIGUSR1; the memory comes from
      # /proc/meminfo, which the restrictions must leave readable.
      kill -USR1 "$server"
      for _ in $(seq 50); do grep -q '^Memory : ' server.err && break; sleep 0.1; done
      if grep -Eq '^Memory : [1-9][0-9]* KB' server.err; then
        ok "SIGUSR1: the status lines ($(grep '^Memory : ' server.err))"
      else
        fail "SIGUSR1 gave no memory figure:"
        cat server.err
      fi
    fi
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

# A configuration that can never work ends the unit's command with 78, the
# status the unit does not restart on; the cause is its last lines.
printf 'not a data file\n' >"$work/notdbf.DBF"
for bad in "$work/missing/CONFIG.DBF" "$work/notdbf.DBF"; do
  unit_command "$exec_start" "$bad"
  status=0
  env -i Q4_CONFIG="$bad" "${cmd[@]}" >bad.out 2>bad.err || status=$?
  if [ "$status" -eq 78 ] && grep -q "cannot open the configuration file $bad" bad.err; then
    ok "the unit's ExecStart on $(basename "$bad"): status 78, and the log names the file"
  else
    fail "the unit's ExecStart on $bad ended with $status, not 78:"
    cat bad.err
  fi
done

# As systemd runs a Type=notify service: READY=1, WATCHDOG=1, STOPPING=1.
unit_command "$exec_start" "$work/CONFIG.DBF"
if /usr/bin/env -i Q4_CONFIG="$work/CONFIG.DBF" /usr/bin/python3 "$here/notify_check.py" "${cmd[@]}" >notify.out 2>&1; then
  ok "the unit's ExecStart as a notify service: $(grep '^ok ' notify.out | sed 's/^ok *//')"
else
  fail "the unit's ExecStart as a notify service:"
  cat notify.out
fi

# --- the unit's ExecStart under the unit's restrictions ---------------------------
# The server must serve as the unit runs it: a user of its own with no
# capabilities, its state folder as working directory, everything else
# read-only. The tree's q4server and private libraries and a copy of the
# configuration go to a folder every user can read (the work folder may sit
# under one only root can enter).
sandbox_run() {
  local box uid
  box=$(mktemp -d /tmp/q4-unit.XXXXXX)
  chmod 755 "$box"
  mkdir -p "$box/tree/bin" "$box/tree/$private" "$box/state"
  cp "$dir/bin/q4server" "$box/tree/bin/"
  cp "$dir/$private"/*.so "$box/tree/$private/"
  install -m 644 "$work/CONFIG.DBF" "$box/CONFIG.DBF"
  unit_command "$exec_start" "$box/CONFIG.DBF"
  cmd[0]=$box/tree/bin/q4server
  if [ -d /run/systemd/system ] && command -v systemd-run >/dev/null 2>&1; then
    # systemd runs the machine: a transient service with the unit's own
    # [Service] lines as properties (but for the command, which runs the
    # tree's program, and the restart policy), the box visible read-only.
    local props=() line
    while IFS= read -r line; do
      case $line in
        Type=* | Exec* | Restart* | Watchdog* | Environment=* | '') ;;
        *) props+=(-p "${line//%S//var/lib}") ;; # a transient unit gets no specifiers
      esac
    done < <(sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -v '^[#[]')
    local name=q4-sandbox-$$
    systemd-run --quiet --unit="$name" "${props[@]}" -p BindReadOnlyPaths="$box" \
      -p StandardOutput=truncate:"$box/server.out" -p StandardError=truncate:"$box/server.err" \
      -p Environment=Q4_CONFIG="$box/CONFIG.DBF" "${cmd[@]}" || { fail "systemd-run did not start the unit's command"; return; }
    local port=
    for _ in $(seq 100); do
      port=$(sed -n 's/^listening on port \([0-9]*\).*/\1/p' "$box/server.out" 2>/dev/null | head -n 1)
      [ -n "$port" ] && break
      sleep 0.1
    done
    if [ -n "$port" ] && run "$dir/bin/q4ping" -w 30 -c 4 -n 250 127.0.0.1 "$port" >"$box/ping.out" 2>&1; then
      ok "systemd-run with the unit's properties: serves on port $port ($(grep -m1 '^round trips' "$box/ping.out"))"
    else
      fail "the unit's command under systemd-run did not serve:"
      cat "$box/server.out" "$box/server.err" "$box/ping.out" 2>/dev/null
    fi
    systemctl kill -s USR1 "$name" || true
    for _ in $(seq 50); do grep -q '^Memory : ' "$box/server.err" 2>/dev/null && break; sleep 0.1; done
    if grep -Eq '^Memory : [1-9][0-9]* KB' "$box/server.err" 2>/dev/null; then
      ok "SIGUSR1 under systemd-run: the status lines ($(grep '^Memory : ' "$box/server.err"))"
    else
      fail "SIGUSR1 under systemd-run gave no memory figure"
    fi
    # A transient unit is gone once stopped, its exit status with it: the
    # status after SIGTERM is checked by the runs above.
    if systemctl stop "$name" && ! systemctl is-active --quiet "$name"; then
      ok "systemctl stop stopped it"
    else
      fail "systemctl stop did not stop $name"
    fi
    systemctl reset-failed "$name" 2>/dev/null || true
  elif [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1 && command -v unshare >/dev/null 2>&1; then
    # No systemd to run it: the same user, folder and environment by hand.
    # A user id from systemd's DynamicUser range that no account has;
    # no capabilities (bounding set too), no new privileges, umask 0077;
    # in a mount namespace of its own, / read-only and the state folder
    # writable (ProtectSystem=strict with StateDirectory); the environment
    # systemd gives a DynamicUser service, with the unit's Environment.
    uid=61184
    while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
    chown "$uid:$uid" "$box/state"
    chmod 700 "$box/state"
    local state=$box/state
    # shellcheck disable=SC2016 # expanded by the inner sh
    status_lines=1 serve "the unit's ExecStart as the unit runs it (uid $uid, no capabilities, / read-only, in $state)" \
      /usr/bin/unshare --mount /bin/sh -c 'mount --bind "$1" "$1" && mount -o bind,remount,ro / && cd "$1" &&
        umask 0077 && shift && exec "$@"' sh "$state" \
      /usr/bin/setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
      /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/ USER=q4server \
      LOGNAME=q4server SHELL=/usr/sbin/nologin STATE_DIRECTORY=/var/lib/q4server \
      INVOCATION_ID=0123456789abcdef0123456789abcdef Q4_CONFIG="$box/CONFIG.DBF" "${cmd[@]}"
    # serve saved the server's /proc status while it ran.
    if grep -q "^Uid:[[:space:]]*${uid}[[:space:]]" served.status && grep -q '^CapEff:[[:space:]]*0*$' served.status &&
      grep -q '^NoNewPrivs:[[:space:]]*1' served.status; then
      ok "it ran as uid $uid with no capabilities and no new privileges"
    else
      fail "it did not run as restricted:"
      cat served.status
    fi
    echo "NOTE without systemd as PID 1 these were not tested: the system call filter, the address" \
      "families, MemoryDenyWriteExecute, the private /tmp, /dev and user namespace, ProtectKernel*," \
      "ProtectProc, ProtectHome, RestrictNamespaces and LockPersonality"
  else
    echo "NOTE the unit's restrictions were not tried: neither systemd as PID 1 nor root with setpriv and unshare"
  fi
  rm -rf "$box"
}
sandbox_run

[ "$fails" -eq 0 ] && echo "installed tree passed" || echo "installed tree FAILED ($fails)"
[ "$fails" -eq 0 ]
