#!/usr/bin/env bash
# `A && B || fail "..."` states a check: the fail is meant whenever any
# part before it fails (ok only prints).
# shellcheck disable=SC2015
# The package on a fresh Debian system, run by systemd: the checks the
# package stage cannot make on a machine that systemd does not run. Not part
# of tools/test.sh: it downloads a Debian system (about 250 MB with the demo's
# packages and systemd) from the mirror this machine's apt uses.
#
#   tools/fresh-debian.sh [DEB]     (as root; DEB: the .deb of build/package)
#
# 1. debootstrap makes a minimal Debian (the suite this machine runs) in
#    build/fresh-debian/root; the README's first set-up command runs there
#    exactly as written, on the committed tree (HEAD), timed, and the
#    packages it installed are counted.
# 2. systemd is added and the system booted with systemd-nspawn (sharing this
#    machine's network, so its servers are on 127.0.0.1 here too). Inside it:
#    installing the package enables and starts q4server.service; the running
#    unit serves and answers SIGUSR1; `systemd-analyze security` rates both
#    units; an instance q4server@second serves on a file of its own; an
#    upgrade to a newer version keeps the edited conffile and restarts both
#    servers; remove stops them; purge leaves no conffile, enable link or
#    state; and tests/install/check_install.sh runs on the unpacked package,
#    the unit's command under systemd-run with the unit's properties.
#    Before the upgrade, what an administrator meets first: an instance on a
#    port that is taken fails its start at once with the cause in `systemctl
#    status` and ends its retries at the start limit; one whose file is
#    missing fails once (status 78, no restart); a server stopped with
#    SIGSTOP is killed by the watchdog (5 s in a drop-in) and restarted.
#
# Needs debootstrap and systemd-container. Q4_KEEP=1 keeps the root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "${1:-$(echo "$root"/build/package/packages/q4_*.deb)}")
[ -f "$deb" ] || { echo "no package: build it with tools/package-test.sh or give its path"; exit 1; }
for t in debootstrap systemd-nspawn nsenter; do
  command -v "$t" >/dev/null || { echo "$t is missing (apt-get install debootstrap systemd-container)"; exit 1; }
done
work=$root/build/fresh-debian
sys=$work/root
# shellcheck source=/dev/null # the machine's own file
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
# The mirror this machine's apt uses, so that no address is written here.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list)
nspawn=
cleanup() {
  set +e
  if [ -n "$nspawn" ]; then
    # TERM shuts the container down; one that is not yet listening for it is killed.
    kill -TERM "$nspawn" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  mountpoint -q "$sys/proc" && umount "$sys/proc"
  [ "${Q4_KEEP:-}" = 1 ] || rm -rf "$sys"
}
trap cleanup EXIT
fails=0
ok() { echo "ok   $*"; }
fail() {
  echo "FAIL $*"
  fails=$((fails + 1))
}

