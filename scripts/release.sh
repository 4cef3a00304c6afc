#!/usr/bin/env bash
# Builds a release: the product installer and the update manifest that
# announces it.
#
#   scripts/release.sh VERSION CODE DOWNLOAD_BASE_URL OUT_DIR [ENGINE_EXE]
#
# Writes
#   OUT_DIR/downloads/OrvantaPro-Setup-v<VERSION>.exe   the installer
#   OUT_DIR/latest.json   the manifest the update service returns for
#                         /api/v1/updates/latest; its downloadUrl is
#                         DOWNLOAD_BASE_URL/downloads/OrvantaPro-Setup-v<VERSION>.exe
#
# ENGINE_EXE is the backend engine to pack as core-engine.exe; without it
# $ORVANTA_ENGINE_EXE, else OUT_DIR/input/core-engine.exe.
# Environment:
#   ORVANTA_UPDATE_BASE_URL    update service address built into the programs
#                              (else the build's default)
#   ORVANTA_RELEASE_BUILD_DIR  cross-build folder (else OUT_DIR/build)
set -euo pipefail

die() {
    echo "release: $*" >&2
    exit 1
}
if [ $# -lt 4 ] || [ $# -gt 5 ]; then
    echo "usage: $0 VERSION CODE DOWNLOAD_BASE_URL OUT_DIR [ENGINE_EXE]" >&2
    exit 2
fi
version=$1
code=$2
base=${3%/}
out=$4
engine=${5:-${ORVANTA_ENGINE_EXE:-$out/input/core-engine.exe}}

# The programs read the manifest by substring search with small fixed
# buffers and decode no JSON escapes: what does not fit is refused here
# rather than misread on the users' machines.
[[ $version =~ ^[A-Za-z0-9._-]{1,31}$ ]] ||
    die "VERSION '$version': 1 to 31 of A-Z a-z 0-9 . _ -"
if ! [[ $code =~ ^[1-9][0-9]{0,9}$ ]] || ((code > 2147483647)); then
    die "CODE '$code': a positive 32-bit integer without leading zeros"
fi
# The updater accepts only these prefixes, case and all.
case "$base" in
https://?* | http://127.0.0.1* | http://localhost*) ;;
*) die "DOWNLOAD_BASE_URL '$base': https://, or http:// on 127.0.0.1 or localhost" ;;
esac
[[ $base =~ ^[^[:space:]\"\\]+$ ]] || die "DOWNLOAD_BASE_URL holds a blank, a quote or a backslash"
installer=OrvantaPro-Setup-v$version.exe
url=$base/downloads/$installer
((${#url} <= 511)) || die "download URL longer than 511 characters: $url"
[ -f "$engine" ] || die "engine not found: $engine (give ENGINE_EXE)"

url_args=(-UORVANTA_UPDATE_BASE_URL)
if [ -n "${ORVANTA_UPDATE_BASE_URL:-}" ]; then
    service=${ORVANTA_UPDATE_BASE_URL%/}
    case "$service" in
    https://?* | http://127.0.0.1* | http://localhost*) ;;
    *) die "ORVANTA_UPDATE_BASE_URL '$service': https://, or http:// on 127.0.0.1 or localhost" ;;
    esac
    url_args=(-DORVANTA_UPDATE_BASE_URL="$service")
fi

for tool in cmake ninja makensis sha256sum x86_64-w64-mingw32-g++-posix; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done

root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out/downloads"
out=$(cd "$out" && pwd)
engine=$(cd "$(dirname "$engine")" && pwd)/$(basename "$engine")
build=${ORVANTA_RELEASE_BUILD_DIR:-$out/build}

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_BUILD_TESTS=OFF \
    -DORVANTA_RELEASE_VERSION="$version" \
    -DORVANTA_RELEASE_CODE="$code" \
    -DORVANTA_ENGINE_EXE="$engine" \
    "${url_args[@]}" >/dev/null
cmake --build "$build" --target installer

cp "$build/packaging/$installer" "$out/downloads/$installer.tmp"
mv -f "$out/downloads/$installer.tmp" "$out/downloads/$installer"
sha=$(sha256sum "$out/downloads/$installer" | cut -d' ' -f1)

# Written whole and then renamed, so that a service reading the folder
# never serves half a manifest.
cat >"$out/latest.json.tmp" <<EOF
{
  "versionCode": $code,
  "version": "$version",
  "downloadUrl": "$url",
  "sha256": "$sha"
}
EOF
mv -f "$out/latest.json.tmp" "$out/latest.json"

compiled=$(sed -n 's/^ORVANTA_UPDATE_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
echo "release $version (code $code), update service $compiled"
echo "  $out/downloads/$installer  $(stat -c %s "$out/downloads/$installer") bytes  sha256 $sha"
echo "  $out/latest.json"
