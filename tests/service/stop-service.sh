#!/usr/bin/env bash
# Fixture cleanup: stops the update service that start-service.sh started
# for this build (its process id is in STATE_DIR/update_service.pid).
# Usage: stop-service.sh STATE_DIR
set -u
pidfile="${1:?usage: stop-service.sh STATE_DIR}/update_service.pid"
[ -f "$pidfile" ] || exit 0
pid="$(cat "$pidfile")"
# Only a live process that is our service: a stale file may name another.
# An ended one that is not yet reaped (a zombie) has an empty command line.
ours() { grep -q update_service.py "/proc/$pid/cmdline" 2>/dev/null; }
if ours; then
    kill "$pid"
    for _ in $(seq 1 50); do
        ours || break
        sleep 0.1
    done
    ours && kill -9 "$pid"
fi
rm -f "$pidfile"
exit 0
