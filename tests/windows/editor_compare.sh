#!/usr/bin/env bash
# Q4EDIT.EXE under Wine against the native editor: for each case both run on
# their own copy of the same data file; their output (line ends aside), exit
# status and the file they leave must be the same bytes.
#
#   editor_compare.sh NATIVE_Q4EDIT Q4EDIT.EXE MKCONFIG_DIR FIELDS_DIR WORKDIR
#
# Needs WINEPREFIX in the environment.
set -euo pipefail
native=$1 windows=$2 mkconfig=$3 fields=$4 work=$5
wine=${Q4_WINE:-/usr/lib/wine/wine64}
: "${WINEPREFIX:?needs a Wine prefix}"

rm -rf "$work"
mkdir -p "$work"
cd "$work"
date=20260105
/usr/bin/python3 "$mkconfig/mkconfig.py" "$mkconfig/server.fields" sample.dbf --date $date
/usr/bin/python3 "$mkconfig/mkconfig.py" "$fields/fields23.fields" paged.dbf --date $date
/usr/bin/python3 "$mkconfig/mkconfig.py" "$fields/notconfig.fields" notconfig.dbf --date $date
/usr/bin/python3 "$mkconfig/mkconfig.py" "$fields/types.fields" types.dbf --date $date
/usr/bin/python3 "$mkconfig/mkconfig.py" "$mkconfig/server.fields" empty.dbf --date $date --records 0

fails=0
n=0
# run CASE SOURCE ARGS...: SOURCE is copied to CONFIG.DBF in each side's folder.
run() {
  local name=$1 source=$2
  shift 2
  n=$((n + 1))
  for side in native windows; do
    rm -rf "$side"
    mkdir "$side"
    [ -n "$source" ] && cp "$source" "$side/CONFIG.DBF"
  done
  local rn=0 rw=0
  (cd native && printf ' ' | timeout 60 "$native" "$@" >../raw.native 2>&1) || rn=$?
  (cd windows && printf ' ' | timeout 60 "$wine" "$windows" "$@" >../raw.windows 2>&1) || rw=$?
  # Line ends aside: Windows' text-mode output ends lines with CR LF, and both
  # editors write CR LF themselves in the library's error display.
  tr -d '\r' <raw.native >out.native
  tr -d '\r' <raw.windows >out.windows
  local bad=
  cmp -s out.native out.windows || bad="output differs"
  [ "$rn" = "$rw" ] || bad="${bad:+$bad; }exit status $rn (native) against $rw (Wine)"
  if [ -n "$source" ] && ! cmp -s native/CONFIG.DBF windows/CONFIG.DBF; then
    bad="${bad:+$bad; }the files differ"
  fi
  if [ -n "$bad" ]; then
    fails=$((fails + 1))
    echo "FAIL $name: $bad"
    diff -u out.native out.windows | head -n 40 || true
    if [ -n "$source" ]; then
      cmp -l native/CONFIG.DBF windows/CONFIG.DBF | head -n 10 || true
    fi
  else
    echo "ok   $name (exit status $rn, $(wc -c <out.native) bytes of output)"
  fi
}

run "usage" ""
run "missing file" "" config
run "list" sample.dbf config
run "list, extension given" sample.dbf CONFIG.DBF
run "show one field" sample.dbf config servername
run "show unknown field" sample.dbf config nosuch
run "update" sample.dbf config port 8090 logging n servername myserver maxclients 12
if cmp -s windows/CONFIG.DBF sample.dbf; then
  fails=$((fails + 1))
  echo "FAIL update: the file was not changed"
fi
run "update with bad values" sample.dbf config port -1 logging yes maxclients 99999 nosuch 1 \
  serverid toolongtoolongtoolongtoolongtoolong
run "update with a value left over" sample.dbf config tempdir d:\\tmp port
run "list two pages (key read)" paged.dbf config
run "not a configuration file" notconfig.dbf config
run "field types" types.dbf config
run "update of every type" types.dbf config num3 42 price 12 rate 7 flag y text abcdef when 20261222 \
  notes memo picture x stamp 1 lower abc wide 123456789012
run "file without records" empty.dbf config
run "dates refused and stored" sample.dbf config startdate hello startdate 20241301 \
  startdate 20230229 startdate 00000000 startdate 2024011 startdate 20240229
run "blank date" sample.dbf config startdate ""
run "name with a folder part, extension in lower case" sample.dbf ./config.dbf port 7
run "name with a backslash folder part" sample.dbf '.\Config' port 8

# The read-only attribute: a file without write permission is read-only to
# Windows (the POSIX build, run as root, could still write it, so the
# expected output is the golden one). Showing works; an update is refused
# before the file is opened, and the file stays as it was.
n=$((n + 1))
rm -rf readonly && mkdir readonly
cp sample.dbf readonly/SERVER.DBF && chmod 444 readonly/SERVER.DBF
rr=0
(cd readonly && timeout 60 "$wine" "$windows" server port 1 >../raw.readonly 2>&1) || rr=$?
tr -d '\r' <raw.readonly >out.readonly
rs=0
(cd readonly && timeout 60 "$wine" "$windows" server port >../raw.show 2>&1) || rs=$?
if cmp -s out.readonly "$fields/../golden/read_only.out" && [ "$rr" = 1 ] && [ "$rs" = 0 ] &&
  cmp -s readonly/SERVER.DBF sample.dbf && [ "$(tr -d '\r' <raw.show)" = "Contents of PORT: 23165" ]; then
  echo "ok   read-only file (update refused, exit status 1; showing works)"
else
  fails=$((fails + 1))
  echo "FAIL read-only file: exit status $rr (update), $rs (show)"
  diff -u "$fields/../golden/read_only.out" out.readonly || true
  tr -d '\r' <raw.show
fi
chmod 644 readonly/SERVER.DBF

echo "$((n - fails)) of $n cases the same"
[ "$fails" -eq 0 ]
