#!/usr/bin/env bash
# The main job: the whole desktop flow under Wine, as a user meets it.
# Installs what is missing, builds, has the release command write release
# 1.3.1 and serves its folder as static files with nginx over HTTPS (the
# project's site configuration, packaging/nginx/orvanta-updates.conf),
# installs release 1.3.0 with its real installer into the Wine prefix and
# starts the installed launcher: the pre-flight check hands over to the
# updater, which downloads, verifies and installs 1.3.1 and starts the new
# launcher, which opens the app window.
# Prints a timeline of each step and where the screenshots are.
#
# With DISPLAY set it runs on that display so that a person can watch (the
# app stays open for ORVANTA_FLOW_HOLD_MS, default 5000); ORVANTA_XVFB=1
# keeps it on Xvfb. Exit code 0 when the update was applied and the app opened.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"
export ORVANTA_BUILD_DIR="$build"
artifacts="$build/testdata/artifacts/desktop-flow"

if [ -n "${DISPLAY:-}" ] && [ "${ORVANTA_XVFB:-0}" != 1 ]; then
    export ORVANTA_DISPLAY="$DISPLAY"
    export ORVANTA_FLOW_HOLD_MS="${ORVANTA_FLOW_HOLD_MS:-5000}"
    # Programs of a server started on Xvfb would stay there.
    WINEPREFIX="$build/wine/prefix" TMPDIR="$build/wine/tmp" wineserver -k >/dev/null 2>&1 || true
fi

SECONDS=0
rm -f "$artifacts/timeline.txt"
bash "$root/scripts/test.sh" -R '^(release_nginx_start|release_nginx_stop|system_release_131|desktop_flow)$'
rc=$?

echo
echo "Orvanta Pro desktop flow ($SECONDS s in all, with dependencies, build, nginx and release 1.3.1)"
echo "on display ${ORVANTA_DISPLAY:-Xvfb}:"
echo
if [ -f "$artifacts/timeline.txt" ]; then
    tr -d '\r' <"$artifacts/timeline.txt"
else
    echo "  (no timeline: the flow did not run; see the test output above)"
fi
echo
echo "Screenshots:"
for shot in progress-window app-window; do
    [ -f "$artifacts/$shot.png" ] && echo "  $artifacts/$shot.png"
done
[ $rc -eq 0 ] && echo "Result: update applied, app open." || echo "Result: FAILED (exit code $rc)"
exit $rc
