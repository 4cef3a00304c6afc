#!/usr/bin/env bash
# Stops the nginx that start-nginx.sh started with STATE_DIR (its master's
# process id is in STATE_DIR/nginx.pid) and waits until its port is free.
# Usage: stop-nginx.sh STATE_DIR
set -u
pidfile="${1:?usage: stop-nginx.sh STATE_DIR}/nginx.pid"
[ -f "$pidfile" ] || exit 0
pid="$(cat "$pidfile")"
# Only a live nginx master: a stale file may name another process.
ours() { [ -n "$pid" ] && grep -q '^nginx: master' "/proc/$pid/cmdline" 2>/dev/null; }
if ours; then
    kill -TERM "$pid"
    for _ in $(seq 1 50); do
        ours || break
        sleep 0.1
    done
    ours && kill -9 "$pid"
fi
rm -f "$pidfile"
exit 0
