#!/usr/bin/env bash
# Builds a release: the product installer and the signed update manifest
# that announces it; or re-signs a release's manifest so that it stays fresh.
#
#   scripts/release.sh [--sequence N] [--lifetime-days D] [--replace]
#                      VERSION CODE DOWNLOAD_BASE_URL OUT_DIR [ENGINE_EXE]
#   scripts/release.sh --refresh [--sequence N] [--lifetime-days D] OUT_DIR
#
# A release writes into OUT_DIR only what is published:
#   OUT_DIR/downloads/OrvantaPro-Setup-v<VERSION>.exe   the installer
#   OUT_DIR/latest.json   the manifest the update service returns for
#                         /api/v1/updates/latest: versionCode, version,
#                         downloadUrl (DOWNLOAD_BASE_URL/downloads/<installer>),
#                         sha256, size, sequence, expires
#   OUT_DIR/latest.json.sig   its signature, served as /api/v1/updates/latest.sig
# The build tree goes to ORVANTA_RELEASE_BUILD_DIR (else build-release/ in
# the source tree), never inside OUT_DIR.
#
# --refresh re-signs OUT_DIR/latest.json with a higher sequence and a later
# expiry, changes no other key and builds nothing. A vendor runs it daily, as
# a scheduled job, on the folder that is published.
#
# Options:
#   --sequence N       the manifest's sequence, a positive integer up to
#                      2147483647; default the current Unix time in seconds
#   --lifetime-days D  the manifest expires D days from now (1 to 366);
#                      default 7
#   --replace          OUT_DIR may already hold a release; it is replaced
# ENGINE_EXE is the backend engine to pack as core-engine.exe; without it
# $ORVANTA_ENGINE_EXE.
# Environment:
#   ORVANTA_SIGNING_KEY        the release's private key (PEM, ECDSA P-256);
#                              required, and its public half must be pinned.
#                              Keep it off the build tree and out of the
#                              repository.
#   ORVANTA_UPDATE_PUBLIC_KEY  the public keys to pin, a ;-list of PEM files;
#                              default packaging/release-keys.pem, the list
#                              committed with the source
#   ORVANTA_UPDATE_BASE_URL    update service address built into the
#                              programs; required
#   ORVANTA_PUBLISHED_MANIFEST the manifest that is published now (a file):
#                              the new one's version code and sequence must
#                              be above its own (a refresh: the sequence)
#   ORVANTA_CODESIGN_CERT, ORVANTA_CODESIGN_KEY
#                              a code-signing certificate and its key (PEM):
#                              when both are set, the programs are signed
#                              with Authenticode before packaging and the
#                              installer after
#   ORVANTA_RELEASE_BUILD_DIR  cross-build folder (else build-release/)
set -euo pipefail

die() {
    echo "release: $*" >&2
    exit 1
}
usage() {
    echo "usage: $0 [--sequence N] [--lifetime-days D] [--replace] VERSION CODE DOWNLOAD_BASE_URL OUT_DIR [ENGINE_EXE]" >&2
    echo "       $0 --refresh [--sequence N] [--lifetime-days D] OUT_DIR" >&2
    exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
# The committed list of the public keys that releases pin. Without a key in
# it, a build is a development build, and nothing can be released.
key_list=$root/packaging/release-keys.pem
# The installer writes the sequence into version.json through makensis,
# whose numbers are 32-bit.
max_sequence=2147483647
default_lifetime_days=7

refresh=0
replace=0
sequence=
lifetime_days=$default_lifetime_days
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --refresh) refresh=1 ;;
    --replace) replace=1 ;;
    --sequence)
        [ $# -ge 2 ] || usage
        sequence=$2
        shift
        ;;
    --lifetime-days)
        [ $# -ge 2 ] || usage
        lifetime_days=$2
        shift
        ;;
    --) ;;
    -*) usage ;;
    *) args+=("$1") ;;
    esac
    shift
