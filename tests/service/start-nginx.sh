#!/usr/bin/env bash
# Serves a release folder with Debian's nginx and the project's site
# configuration (packaging/nginx/orvanta-updates.conf) on HTTPS port 5443, the
# test build's update base, with the bench's test CA; lets the Wine prefix
# trust that CA. nginx keeps its pid, logs and temporary files in STATE_DIR.
# Usage: start-nginx.sh STATE_DIR RELEASE_DIR CERTS_DIR TRUSTCA_EXE WINE_RUN [AFTER RATE]
#   CERTS_DIR    the test CA and server certificate (made when missing)
#   WINE_RUN     the build's wine-run.sh; empty when trustca.exe runs natively
#   AFTER RATE   every answer goes at RATE (nginx size, per second) after its
#                first AFTER bytes: a download that can be watched
set -u
here="$(cd "$(dirname "$0")" && pwd)"
site="$here/../../packaging/nginx/orvanta-updates.conf"
usage="usage: start-nginx.sh STATE_DIR RELEASE_DIR CERTS_DIR TRUSTCA_EXE WINE_RUN [AFTER RATE]"
state="${1:?$usage}"
release="${2:?$usage}"
certs="${3:?$usage}"
trustca="${4:?$usage}"
wine_run="${5:-}"
pace=""
[ -n "${6:-}" ] && pace="limit_rate_after ${6}; limit_rate ${7:?$usage};"
port=5443
nginx=/usr/sbin/nginx

bash "$here/make-certs.sh" "$certs" || exit 1
winpath() { printf 'Z:%s' "${1//\//\\}"; }
if [ -n "$wine_run" ]; then
    "$wine_run" "$trustca" "$(winpath "$certs/ca.der")" || exit 1
else
    "$trustca" "$certs/ca.der" || exit 1
fi

# An nginx left over from an interrupted run of this build: stop it.
bash "$here/stop-nginx.sh" "$state"
mkdir -p "$state/tmp"
rm -f "$state/error.log" "$state/access.log"

# The vendor's file as it is, with this bench's values for its placeholders.
sed -e "s|@ORVANTA_HTTPS_PORT@|$port|g" -e "s|@ORVANTA_SERVER_NAME@|127.0.0.1 localhost|g" \
    -e "s|@ORVANTA_TLS_CERT@|$certs/server.pem|g" -e "s|@ORVANTA_TLS_KEY@|$certs/server.key|g" \
    -e "s|@ORVANTA_RELEASE_ROOT@|$release|g" "$site" >"$state/orvanta-updates.conf"
sed -e "s|@STATE@|$state|g" -e "s|@USER@|$(id -un)|g" -e "s|@PACE@|$pace|g" \
    "$here/nginx-bench.conf" >"$state/nginx.conf"
if grep -q '@[A-Z_]*@' "$state/orvanta-updates.conf" "$state/nginx.conf"; then
    echo "a placeholder was left unfilled:" >&2
    grep -n '@[A-Z_]*@' "$state/orvanta-updates.conf" "$state/nginx.conf" >&2
    exit 1
fi
run_nginx() { "$nginx" -p "$state" -c "$state/nginx.conf" -e "$state/error.log" "$@"; }
run_nginx -t -q || exit 1

# Another bench's service may still hold the port for a while.
for _ in $(seq 1 1200); do
    [ -z "$(ss -Htln "sport = :$port")" ] && break
    sleep 0.1
done

# nginx goes into the background itself, with no pipe of CTest's open (CTest
# waits for every process that holds its pipes).
run_nginx </dev/null >"$state/start.log" 2>&1 || {
    echo "nginx did not start:" >&2
    cat "$state/start.log" "$state/error.log" >&2
    exit 1
}
for _ in $(seq 1 100); do
    pid="$(cat "$state/nginx.pid" 2>/dev/null)"
    code="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 --cacert "$certs/ca.pem" \
        "https://127.0.0.1:$port/api/v1/updates/latest")"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$code" != 000 ]; then
        echo "nginx $pid serves $release on $port"
        exit 0
    fi
    sleep 0.1
done
echo "nginx did not answer on $port:" >&2
cat "$state/error.log" >&2
bash "$here/stop-nginx.sh" "$state"
exit 1