# --- 1. the first set-up command on a fresh system -------------------------------
rm -rf "$sys"
mkdir -p "$work"
echo "-- debootstrap --variant=minbase $suite"
debootstrap --variant=minbase "$suite" "$sys" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 20 "$work/debootstrap.log"; exit 1; }
cp /etc/resolv.conf "$sys/etc/resolv.conf"
mkdir -p "$sys/root/q4"
git -C "$root" archive HEAD | tar -x -C "$sys/root/q4"
cp "$deb" "$sys/root/q4.deb"
mount -t proc proc "$sys/proc"
# shellcheck disable=SC2016 # dpkg-query's format
chroot "$sys" dpkg-query -W -f '${Package}\n' | sort >"$work/packages.before"
command1=$(awk '
  /^## Set-up/ { section = 1; next }
  section && /^## / { exit }
  section && /^```/ { block = !block; next }
  section && block && NF && $1 !~ /^#/ { print; exit }
' "$root/README.md")
echo "-- $command1"
start=$(date +%s.%N)
if chroot "$sys" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive \
  /bin/bash -euo pipefail -c "cd /root/q4 && $command1" >"$work/command1.log" 2>&1; then
  seconds=$(echo "$(date +%s.%N) $start" | awk '{ printf "%.1f", $1 - $2 }')
  # shellcheck disable=SC2016 # dpkg-query's format
  chroot "$sys" dpkg-query -W -f '${Package}\n' | sort >"$work/packages.after"
  comm -13 "$work/packages.before" "$work/packages.after" >"$work/packages.new"
  ok "command 1 passed in $seconds s, installing $(wc -l <"$work/packages.new") packages" \
    "($(grep -m1 '^Need to get' "$work/command1.log" || true)); the list is in $work/packages.new"
else
  fail "command 1 failed:"
  tail -n 30 "$work/command1.log"
fi
umount "$sys/proc"

# --- 2. the package under systemd ------------------------------------------------
echo "-- systemd in the fresh system, booted with systemd-nspawn"
chroot "$sys" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
  apt-get install -y systemd systemd-sysv dbus man-db >"$work/systemd.log" 2>&1 ||
  { tail -n 20 "$work/systemd.log"; exit 1; }
systemd-nspawn -D "$sys" --register=no --keep-unit --boot --machine=q4-fresh </dev/null >"$work/boot.log" 2>&1 &
nspawn=$!
inside() { nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
init=
state=
for _ in $(seq 150); do
  init=$(ps -o pid=,comm= --ppid "$nspawn" | awk '$2 == "systemd" { print $1; exit }' || true)
  [ -n "$init" ] && state=$(timeout 60 nsenter -t "$init" -a /usr/bin/systemctl is-system-running --wait 2>/dev/null) && break
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
case $state in
  running | degraded) ok "the fresh system booted under systemd ($state)" ;;
  *) fail "the system did not boot ('$state'):"; tail -n 20 "$work/boot.log"; exit 1 ;;
esac
ping=$root/build/package/bin/q4ping
[ -x "$ping" ] || ping=$sys/usr/bin/q4ping # the package's own, after the install

inside apt-get install -y /root/q4.deb >"$work/install.log" 2>&1 || { fail "apt-get install:"; cat "$work/install.log"; }
[ "$(inside systemctl is-enabled q4server)" = enabled ] && inside systemctl is-active --quiet q4server &&
  ok "installing enabled and started q4server.service" || fail "q4server.service is not enabled and running"
port=$(inside q4edit /etc/q4/CONFIG.DBF port | sed 's/.*: *//')
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
"$ping" -w 10 -c 4 -n 100 127.0.0.1 "$port" >"$work/ping.out" 2>&1 &&
  ok "q4server.service serves on port $port: $(grep -m1 '^round trips' "$work/ping.out")" ||
  { fail "q4server.service does not serve on $port:"; cat "$work/ping.out"; }
inside systemctl kill -s USR1 q4server
sleep 0.5
inside journalctl -u q4server -o cat --no-pager | grep -Eq '^Memory : [1-9][0-9]* KB' &&
  ok "SIGUSR1: the status lines in the journal" || fail "no status lines in the journal after SIGUSR1"
inside cp /usr/share/q4/CONFIG.DBF /etc/q4/second.DBF
second=$((port + 1))
inside q4edit /etc/q4/second.DBF port "$second" serverid second >/dev/null
inside systemctl enable --now q4server@second >/dev/null 2>&1 || true
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$second") 2>/dev/null && break; sleep 0.1; done
"$ping" -w 10 -c 2 -n 100 127.0.0.1 "$second" >"$work/ping2.out" 2>&1 &&
  inside journalctl -t q4server-second -o cat --no-pager | grep -q "listening on port $second" &&
  inside test -L /var/lib/q4server-second &&
  ok "q4server@second serves on port $second, logs as q4server-second, keeps its state in /var/lib/q4server-second" ||
  fail "q4server@second does not serve on $second with its own log identifier and state"
for unit in q4server q4server@second; do
  score=$(inside systemd-analyze security "$unit" --no-pager | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }' && ok "systemd-analyze security $unit (running): $score" ||
    fail "systemd-analyze security $unit: '$score'"
done

# What an administrator meets first. unit_state UNIT: "ActiveState Result
# NRestarts ExecMainStatus" of UNIT.
unit_state() { inside systemctl show -p ActiveState,Result,NRestarts,ExecMainStatus "$1" | sort | sed 's/^[^=]*=//' | xargs; }
# A second instance on the first one's port: the start fails at once with the
# cause in systemctl status; the retries end at the start limit.
inside cp /usr/share/q4/CONFIG.DBF /etc/q4/same.DBF
inside q4edit /etc/q4/same.DBF port "$port" serverid same >/dev/null
begin=$(date +%s.%N)
if inside timeout 60 systemctl start q4server@same >/dev/null 2>&1; then
  fail "systemctl start q4server@same (port $port taken) returned 0"
else
  took=$(echo "$(date +%s.%N) $begin" | awk '{ printf "%.1f", $1 - $2 }')
  # While the unit waits for its restart, systemctl status shows few or none
  # of that start's log lines, but its Status: line, which the server set to
  # the cause. Sampled through two restart cycles; a sample that finds the
  # next attempt running (a few milliseconds of each cycle) does not count.
  samples=0 shown=0
  for _ in $(seq 40); do
    inside systemctl status --no-pager -n 20 q4server@same >"$work/same.status" 2>&1 || true
    sleep 0.25
    grep -q 'Active: activating (auto-restart)' "$work/same.status" || continue
    samples=$((samples + 1))
    grep -q "Status: \"the server did not start: port $port is already in use" "$work/same.status" &&
      shown=$((shown + 1))
  done
  [ "$samples" -gt 10 ] && [ "$shown" -eq "$samples" ] &&
    ok "port taken: systemctl start q4server@same failed after $took s; systemctl status said" \
      "'Status: \"the server did not start: port $port is already in use ...' in $shown of $samples samples" ||
    { fail "port taken: systemctl status gave the cause in $shown of $samples samples; the last:"; cat "$work/same.status"; }
fi
begin=$(date +%s)
for _ in $(seq 120); do
  [ "$(inside systemctl show -p ActiveState --value q4server@same)" = failed ] && break
  sleep 1
done
sleep 7 # a restart would come after RestartSec
read -r active status restarts result < <(unit_state q4server@same)
if [ "$active" = failed ] && inside journalctl -u q4server@same --no-pager -o cat | grep -q 'Start request repeated too quickly'; then
  ok "port taken: the retries ended at the start limit after $(($(date +%s) - begin - 7)) s" \
    "($restarts restarts, 'Start request repeated too quickly', last exit status $status)"
else
  fail "port taken: q4server@same is '$active', result '$result' ($restarts restarts)"
  inside journalctl -u q4server@same --no-pager -n 10
fi
inside systemctl stop q4server@same 2>/dev/null; inside systemctl reset-failed q4server@same 2>/dev/null
inside rm -f /etc/q4/same.DBF
# A missing file: the start fails once, with exit status 78 and the cause, no restart.
if inside timeout 60 systemctl start q4server@missing >/dev/null 2>&1; then
  fail "systemctl start q4server@missing (no /etc/q4/missing.DBF) returned 0"
else
  sleep 8 # more than RestartSec: a restart would have come
  read -r active status restarts result < <(unit_state q4server@missing)
  inside systemctl status --no-pager -n 20 q4server@missing >"$work/missing.status" 2>&1 || true
  [ "$active $status $restarts" = "failed 78 0" ] &&
    grep -q "Status: \"the server did not start: cannot open the configuration file /etc/q4/missing.DBF" "$work/missing.status" &&
    grep -q "q4dll: .*cannot open the configuration file /etc/q4/missing.DBF" "$work/missing.status" &&
    ok "missing file: the start failed once (exit status 78, no restart in 8 s); systemctl status names the file" \
      "in its Status: line and its log lines" ||
    { fail "missing file: '$active', exit status $status, $restarts restarts:"; cat "$work/missing.status"; }
fi
inside systemctl reset-failed q4server@missing 2>/dev/null
# A stopped server: the watchdog (5 s in a drop-in) kills and restarts it.
inside mkdir -p /etc/systemd/system/q4server@second.service.d
inside /bin/sh -c 'printf "[Service]\nWatchdogSec=5\n" >/etc/systemd/system/q4server@second.service.d/watchdog.conf'
inside systemctl daemon-reload
inside systemctl restart q4server@second
before=$(inside systemctl show -p MainPID --value q4server@second)
inside systemctl show -p StatusText --value q4server@second >"$work/second.statustext"
inside systemctl kill --kill-who=main -s STOP q4server@second
stopped_at=$(date +%s)
now=$before
for _ in $(seq 60); do
  sleep 1
  now=$(inside systemctl show -p MainPID --value q4server@second)
  [ "$now" != "$before" ] && [ "$now" != 0 ] && inside systemctl is-active --quiet q4server@second && break
done
if [ "$now" != "$before" ] && [ "$now" != 0 ] &&
  inside journalctl -u q4server@second --no-pager -o cat | grep -qi 'watchdog timeout'; then
  ok "SIGSTOP: the watchdog killed q4server@second and it was restarted within $(($(date +%s) - stopped_at)) s" \
    "(main process $before, then $now; its status was '$(cat "$work/second.statustext")')"
else
  fail "SIGSTOP: q4server@second main process $before, then $now, after $(($(date +%s) - stopped_at)) s"
  inside journalctl -u q4server@second --no-pager -n 20
fi
inside rm -rf /etc/systemd/system/q4server@second.service.d
inside systemctl daemon-reload
inside systemctl restart q4server@second

inside q4edit /etc/q4/CONFIG.DBF serverid edited >/dev/null
pids=$(inside systemctl show -p MainPID --value q4server q4server@second | xargs)
tmp=$(mktemp -d)
dpkg-deb -R "$deb" "$tmp/x"
sed -i 's/^Version: .*/&+1/' "$tmp/x/DEBIAN/control"
dpkg-deb -b "$tmp/x" "$sys/root/q4-newer.deb" >/dev/null
rm -rf "$tmp"
inside apt-get install -y /root/q4-newer.deb >"$work/upgrade.log" 2>&1 || { fail "the upgrade:"; cat "$work/upgrade.log"; }
sleep 1
after=$(inside systemctl show -p MainPID --value q4server q4server@second | xargs)
inside q4edit /etc/q4/CONFIG.DBF serverid | grep -q 'EDITED$' && [ "$pids" != "$after" ] &&
  [[ " $after " != *" 0 "* ]] &&
  ok "the upgrade kept the edited conffile and restarted both servers (main processes $pids, then $after)" ||
  fail "the upgrade: main processes $pids, then $after; SERVERID $(inside q4edit /etc/q4/CONFIG.DBF serverid)"
inside apt-get remove -y q4 >"$work/remove.log" 2>&1
! inside systemctl is-active --quiet q4server && ! inside systemctl is-active --quiet q4server@second &&
  inside test -f /etc/q4/CONFIG.DBF && ok "remove stopped both and kept /etc/q4/CONFIG.DBF" ||
  fail "after remove: servers still running, or the conffile gone"
inside apt-get purge -y q4 >"$work/purge.log" 2>&1
left=$(inside find /etc /var/lib -path /var/lib/dpkg -prune -o -name 'q4server*' -print -o -name CONFIG.DBF -print)
[ -z "$left" ] && inside test -f /etc/q4/second.DBF &&
  ok "purge left no conffile, enable link or state (the administrator's second.DBF stays)" ||
  fail "purge left: $left"

inside /bin/sh -c 'mkdir -p /root/x && dpkg -x /root/q4.deb /root/x' &&
  inside /root/q4/tests/install/check_install.sh /root/x/usr /usr "$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' \
    "$root/build/package/CMakeCache.txt")" /root/check /root/x/etc >"$work/check_install.log" 2>&1 &&
  ok "check_install.sh under systemd: $(grep -c '^ok' "$work/check_install.log") checks, among them" \
    "$(grep -m1 'systemd-run' "$work/check_install.log" | sed 's/^ok *//')" ||
  { fail "check_install.sh under systemd:"; grep -v '^ok' "$work/check_install.log"; }

[ "$fails" -eq 0 ] && echo "fresh Debian passed" || echo "fresh Debian FAILED ($fails)"
[ "$fails" -eq 0 ]
