#!/usr/bin/env bash
# Fixture cleanup: stops the update service that start-service.sh started
# for this build (its process id is in STATE_DIR/update_service.pid).
# Usage: stop-service.sh STATE_DIR
set -u
pidfile="${1:?usage: stop-service.sh STATE_DIR}/update_service.pid"
[ -f "$pidfile" ] || exit 0
pid="$(cat "$pidfile")"
# Only a live process that is our service: a stale file may name another.
if ! grep -q update_service.py "/proc/$pid/cmdline" 2>/dev/null; then
    rm -f "$pidfile"
    exit 0
fi
kill "$pid"
for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -9 "$pid" 2>/dev/null
rm -f "$pidfile"
exit 0
