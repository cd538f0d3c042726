#!/usr/bin/env bash
# The soak: 1,000,000 round trips against q4echo from 200 clients in turn, at
# most 63 at once, every seventh client resetting in the middle of a message.
# Every echo is checked; afterwards the server's descriptors must be back
# where they started and the server must stop with no engine block live.
#
#   bench/soak/run.sh [BUILD_DIR]     (default build/release)
#
# Q4_SOAK_ROUND_TRIPS, Q4_SOAK_CLIENTS and Q4_SOAK_AT_ONCE change the
# figures. The test command runs a short form (the CTest case
# transport_soak_short).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
soak=$build/bin/transport_soak
[ -x "$soak" ] || { echo "run.sh: $soak missing (build $build first)"; exit 2; }
exec "$soak" --round-trips "${Q4_SOAK_ROUND_TRIPS:-1000000}" --clients "${Q4_SOAK_CLIENTS:-200}" \
  --at-once "${Q4_SOAK_AT_ONCE:-63}"
