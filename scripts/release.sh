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
#   OUT_DIR/latest.json.sig   its signature, served as /api/v1/updates/latest.sig
#
# The programs are built with the public key of the signing key pinned:
# their updater installs only releases that key (or another pinned key)
# signed.
# ENGINE_EXE is the backend engine to pack as core-engine.exe; without it
# $ORVANTA_ENGINE_EXE, else OUT_DIR/input/core-engine.exe.
# Environment:
#   ORVANTA_SIGNING_KEY        the release's private key (PEM, ECDSA P-256);
#                              required. Keep it off the build tree and out of
#                              the repository.
#   ORVANTA_UPDATE_PUBLIC_KEY  further public keys to pin beside the signing
#                              key's own (a ;-list of PEM files): the next key
#                              of a rotation
#   ORVANTA_CODESIGN_CERT, ORVANTA_CODESIGN_KEY
#                              a code-signing certificate and its key (PEM):
#                              when both are set, the programs are signed
#                              with Authenticode before packaging and the
#                              installer after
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
# The updater's address rule: https anywhere; plain http only when the host
# itself is 127.0.0.1 or localhost (any case), with no user name or
# password, so "http://127.0.0.1:80@host/" is refused like "http://host/".
allowed_url() {
    local url=$1
    [[ $url =~ ^[^[:space:]\"\\]+$ ]] || return 1
    [[ $url =~ ^https://[^/?#]+ ]] && return 0
    [[ $url =~ ^http://(127\.0\.0\.1|[Ll][Oo][Cc][Aa][Ll][Hh][Oo][Ss][Tt])(:[0-9]*)?([/?#].*)?$ ]]
}
allowed_url "$base" ||
    die "DOWNLOAD_BASE_URL '$base': https://, or http:// on 127.0.0.1 or localhost without user name or password; no blank, quote or backslash"
installer=OrvantaPro-Setup-v$version.exe
url=$base/downloads/$installer
((${#url} <= 511)) || die "download URL longer than 511 characters: $url"
[ -f "$engine" ] || die "engine not found: $engine (give ENGINE_EXE)"

url_args=(-UORVANTA_UPDATE_BASE_URL)
if [ -n "${ORVANTA_UPDATE_BASE_URL:-}" ]; then
    service=${ORVANTA_UPDATE_BASE_URL%/}
    allowed_url "$service" ||
        die "ORVANTA_UPDATE_BASE_URL '$service': https://, or http:// on 127.0.0.1 or localhost"
    url_args=(-DORVANTA_UPDATE_BASE_URL="$service")
fi

# A release is always signed: its updater trusts only signed manifests.
signing_key=${ORVANTA_SIGNING_KEY:-}
[ -n "$signing_key" ] ||
    die "ORVANTA_SIGNING_KEY is not set: a release must be signed (give the path of the release's private key, PEM)"
[ -r "$signing_key" ] || die "ORVANTA_SIGNING_KEY '$signing_key' cannot be read"
codesign=0
if [ -n "${ORVANTA_CODESIGN_CERT:-}" ] || [ -n "${ORVANTA_CODESIGN_KEY:-}" ]; then
    [ -r "${ORVANTA_CODESIGN_CERT:-}" ] && [ -r "${ORVANTA_CODESIGN_KEY:-}" ] ||
        die "Authenticode needs both ORVANTA_CODESIGN_CERT and ORVANTA_CODESIGN_KEY, readable PEM files"
    codesign=1
fi

tools=(cmake ninja makensis sha256sum openssl x86_64-w64-mingw32-g++-posix)
[ $codesign -eq 1 ] && tools+=(osslsigncode)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done

root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out/downloads"
out=$(cd "$out" && pwd)
engine=$(cd "$(dirname "$engine")" && pwd)/$(basename "$engine")
build=${ORVANTA_RELEASE_BUILD_DIR:-$out/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# The public half of the signing key is pinned into the updater, with any
# further keys of a rotation.
pinned="$build/release-signing-key.pub"
openssl ec -in "$signing_key" -pubout -out "$pinned" 2>/dev/null ||
    die "ORVANTA_SIGNING_KEY '$signing_key' is not an EC private key (openssl ecparam -name prime256v1 -genkey)"
grep -q "prime256v1\|P-256" <(openssl ec -in "$signing_key" -noout -text 2>/dev/null) ||
    die "ORVANTA_SIGNING_KEY '$signing_key' is not a P-256 key"
keys="$pinned"
IFS=';' read -r -a extra_keys <<<"${ORVANTA_UPDATE_PUBLIC_KEY:-}"
for k in "${extra_keys[@]}"; do
    [ -n "$k" ] || continue
    [ -r "$k" ] || die "ORVANTA_UPDATE_PUBLIC_KEY: cannot read '$k'"
    keys="$keys;$(cd "$(dirname "$k")" && pwd)/$(basename "$k")"
done

authenticode() {
    local file=$1
    osslsigncode sign -certs "$ORVANTA_CODESIGN_CERT" -key "$ORVANTA_CODESIGN_KEY" -h sha256 \
        -n "Orvanta Pro" -in "$file" -out "$file.signed" >/dev/null || die "Authenticode signing of $file failed"
    mv -f "$file.signed" "$file"
}

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_BUILD_TESTS=OFF \
    -DORVANTA_RELEASE_VERSION="$version" \
    -DORVANTA_RELEASE_CODE="$code" \
    -DORVANTA_ENGINE_EXE="$engine" \
    "-DORVANTA_UPDATE_PUBLIC_KEY=$keys" \
    "${url_args[@]}" >/dev/null
cmake --build "$build" --target OrvantaPro updater
if [ $codesign -eq 1 ]; then
    # Signed before packaging, so the installed programs carry the signature.
    authenticode "$build/bin/OrvantaPro.exe"
    authenticode "$build/bin/updater.exe"
fi
cmake --build "$build" --target installer

cp "$build/packaging/$installer" "$out/downloads/$installer.tmp"
[ $codesign -eq 1 ] && authenticode "$out/downloads/$installer.tmp"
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
# The signature covers the manifest's exact bytes as the service sends them.
openssl dgst -sha256 -sign "$signing_key" -out "$out/latest.json.sig.tmp" "$out/latest.json.tmp" ||
    die "signing the manifest failed"
openssl dgst -sha256 -verify "$pinned" -signature "$out/latest.json.sig.tmp" "$out/latest.json.tmp" >/dev/null ||
    die "the manifest's signature does not verify with the signing key's public key"
mv -f "$out/latest.json.tmp" "$out/latest.json"
mv -f "$out/latest.json.sig.tmp" "$out/latest.json.sig"

compiled=$(sed -n 's/^ORVANTA_UPDATE_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
echo "release $version (code $code), update service $compiled"
echo "  $out/downloads/$installer  $(stat -c %s "$out/downloads/$installer") bytes  sha256 $sha"
echo "  $out/latest.json"
echo "  $out/latest.json.sig  signed; pinned keys: ${keys//;/ }"
[ $codesign -eq 1 ] && echo "  Authenticode: OrvantaPro.exe, updater.exe and the installer signed"
echo "check the pair with:"
echo "  openssl dgst -sha256 -verify $pinned -signature $out/latest.json.sig $out/latest.json"
