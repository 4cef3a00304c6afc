#!/usr/bin/env bash
# The test command: installs what is missing, cross-builds the programs and
# the test bench, and runs the whole suite under Wine inside Xvfb.
# Idempotent; run as root (or with sudo) on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"

bash "$root/scripts/build.sh"

# Leave no Wine server or Xvfb behind, whatever the outcome.
stop_bench() {
    WINEPREFIX="$build/wine/prefix" TMPDIR="$build/wine/tmp" wineserver -k >/dev/null 2>&1 || true
    [ -f "$build/wine/xvfb.pid" ] && kill "$(cat "$build/wine/xvfb.pid")" 2>/dev/null || true
}
trap stop_bench EXIT

cd "$build"
ctest --output-on-failure -j "${ORVANTA_TEST_JOBS:-2}" "$@"