done
if [ $refresh -eq 1 ]; then
    [ ${#args[@]} -eq 1 ] && [ $replace -eq 0 ] || usage
else
    [ ${#args[@]} -ge 4 ] && [ ${#args[@]} -le 5 ] || usage
fi
command -v openssl >/dev/null || die "openssl not found (scripts/install-deps.sh installs it)"

# --- The signing key, first of all -------------------------------------------
# A manifest signed by a key that the programs do not pin is refused by
# every client, so a wrong key is caught before anything else is looked at.
signing_key=${ORVANTA_SIGNING_KEY:-}
[ -n "$signing_key" ] ||
    die "ORVANTA_SIGNING_KEY is not set: a release must be signed (give the path of the release's private key, PEM)"
[ -r "$signing_key" ] && [ -f "$signing_key" ] || die "ORVANTA_SIGNING_KEY '$signing_key' cannot be read"
openssl ec -in "$signing_key" -noout -text 2>/dev/null </dev/null | grep -q "prime256v1\|P-256" ||
    die "ORVANTA_SIGNING_KEY '$signing_key' is not an ECDSA P-256 private key (openssl ecparam -name prime256v1 -genkey -noout)"
signer=$(openssl ec -in "$signing_key" -pubout -outform DER 2>/dev/null </dev/null | sha256sum | cut -d' ' -f1)

# The PEM text of the N-th public key (from 1) in a file that may hold several.
nth_key() {
    awk -v n="$2" '/^-----BEGIN PUBLIC KEY-----/ { i++ } i == n' "$1"
}
# The pinned keys: every public key in every file of the list. key_files[i]
# and key_index[i] say where the i-th one is, key_count[file] how many that
# file holds.
if [ -n "${ORVANTA_UPDATE_PUBLIC_KEY:-}" ]; then
    key_source="ORVANTA_UPDATE_PUBLIC_KEY"
    IFS=';' read -r -a list_files <<<"$ORVANTA_UPDATE_PUBLIC_KEY"
else
    key_source=$key_list
    list_files=()
    [ -e "$key_list" ] && list_files=("$key_list")
fi
key_files=()
key_index=()
key_prints=()
declare -A key_count=()
for f in "${list_files[@]}"; do
    [ -n "$f" ] || continue
    [ -r "$f" ] && [ -f "$f" ] || die "$key_source: cannot read '$f'"
    f=$(realpath "$f")
    n=$(grep -c -- '^-----BEGIN PUBLIC KEY-----' "$f" || true)
    [ "$n" -gt 0 ] || [ "$key_source" != ORVANTA_UPDATE_PUBLIC_KEY ] ||
        die "$key_source: '$f' holds no public key (-----BEGIN PUBLIC KEY-----)"
    key_count[$f]=$n
    for ((i = 1; i <= n; i++)); do
        pem=$(nth_key "$f" $i)
        openssl pkey -pubin -noout -text 2>/dev/null <<<"$pem" | grep -q "prime256v1\|P-256" ||
            die "$key_source: public key $i in '$f' is not an ECDSA P-256 public key"
        key_files+=("$f")
        key_index+=("$i")
        key_prints+=("$(openssl pkey -pubin -outform DER 2>/dev/null <<<"$pem" | sha256sum | cut -d' ' -f1)")
    done
done
[ ${#key_files[@]} -gt 0 ] ||
    die "the signing key's public half is not among the pinned keys: $key_source holds no key (a development build). Add the release's public key to $key_list (openssl ec -in <key> -pubout) and commit it"
match=-1
for i in "${!key_prints[@]}"; do
    [ "${key_prints[$i]}" = "$signer" ] && match=$i && break
done
[ $match -ge 0 ] ||
    die "the signing key's public half is not among the pinned keys ($key_source): clients would refuse every manifest it signs. Sign with a pinned key, or add its public half to $key_list in a release signed with a key they pin first"
match_file=${key_files[$match]}
match_index=${key_index[$match]}
pinned_files=$(printf '%s\n' "${key_files[@]}" | awk '!seen[$0]++' | paste -sd';')

# The command that checks a manifest against the pinned key that signed it,
# as printed for the release engineer and as run here.
verify_command() {
    local manifest=$1 key
    if [ "${key_count[$match_file]}" -eq 1 ]; then
        key=$(printf %q "$match_file")
    else
        key="<(awk '/^-----BEGIN PUBLIC KEY-----/ { i++ } i == $match_index' $(printf %q "$match_file"))"
    fi
    echo "openssl dgst -sha256 -verify $key -signature $(printf %q "$manifest.sig") $(printf %q "$manifest")"
}

# --- Sequence and lifetime ----------------------------------------------------
# The sequence defaults to the clock: every manifest signed later, a refresh
# included, gets a higher one without any state kept between runs, and a
# clock that went backwards is caught by the checks against the published
# manifest below (its expiry would be wrong too).
now=$(date -u +%s)
[ -n "$sequence" ] || sequence=$now
if ! [[ $sequence =~ ^[1-9][0-9]{0,9}$ ]] || ((sequence > max_sequence)); then
    die "--sequence '$sequence': a positive integer up to $max_sequence without leading zeros"
fi
if ! [[ $lifetime_days =~ ^[1-9][0-9]{0,2}$ ]] || ((lifetime_days > 366)); then
    die "--lifetime-days '$lifetime_days': a whole number of days from 1 to 366"
fi
expires=$((now + lifetime_days * 86400))

# The integer after "key": in a manifest (empty when it has none).
manifest_number() {
    grep -o "\"$2\"[[:space:]]*:[[:space:]]*[0-9]*" "$1" | head -1 | grep -o '[0-9]*$' || true
}
published=${ORVANTA_PUBLISHED_MANIFEST:-}
published_code=
published_sequence=
if [ -n "$published" ]; then
    [ -f "$published" ] && [ -r "$published" ] ||
        die "ORVANTA_PUBLISHED_MANIFEST '$published' cannot be read (the latest.json that is published now)"
    published_code=$(manifest_number "$published" versionCode)
    published_sequence=$(manifest_number "$published" sequence)
    [ -n "$published_code" ] || die "ORVANTA_PUBLISHED_MANIFEST '$published' has no \"versionCode\""
    # Published before manifests carried a sequence: only the code counts.
    [ -n "$published_sequence" ] || published_sequence=0
    ((sequence > published_sequence)) ||
        die "sequence $sequence is not above $published_sequence of the published manifest $published: clients that accepted it would refuse this one (give a higher --sequence, or check the clock)"
fi

# Leaves nothing half-written in the published folder when a step fails.
temporaries=()
cleanup() {
    [ ${#temporaries[@]} -eq 0 ] || rm -f "${temporaries[@]}"
}
trap cleanup EXIT

# Signs manifest.tmp into manifest.sig.tmp, checks the pair against the
# pinned key, then puts both in place.
sign_manifest() {
    local manifest=$1
    temporaries+=("$manifest.tmp" "$manifest.sig.tmp")
    # The signature covers the manifest's exact bytes as the service sends them.
    openssl dgst -sha256 -sign "$signing_key" -out "$manifest.sig.tmp" "$manifest.tmp" </dev/null ||
        die "signing the manifest failed"
    openssl dgst -sha256 -verify <(nth_key "$match_file" "$match_index") -signature "$manifest.sig.tmp" \
        "$manifest.tmp" >/dev/null ||
        die "the manifest's signature does not verify with the pinned key $match_file"
    mv -f "$manifest.tmp" "$manifest"
    mv -f "$manifest.sig.tmp" "$manifest.sig"
}

# --- Refresh ------------------------------------------------------------------
if [ $refresh -eq 1 ]; then
    dir=${args[0]}
    manifest=$dir/latest.json
    [ -f "$manifest" ] && [ -f "$manifest.sig" ] ||
        die "'$dir' holds no release (latest.json and latest.json.sig)"
    manifest=$(realpath "$manifest")
    old_sequence=$(grep -c '^  "sequence": [0-9]*,\?$' "$manifest" || true)
    old_expires=$(grep -c '^  "expires": [0-9]*,\?$' "$manifest" || true)
    [ "$old_sequence" = 1 ] && [ "$old_expires" = 1 ] ||
        die "$manifest has no \"sequence\" and \"expires\" line of its own, as the release command writes them: make a new release instead"
    old_sequence=$(manifest_number "$manifest" sequence)
    old_expires=$(manifest_number "$manifest" expires)
    # Only a manifest that a pinned key signed is given a new life: a folder
    # whose manifest was changed since is not signed again unseen.
    signed_by_pinned=0
    for i in "${!key_files[@]}"; do
        openssl dgst -sha256 -verify <(nth_key "${key_files[$i]}" "${key_index[$i]}") -signature "$manifest.sig" \
            "$manifest" >/dev/null 2>&1 && signed_by_pinned=1 && break
    done
    [ $signed_by_pinned -eq 1 ] ||
        die "$manifest.sig does not verify $manifest with any pinned key ($key_source): it changed since it was signed, or its key is no longer listed; not signing it unseen (make a new release instead)"
    ((sequence > old_sequence)) ||
        die "sequence $sequence is not above the manifest's $old_sequence (give a higher --sequence, or check the clock)"
    ((expires > old_expires)) ||
        die "the new expiry $expires (now + $lifetime_days days) is not later than the manifest's $old_expires"

    temporaries+=("$manifest.tmp")
    sed -e "s/^\(  \"sequence\": \)[0-9]*/\1$sequence/" -e "s/^\(  \"expires\": \)[0-9]*/\1$expires/" \
        "$manifest" >"$manifest.tmp"
    changed=$(diff "$manifest" "$manifest.tmp" | grep -c '^>' || true)
    [ "$changed" = 2 ] || die "re-writing $manifest changed $changed lines instead of sequence and expires"
    sign_manifest "$manifest"
    echo "refreshed $manifest: sequence $old_sequence -> $sequence, expires $(date -u -d "@$expires" '+%Y-%m-%d %H:%M:%S UTC') ($lifetime_days days)"
    echo "check the pair with:"
    echo "  $(verify_command "$manifest")"
    exit 0
fi

# --- Release: everything is checked before anything is built ------------------
version=${args[0]}
code=${args[1]}
base=${args[2]%/}
out=${args[3]}
engine=${args[4]:-${ORVANTA_ENGINE_EXE:-}}

# The updater's address rule: https anywhere; plain http only when the host
# itself is 127.0.0.1 or localhost (any case), with no user name or
# password, so "http://127.0.0.1:80@host/" is refused like "http://host/".
allowed_url() {
    local url=$1
    [[ $url =~ ^[^[:space:]\"\\]+$ ]] || return 1
    [[ $url =~ ^https://[^/?#]+ ]] && return 0
    [[ $url =~ ^http://(127\.0\.0\.1|[Ll][Oo][Cc][Aa][Ll][Hh][Oo][Ss][Tt])(:[0-9]*)?([/?#].*)?$ ]]
}
# Without it the programs would ask the build's placeholder host.
service=${ORVANTA_UPDATE_BASE_URL:-}
[ -n "$service" ] ||
    die "ORVANTA_UPDATE_BASE_URL is not set: the programs would ask the placeholder host (give the update service's https:// address)"
service=${service%/}
allowed_url "$service" ||
    die "ORVANTA_UPDATE_BASE_URL '$service': https://, or http:// on 127.0.0.1 or localhost"

# The programs read the manifest by substring search with small fixed
# buffers and decode no JSON escapes: what does not fit is refused here
# rather than misread on the users' machines.
[[ $version =~ ^[A-Za-z0-9._-]{1,31}$ ]] ||
    die "VERSION '$version': 1 to 31 of A-Z a-z 0-9 . _ -"
if ! [[ $code =~ ^[1-9][0-9]{0,9}$ ]] || ((code > 2147483647)); then
    die "CODE '$code': a positive 32-bit integer without leading zeros"
fi
allowed_url "$base" ||
    die "DOWNLOAD_BASE_URL '$base': https://, or http:// on 127.0.0.1 or localhost without user name or password; no blank, quote or backslash"
installer=OrvantaPro-Setup-v$version.exe
url=$base/downloads/$installer
((${#url} <= 511)) || die "download URL longer than 511 characters: $url"
if [ -n "$published" ]; then
    ((code > published_code)) ||
        die "version code $code is not above $published_code of the published manifest $published"
fi

# The output folder is what gets published: it holds a release's three
# entries and nothing else, and an earlier release there is replaced only
# when asked to.
if [ -e "$out" ]; then
    [ -d "$out" ] || die "OUT_DIR '$out' is not a folder"
    out=$(cd "$out" && pwd)
    others=$(find "$out" -mindepth 1 -maxdepth 1 ! -name latest.json ! -name latest.json.sig ! -name downloads \
        -printf '%f ')
    [ -z "$others" ] ||
        die "OUT_DIR '$out' holds more than a release ($others): everything in it would be published"
    if [ -e "$out/latest.json" ] || [ -e "$out/latest.json.sig" ] ||
        [ -n "$(find "$out/downloads" -mindepth 1 -maxdepth 1 2>/dev/null)" ]; then
        [ $replace -eq 1 ] || die "OUT_DIR '$out' already holds a release: give --replace to replace it, or another folder"
    fi
else
    out=$(realpath -m "$out")
fi
build=$(realpath -m "${ORVANTA_RELEASE_BUILD_DIR:-$root/build-release}")
case "$build/" in
"$out"/*) die "the build tree '$build' is inside OUT_DIR '$out', which is published (its CMakeCache.txt names the key files)" ;;
esac
case "$out/" in
"$build"/*) die "OUT_DIR '$out' is inside the build tree '$build'" ;;
esac

codesign=0
if [ -n "${ORVANTA_CODESIGN_CERT:-}" ] || [ -n "${ORVANTA_CODESIGN_KEY:-}" ]; then
    [ -r "${ORVANTA_CODESIGN_CERT:-}" ] && [ -r "${ORVANTA_CODESIGN_KEY:-}" ] ||
        die "Authenticode needs both ORVANTA_CODESIGN_CERT and ORVANTA_CODESIGN_KEY, readable PEM files"
    codesign=1
fi
[ -n "$engine" ] || die "no engine: give ENGINE_EXE (or set ORVANTA_ENGINE_EXE), the backend engine to pack"
[ -f "$engine" ] || die "engine not found: $engine (give ENGINE_EXE)"
engine=$(realpath "$engine")

tools=(cmake ninja makensis sha256sum x86_64-w64-mingw32-g++-posix)
[ $codesign -eq 1 ] && tools+=(osslsigncode)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done

# --- Build ----------------------------------------------------------------------
authenticode() {
    local file=$1
    osslsigncode sign -certs "$ORVANTA_CODESIGN_CERT" -key "$ORVANTA_CODESIGN_KEY" -h sha256 \
        -n "Orvanta Pro" -in "$file" -out "$file.signed" >/dev/null || die "Authenticode signing of $file failed"
    mv -f "$file.signed" "$file"
}

mkdir -p "$build"
# The release pins exactly the listed keys: a key that is not listed (the
# signing key's own included) is never trusted by accident.
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_BUILD_TESTS=OFF \
    -DORVANTA_RELEASE_VERSION="$version" \
    -DORVANTA_RELEASE_CODE="$code" \
    -DORVANTA_RELEASE_SEQUENCE="$sequence" \
    -DORVANTA_ENGINE_EXE="$engine" \
    "-DORVANTA_UPDATE_PUBLIC_KEY=$pinned_files" \
    -DORVANTA_UPDATE_BASE_URL="$service" >/dev/null
header=$build/updater/keys/pinned_keys.h
[ "$(grep -c 'BEGIN PUBLIC KEY' "$header" 2>/dev/null)" = ${#key_files[@]} ] ||
    die "$header does not pin the ${#key_files[@]} listed keys"
cmake --build "$build" --target OrvantaPro updater
if [ $codesign -eq 1 ]; then
    # Signed before packaging, so the installed programs carry the signature.
    authenticode "$build/bin/OrvantaPro.exe"
    authenticode "$build/bin/updater.exe"
fi
cmake --build "$build" --target installer

# --- Publish ----------------------------------------------------------------------
mkdir -p "$out/downloads"
temporaries+=("$out/downloads/$installer.tmp")
cp "$build/packaging/$installer" "$out/downloads/$installer.tmp"
[ $codesign -eq 1 ] && authenticode "$out/downloads/$installer.tmp"
mv -f "$out/downloads/$installer.tmp" "$out/downloads/$installer"
sha=$(sha256sum "$out/downloads/$installer" | cut -d' ' -f1)
size=$(stat -c %s "$out/downloads/$installer")

# Written whole and then renamed, so that a service reading the folder
# never serves half a manifest. One key a line: a refresh rewrites the
# sequence and expires lines alone.
temporaries+=("$out/latest.json.tmp")
cat >"$out/latest.json.tmp" <<EOF
{
  "versionCode": $code,
  "version": "$version",
  "downloadUrl": "$url",
  "sha256": "$sha",
  "size": $size,
  "sequence": $sequence,
  "expires": $expires
}
EOF
sign_manifest "$out/latest.json"
# What a replaced release left behind is no longer published.
find "$out/downloads" -mindepth 1 -maxdepth 1 ! -name "$installer" -exec rm -rf {} +

compiled=$(sed -n 's/^ORVANTA_UPDATE_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
echo "release $version (code $code, sequence $sequence), update service $compiled"
echo "  $out/downloads/$installer  $size bytes  sha256 $sha"
echo "  $out/latest.json  expires $(date -u -d "@$expires" '+%Y-%m-%d %H:%M:%S UTC') ($lifetime_days days): refresh it before (scripts/release.sh --refresh $out)"
echo "  $out/latest.json.sig  signed; pinned keys: ${pinned_files//;/ }"
[ $codesign -eq 1 ] && echo "  Authenticode: OrvantaPro.exe, updater.exe and the installer signed"
echo "  build tree: $build"
echo "check the pair with:"
echo "  $(verify_command "$out/latest.json")"
