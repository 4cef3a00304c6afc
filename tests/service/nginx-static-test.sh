#!/usr/bin/env bash
# A release folder as the release command wrote it, served as static files by
# nginx with the project's site configuration: each service path answers with
# its file and the cache header it needs, and a download cut at 60 % resumes
# with a Range request.
# Usage: nginx-static-test.sh STATE_DIR RELEASE_DIR CERTS_DIR TRUSTCA_EXE WINE_RUN
set -u
here="$(cd "$(dirname "$0")" && pwd)"
state="${1:?}"
release="${2:?}"
certs="${3:?}"
installer="$(cd "$release/downloads" 2>/dev/null && ls OrvantaPro-Setup-v*.exe 2>/dev/null | head -1)"
if [ -z "$installer" ] || [ ! -s "$release/latest.json" ]; then
    echo "no release in $release (the release command writes it)" >&2
    exit 1
fi
base=https://127.0.0.1:5443
work="$state/work"

bash "$here/start-nginx.sh" "$@" || exit 1
trap 'bash "$here/stop-nginx.sh" "$state"' EXIT
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
get() { # url headers_out body_out [curl options]
    local url="$1" headers="$2" body="$3"
    shift 3
    curl -s --cacert "$certs/ca.pem" -D "$headers" -o "$body" "$@" "$url"
}
header() { # file name: the header's value, without the line end
    grep -i "^$2:" "$1" | head -1 | cut -d: -f2- | sed -e 's/^ *//' -e 's/\r$//'
}
status() { head -1 "$1" | cut -d' ' -f2; }

# The release and timestamp documents: never kept by a cache without asking
# again (no-cache, or at most 60 s). Installers: kept for a year, as
# immutable, and served in ranges.
documents="no-cache or max-age <= 60"
immutable="public, max-age=31536000, immutable"
cases=(
    "/api/v1/updates/latest|latest.json|$documents"
    "/api/v1/updates/latest.sig|latest.json.sig|$documents"
    "/api/v1/updates/timestamp|timestamp.json|$documents"
    "/api/v1/updates/timestamp.sig|timestamp.json.sig|$documents"
    "/downloads/$installer|downloads/$installer|$immutable"
)
for c in "${cases[@]}"; do
    IFS='|' read -r path file rule <<<"$c"
    h="$work/headers" b="$work/body" before=$failures
    get "$base$path" "$h" "$b"
    [ "$(status "$h")" = 200 ] || { fail "$path: status $(status "$h")"; continue; }
    cmp -s "$b" "$release/$file" || fail "$path: the body is not $file"
    cc="$(header "$h" Cache-Control)"
    if [ "$rule" = "$documents" ]; then
        age="$(sed -n 's/.*max-age=\([0-9]*\).*/\1/p' <<<"$cc")"
        if ! grep -qw no-cache <<<"$cc" && { [ -z "$age" ] || [ "$age" -gt 60 ]; }; then
            fail "$path: Cache-Control \"$cc\", wanted $documents"
        fi
        grep -qw immutable <<<"$cc" && fail "$path: a document marked immutable"
    else
        [ "$cc" = "$rule" ] || fail "$path: Cache-Control \"$cc\", wanted \"$rule\""
        [ "$(header "$h" Accept-Ranges)" = bytes ] || fail "$path: no Accept-Ranges: bytes"
    fi
    [ $failures -eq $before ] && echo "ok   $path: 200, $file, Cache-Control: $cc"
done

# Answers that are not a release file: nothing else of the folder is served,
# and an installer not yet uploaded is not kept for a year by a cache.
for path in /latest.json /downloads/ "/downloads/OrvantaPro-Setup-v0.0.0.exe" /api/v1/updates/other; do
    h="$work/headers" before=$failures
    get "$base$path" "$h" /dev/null
    [ "$(status "$h")" = 404 ] || fail "$path: status $(status "$h"), wanted 404"
    header "$h" Cache-Control | grep -qw immutable && fail "$path: a 404 marked immutable"
    [ $failures -eq $before ] && echo "ok   $path: 404"
done

# A download cut at 60 %, then resumed: the rest comes as 206 from exactly
# where the cut file ends, and the two parts make the installer.
url="$base/downloads/$installer"
size=$(stat -c %s "$release/downloads/$installer")
cut=$((size * 6 / 10))
part="$work/$installer.part"
before=$failures
curl -s --cacert "$certs/ca.pem" "$url" | head -c "$cut" >"$part"
[ "$(stat -c %s "$part")" = "$cut" ] || fail "the cut download holds $(stat -c %s "$part") bytes, not $cut"
get "$url" "$work/resume-headers" "$part" -C -
[ "$(status "$work/resume-headers")" = 206 ] || fail "resume: status $(status "$work/resume-headers"), wanted 206"
want="bytes $cut-$((size - 1))/$size"
got="$(header "$work/resume-headers" Content-Range)"
[ "$got" = "$want" ] || fail "resume: Content-Range \"$got\", wanted \"$want\""
cmp -s "$part" "$release/downloads/$installer" || fail "resume: the resumed file is not the installer"
grep -q "\"GET /downloads/$installer HTTP/1.1\" 206 " "$state/access.log" ||
    fail "nginx logged no 206 for the resumed download"
[ $failures -eq $before ] && echo "ok   cut at $cut of $size bytes, resumed with \"$got\", file equal"

[ $failures -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all checks passed"
