#!/usr/bin/env bash
# Fixture setup of the test bench: makes the test CA when missing, lets the
# Wine prefix trust it, starts the update service in the background and waits
# until its control port answers.
# Usage: start-service.sh STATE_DIR TRUSTCA_EXE [WINE_RUN [KEYS_DIR]]
#   STATE_DIR   certs/, update_service.pid and update_service.log go here
#   WINE_RUN    the build's wine-run.sh; empty when trustca.exe runs natively
#   KEYS_DIR    the bench's throwaway signing keys, for /_control/sign
set -u
here="$(cd "$(dirname "$0")" && pwd)"
state="${1:?usage: start-service.sh STATE_DIR TRUSTCA_EXE [WINE_RUN]}"
trustca="${2:?usage: start-service.sh STATE_DIR TRUSTCA_EXE [WINE_RUN]}"
wine_run="${3:-}"
keys_dir="${4:-}"
pidfile="$state/update_service.pid"
log="$state/update_service.log"
control="http://127.0.0.1:5051/_control"
mkdir -p "$state"

bash "$here/make-certs.sh" "$state/certs" || exit 1

# Wine sees the build tree on drive Z:.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
if [ -n "$wine_run" ]; then
    "$wine_run" "$trustca" "$(winpath "$state/certs/ca.der")" || exit 1
else
    "$trustca" "$state/certs/ca.der" || exit 1
fi

# A service left over from an interrupted run of this build: stop it.
bash "$here/stop-service.sh" "$state"

# Detached, with no pipe of CTest's open: CTest waits for every process that
# holds its pipes, which would make this test last as long as the service.
setsid python3 "$here/update_service.py" \
    --cert "$state/certs/server.pem" --key "$state/certs/server.key" \
    --pidfile "$pidfile" --wait-ports 120 ${keys_dir:+--keys-dir "$keys_dir"} </dev/null >"$log" 2>&1 &
pid=$!

# Other benches on this machine may hold the ports for a while; the service
# waits for them (--wait-ports). It is ready when the control port answers
# with its own process id, not with that of another bench's service.
for _ in $(seq 1 1300); do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "update service ended early:" >&2
        cat "$log" >&2
        exit 1
    fi
    if [ "$(curl -s --max-time 1 "$control/ping")" = "pong $pid" ]; then
        echo "update service $pid ready"
        exit 0
    fi
    sleep 0.1
done
echo "update service did not answer on 5051:" >&2
cat "$log" >&2
kill "$pid" 2>/dev/null
exit 1
