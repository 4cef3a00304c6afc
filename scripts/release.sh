#!/usr/bin/env bash
# Builds a release: the product installer, the release document that
# announces it and the timestamp that vouches for that document; or gives a
# published release document a fresh timestamp.
#
#   scripts/release.sh [--sequence N] [--lifetime-days D] [--replace]
#                      [--first-release] [--force] [--rollout N] [--critical]
#                      [--previous RELEASE]
#                      VERSION CODE DOWNLOAD_BASE_URL OUT_DIR [ENGINE_EXE]
#   scripts/release.sh --refresh [--sequence N] [--lifetime-days D] [--force] OUT_DIR
#   scripts/release.sh --set-rollout N [--sequence N] [--lifetime-days D] [--force] OUT_DIR
#
# Two keys, two roles. The release key signs the release document
# (latest.json): which installer, its hash and size, and the release's own
# sequence, the one its installer writes into version.json. It is needed
# only to release, so it can stay offline. The timestamp key signs the
# timestamp (timestamp.json): the SHA-256 of the release document's exact
# bytes, a sequence of its own and an expiry. It is the only key that the
# scheduled --refresh needs. The updater pins each role's keys apart; a key
# of one role never stands in for the other.
#
# A release writes into OUT_DIR only what is published:
#   OUT_DIR/downloads/OrvantaPro-Setup-v<VERSION>.exe   the installer
#   OUT_DIR/latest.json   the release document the update service returns for
#                         /api/v1/updates/latest: versionCode, rollout,
#                         critical, version, downloadUrl
#                         (DOWNLOAD_BASE_URL/downloads/<installer>), sha256,
#                         size, sequence. The launcher reads only the first
#                         1023 bytes, so the rollout keys come right after
#                         versionCode.
#                         With --previous, also the patch installer's
#                         patchUrl, patchSha256, patchSize,
#                         patchBaseVersionCode and patchBaseFingerprint
#   OUT_DIR/downloads/OrvantaPro-Patch-v<BASE>-v<VERSION>.exe
#                         with --previous: the patch installer, per-file
#                         patches from the previous release (BASE) to this
#                         one; the updater of an installation of BASE takes
#                         it, and the full installer when it fails
#   OUT_DIR/latest.json.sig   its signature (release key), served as
#                         /api/v1/updates/latest.sig
#   OUT_DIR/timestamp.json    the timestamp, served as /api/v1/updates/timestamp:
#                         release_sha256, sequence, expires
#   OUT_DIR/timestamp.json.sig   its signature (timestamp key), served as
#                         /api/v1/updates/timestamp.sig
# The build tree goes to ORVANTA_RELEASE_BUILD_DIR (else build-release/ in
# the source tree), never inside OUT_DIR.
#
# --refresh writes a new timestamp for OUT_DIR/latest.json with a higher
# sequence and a later expiry. It reads the timestamp key only, never the
# release key, changes nothing else and builds nothing. A vendor runs it
# daily, as a scheduled job, on the folder that is published.
#
# --set-rollout N widens, halts (0) or resumes the staged rollout of the
# release in OUT_DIR: it re-signs latest.json with the new share (release
# key: a release decision) and writes a fresh timestamp for the new bytes
# (timestamp key, higher sequence). It builds nothing; the release's own
# sequence and every other key stay, so an installation keeps its bucket.
#
# Options:
#   --rollout N        the share of installations, per mille (0 to 1000,
#                      default 1000), that take the release; each has its
#                      bucket per release from its installation id
#   --critical         every installation takes the release, whatever the
#                      share
#   --previous RELEASE the release before this one, to patch from: its full
#                      installer, its published release folder (the OUT_DIR
#                      it was released into) or a folder of its installed
#                      files; its version code must be below CODE. The
#                      fingerprint in the document is the SHA-256 of the
#                      sha256sum listing of its program files
#                      (OrvantaPro.exe, updater.exe, core-engine.exe, in
#                      that order)
#   --sequence N       a release: the release's sequence, also its
#                      timestamp's; a refresh: the timestamp's sequence. A
#                      positive integer of up to 18 digits; default the
#                      current Unix time in seconds. More than a day ahead of
#                      this host's clock is refused without --force: clients
#                      that accepted it could take nothing below it
#   --lifetime-days D  the timestamp expires D days from now (1 to 366);
#                      default 7
#   --replace          OUT_DIR may already hold a release; it is replaced
#   --first-release    there are no published documents to compare against
#                      (the very first release); otherwise
#                      ORVANTA_PUBLISHED_MANIFEST is required
#   --force            take a sequence more than a day ahead of the clock
# ENGINE_EXE is the backend engine to pack as core-engine.exe; without it
# $ORVANTA_ENGINE_EXE.
# Environment:
#   ORVANTA_SIGNING_KEY        the release key (PEM, ECDSA P-256; a release
#                              only); its public half must be pinned as a
#                              release key. Keep it offline, off the build
#                              tree and out of the repository.
#   ORVANTA_TIMESTAMP_KEY      the timestamp key (PEM, ECDSA P-256); its
#                              public half must be pinned as a timestamp key
#   ORVANTA_SIGNING_KEY_PASS   the passphrase of a key file that has one (for
#                              the timestamp key ORVANTA_TIMESTAMP_KEY_PASS,
#                              else this one); without it the command asks on
#                              the terminal, if there is one
#   ORVANTA_UPDATE_PUBLIC_KEY  the release keys to pin, a ;-list of PEM files;
#                              default packaging/release-keys.pem
#   ORVANTA_UPDATE_TIMESTAMP_KEY  the timestamp keys to pin, likewise;
#                              default packaging/timestamp-keys.pem
#   ORVANTA_UPDATE_BASE_URL    update service address built into the
#                              programs; required for a release
#   ORVANTA_PUBLISHED_MANIFEST the release document that is published now (a
#                              file), its timestamp.json beside it if there:
#                              the new version code and sequence must be above
#                              the document's, the new timestamp's sequence
#                              above the timestamp's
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
    echo "usage: $0 [--sequence N] [--lifetime-days D] [--replace] [--first-release] [--force] [--rollout N] [--critical] [--previous RELEASE] VERSION CODE DOWNLOAD_BASE_URL OUT_DIR [ENGINE_EXE]" >&2
    echo "       $0 --refresh [--sequence N] [--lifetime-days D] [--force] OUT_DIR" >&2
    echo "       $0 --set-rollout N [--sequence N] [--lifetime-days D] [--force] OUT_DIR" >&2
    exit 2
}

root=$(cd "$(dirname "$0")/.." && pwd)
# The committed lists of the public keys that releases pin, one per role.
# Without a key in them, a build is a development build, and nothing can be
# released.
release_list=$root/packaging/release-keys.pem
timestamp_list=$root/packaging/timestamp-keys.pem
default_lifetime_days=7
# How far ahead of this host's clock a sequence may be without --force.
max_ahead_seconds=86400

refresh=0
set_rollout=
rollout=1000
critical=false
previous=
replace=0
first=0
force=0
sequence=
lifetime_days=$default_lifetime_days
args=()
while [ $# -gt 0 ]; do
    case $1 in
    --refresh) refresh=1 ;;
    --replace) replace=1 ;;
    --first-release) first=1 ;;
    --force) force=1 ;;
    --critical) critical=true ;;
    --rollout)
        [ $# -ge 2 ] || usage
        rollout=$2
        shift
        ;;
    --previous)
        [ $# -ge 2 ] || usage
        previous=$2
        shift
        ;;
    --set-rollout)
        [ $# -ge 2 ] || usage
        set_rollout=$2
        shift
        ;;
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
if [ $refresh -eq 1 ] || [ -n "$set_rollout" ]; then
    [ ${#args[@]} -eq 1 ] && [ $replace -eq 0 ] && [ $first -eq 0 ] && [ "$critical" = false ] && [ -z "$previous" ] || usage
    [ $refresh -eq 0 ] || [ -z "$set_rollout" ] || usage
else
    [ ${#args[@]} -ge 4 ] && [ ${#args[@]} -le 5 ] || usage
fi
command -v openssl >/dev/null || die "openssl not found (scripts/install-deps.sh installs it)"
# A share in per mille: what the programs read as a share, nothing else.
valid_share() {
    [[ $1 =~ ^(0|[1-9][0-9]{0,3})$ ]] && (($1 <= 1000))
}
valid_share "$rollout" || die "--rollout '$rollout': a share in per mille, 0 to 1000"
[ -z "$set_rollout" ] || valid_share "$set_rollout" ||
    die "--set-rollout '$set_rollout': a share in per mille, 0 to 1000 (0 halts the rollout)"

# --- The keys, first of all ------------------------------------------------------
# A document signed by a key that the programs do not pin for its role is
# refused by every client, so a wrong key is caught before anything else is
# looked at.

# The PEM text of the N-th public key (from 1) in a file that may hold several.
nth_key() {
    awk -v n="$2" '/^-----BEGIN PUBLIC KEY-----/ { i++ } i == n' "$1"
}

# load_list VAR DEFAULT_FILE: the pinned keys of one role, every public key
# in every file of the list ($VAR, else DEFAULT_FILE), as the globals
# list_source, list_keys ("file<TAB>index<TAB>fingerprint" lines) and
# list_pinned (the files that hold keys, a ;-list).
load_list() {
    local var=$1 default=$2 f n i pem
    local files=()
    if [ -n "${!var:-}" ]; then
        list_source=$var
        IFS=';' read -r -a files <<<"${!var}"
    else
        list_source=$default
        [ -e "$default" ] && files=("$default")
    fi
    list_keys=""
    list_pinned=""
    for f in "${files[@]}"; do
        [ -n "$f" ] || continue
        [ -r "$f" ] && [ -f "$f" ] || die "$list_source: cannot read '$f'"
        f=$(realpath "$f")
        n=$(grep -c -- '^-----BEGIN PUBLIC KEY-----' "$f" || true)
        [ "$n" -gt 0 ] || [ "$list_source" != "$var" ] ||
            die "$list_source: '$f' holds no public key (-----BEGIN PUBLIC KEY-----)"
        for ((i = 1; i <= n; i++)); do
            pem=$(nth_key "$f" $i)
            openssl pkey -pubin -noout -text 2>/dev/null <<<"$pem" | grep -q "prime256v1\|P-256" ||
                die "$list_source: public key $i in '$f' is not an ECDSA P-256 public key"
            list_keys+="$f"$'\t'"$i"$'\t'"$(openssl pkey -pubin -outform DER 2>/dev/null <<<"$pem" | sha256sum | cut -d' ' -f1)"$'\n'
        done
        [ "$n" -eq 0 ] || list_pinned+="${list_pinned:+;}$f"
    done
}

# pass_args KEY PASS_VAR: sets key_pass to the openssl arguments that unlock
# KEY: its passphrase from PASS_VAR, asked once on the terminal, or none.
pass_args() {
    local key=$1 var=$2 pass
    if [ -n "${!var:-}" ]; then
        export "${var?}"
        key_pass=(-passin "env:$var")
        return
    fi
    key_pass=(-passin pass:)
    openssl pkey -in "$key" -passin pass: -noout </dev/null >/dev/null 2>&1 && return
    if [ -t 0 ] && [ -r /dev/tty ]; then
        read -r -s -p "passphrase of $key: " pass </dev/tty
        echo >&2
        export "$var=$pass"
        key_pass=(-passin "env:$var")
        return
    fi
    die "'$key' cannot be read without a passphrase: set $var (or run where there is a terminal), or it is no private key"
}

# check_key ROLE VAR LIST_VAR DEFAULT_LIST PASS_VAR: the private key named
# by $VAR must be readable, ECDSA P-256, and its public half pinned in ROLE's
# list. Sets ROLE_key, ROLE_pass, ROLE_file, ROLE_index, ROLE_count,
# ROLE_keys and ROLE_source.
check_key() {
    local role=$1 var=$2 list_var=$3 default=$4 pass_var=$5 key print file index fp match=""
    key=${!var:-}
    [ -n "$key" ] || die "$var is not set: the $role key must sign (give the path of its private key, PEM)"
    [ -r "$key" ] && [ -f "$key" ] || die "$var '$key' cannot be read"
    openssl pkey -in "$key" -passin pass: -noout </dev/null >/dev/null 2>&1 || grep -q ENCRYPTED "$key" ||
        die "$var '$key' is not an ECDSA P-256 private key (openssl ecparam -name prime256v1 -genkey -noout)"
    pass_args "$key" "$pass_var"
    openssl ec -in "$key" "${key_pass[@]}" -noout -text 2>/dev/null </dev/null | grep -q "prime256v1\|P-256" ||
        die "$var '$key' is not an ECDSA P-256 private key (openssl ecparam -name prime256v1 -genkey -noout), or its passphrase is wrong"
    print=$(openssl ec -in "$key" "${key_pass[@]}" -pubout -outform DER 2>/dev/null </dev/null | sha256sum | cut -d' ' -f1)
    load_list "$list_var" "$default"
    [ -n "$list_keys" ] ||
        die "the $role key's public half is not among the pinned $role keys: $list_source holds no key (a development build). Add its public half to $default (openssl ec -in <key> -pubout) and commit it"
    while IFS=$'\t' read -r file index fp; do
        [ -n "$file" ] || continue
        [ "$fp" = "$print" ] && match="$file"$'\t'"$index" && break
    done <<<"$list_keys"
    [ -n "$match" ] ||
        die "the $role key's public half is not among the pinned $role keys ($list_source): clients would refuse every document it signs. Sign with a pinned $role key, or add its public half to $default in a release signed with keys they pin first"
    printf -v "${role}_key" %s "$key"
    eval "${role}_pass=(\"\${key_pass[@]}\")"
    printf -v "${role}_file" %s "${match%%$'\t'*}"
    printf -v "${role}_index" %s "${match##*$'\t'}"
    printf -v "${role}_count" %s "$(grep -c -- '^-----BEGIN PUBLIC KEY-----' "${match%%$'\t'*}")"
    printf -v "${role}_pinned" %s "$list_pinned"
    printf -v "${role}_keys" %s "$list_keys"
    printf -v "${role}_source" %s "$list_source"
}

# The timestamp key is checked in every run; the release key only when
# releasing: a refresh never reads it.
if [ $refresh -eq 0 ]; then
    check_key release ORVANTA_SIGNING_KEY ORVANTA_UPDATE_PUBLIC_KEY "$release_list" ORVANTA_SIGNING_KEY_PASS
fi
if [ -z "${ORVANTA_TIMESTAMP_KEY_PASS:-}" ] && [ -n "${ORVANTA_SIGNING_KEY_PASS:-}" ]; then
    ORVANTA_TIMESTAMP_KEY_PASS=$ORVANTA_SIGNING_KEY_PASS
fi
check_key timestamp ORVANTA_TIMESTAMP_KEY ORVANTA_UPDATE_TIMESTAMP_KEY "$timestamp_list" ORVANTA_TIMESTAMP_KEY_PASS
if [ $refresh -eq 0 ]; then
    # A key pinned in both roles would let the online key sign releases.
    while IFS=$'\t' read -r file index fp; do
        [ -n "$fp" ] || continue
        ! grep -q "$fp" <<<"$timestamp_keys" ||
            die "key $index of '$file' is pinned both as a release key and as a timestamp key: the roles must never share a key"
    done <<<"$release_keys"
else
    # A refresh checks the release document against the pinned release keys'
    # public halves alone.
    load_list ORVANTA_UPDATE_PUBLIC_KEY "$release_list"
    release_keys=$list_keys
    release_source=$list_source
fi

# The command that checks a document against the pinned key that signed it,
# as printed for the release engineer and as run here.
verify_command() {
    local doc=$1 file=$2 index=$3 count=$4 key
    if [ "$count" -eq 1 ]; then
        key=$(printf %q "$file")
    else
        key="<(awk '/^-----BEGIN PUBLIC KEY-----/ { i++ } i == $index' $(printf %q "$file"))"
    fi
    echo "openssl dgst -sha256 -verify $key -signature $(printf %q "$doc.sig") $(printf %q "$doc")"
}

# --- Sequence and lifetime ----------------------------------------------------
# The sequence defaults to the clock: every document signed later, a refresh
# included, gets a higher one without any state kept between runs. Up to 18
# digits, read whole by the updater and carried as text into version.json:
# no cap at 32 bits, no end in 2038. One far ahead of the clock burns the
# channel (clients that accepted it take nothing lower), so that is refused
# unless forced.
now=$(date -u +%s)
[ -n "$sequence" ] || sequence=$now
[[ $sequence =~ ^[1-9][0-9]{0,17}$ ]] ||
    die "--sequence '$sequence': a positive integer of up to 18 digits without leading zeros"
if ((sequence > now + max_ahead_seconds)) && [ $force -eq 0 ]; then
    die "--sequence $sequence is more than a day ahead of this host's clock ($now): clients that accept it take no document below it. Check the clock, or give --force"
fi
if ! [[ $lifetime_days =~ ^[1-9][0-9]{0,2}$ ]] || ((lifetime_days > 366)); then
    die "--lifetime-days '$lifetime_days': a whole number of days from 1 to 366"
fi
expires=$((now + lifetime_days * 86400))

# The integer after "key": in a document (empty when it has none).
manifest_number() {
    grep -o "\"$2\"[[:space:]]*:[[:space:]]*[0-9]*" "$1" | head -1 | grep -o '[0-9]*$' || true
}

# Leaves nothing half-written in the published folder when a step fails.
temporaries=()
cleanup() {
    [ ${#temporaries[@]} -eq 0 ] || rm -f "${temporaries[@]}"
}
trap cleanup EXIT

# sign_doc DOC ROLE: signs DOC.tmp into DOC.sig.tmp with ROLE's key, checks
# the pair against ROLE's pinned key, then puts both in place.
sign_doc() {
    local doc=$1 role=$2 key file index
    local -n pass="${role}_pass"
    key=${role}_key
    file=${role}_file
    index=${role}_index
    temporaries+=("$doc.tmp" "$doc.sig.tmp")
    # The signature covers the document's exact bytes as the service sends them.
    openssl dgst -sha256 -sign "${!key}" "${pass[@]}" -out "$doc.sig.tmp" "$doc.tmp" </dev/null ||
        die "signing $doc failed"
    openssl dgst -sha256 -verify <(nth_key "${!file}" "${!index}") -signature "$doc.sig.tmp" "$doc.tmp" >/dev/null ||
        die "the signature of $doc does not verify with the pinned $role key ${!file}"
    mv -f "$doc.tmp" "$doc"
    mv -f "$doc.sig.tmp" "$doc.sig"
}

# write_timestamp DIR SEQUENCE: the timestamp for DIR/latest.json's bytes,
# one key a line.
write_timestamp() {
    local dir=$1 seq=$2 sha
    sha=$(sha256sum "$dir/latest.json" | cut -d' ' -f1)
    temporaries+=("$dir/timestamp.json.tmp")
    printf '{\n  "release_sha256": "%s",\n  "sequence": %s,\n  "expires": %s\n}\n' "$sha" "$seq" "$expires" \
        >"$dir/timestamp.json.tmp"
    sign_doc "$dir/timestamp.json" timestamp
}

# --- Refresh ------------------------------------------------------------------
# open_published DIR WHY: the published release in DIR, as dir, manifest and
# stamp. Only a release document that a pinned release key signed is worked
# on: a folder whose document changed since is not signed or vouched for
# again unseen (WHY ends the refusal's message).
open_published() {
    local file index fp signed_by_pinned=0
    dir=$1
    [ -f "$dir/latest.json" ] && [ -f "$dir/latest.json.sig" ] ||
        die "'$dir' holds no release (latest.json and latest.json.sig)"
    dir=$(cd "$dir" && pwd)
    manifest=$dir/latest.json
    stamp=$dir/timestamp.json
    while IFS=$'\t' read -r file index fp; do
        [ -n "$file" ] || continue
        openssl dgst -sha256 -verify <(nth_key "$file" "$index") -signature "$manifest.sig" "$manifest" \
            >/dev/null 2>&1 && signed_by_pinned=1 && break
    done <<<"$release_keys"
    [ $signed_by_pinned -eq 1 ] ||
        die "$manifest.sig does not verify $manifest with any pinned release key ($release_source): $2"
    [ -f "$stamp" ] || die "'$dir' holds no timestamp.json: make a new release instead"
}

if [ $refresh -eq 1 ]; then
    open_published "${args[0]}" "it changed since it was signed, or its key is no longer listed; not vouching for it unseen (make a new release instead)"
    old_sequence=$(manifest_number "$stamp" sequence)
    old_expires=$(manifest_number "$stamp" expires)
    [ -n "$old_sequence" ] && [ -n "$old_expires" ] || die "$stamp has no \"sequence\" and \"expires\""
    ((sequence > old_sequence)) ||
        die "sequence $sequence is not above the timestamp's $old_sequence (give a higher --sequence, or check the clock)"
    ((expires > old_expires)) ||
        die "the new expiry $expires (now + $lifetime_days days) is not later than the timestamp's $old_expires"
    write_timestamp "$dir" "$sequence"
    echo "refreshed $stamp: sequence $old_sequence -> $sequence, expires $(date -u -d "@$expires" '+%Y-%m-%d %H:%M:%S UTC') ($lifetime_days days)"
    echo "check the pair with:"
    echo "  $(verify_command "$stamp" "$timestamp_file" "$timestamp_index" "$timestamp_count")"
    exit 0
fi

# --- Widen, halt or resume ------------------------------------------------------
if [ -n "$set_rollout" ]; then
    open_published "${args[0]}" "it changed since it was signed"
    old_sequence=$(manifest_number "$stamp" sequence)
    [ -n "$old_sequence" ] || die "$stamp has no \"sequence\""
    ((sequence > old_sequence)) ||
        die "sequence $sequence is not above the timestamp's $old_sequence (give a higher --sequence, or check the clock)"
    old_share=$(manifest_number "$manifest" rollout)
    temporaries+=("$manifest.tmp")
    # The share's line is replaced where it is, or put right after
    # versionCode, within the launcher's first read.
    if grep -q '^  "rollout": ' "$manifest"; then
        sed "s/^  \"rollout\": [0-9-]*,/  \"rollout\": $set_rollout,/" "$manifest" >"$manifest.tmp"
    else
        sed "/^  \"versionCode\": /a\\  \"rollout\": $set_rollout," "$manifest" >"$manifest.tmp"
    fi
    [ "$(manifest_number "$manifest.tmp" rollout)" = "$set_rollout" ] ||
        die "$manifest: could not set the rollout (the document is not as this command writes it)"
    sign_doc "$manifest" release
    write_timestamp "$dir" "$sequence"
    echo "rollout of $manifest: ${old_share:-1000} -> $set_rollout per mille$([ "$set_rollout" = 0 ] && echo ' (halted)'), timestamp sequence $old_sequence -> $sequence"
    echo "check the pair with:"
    echo "  $(verify_command "$manifest" "$release_file" "$release_index" "$release_count")"
    echo "  $(verify_command "$stamp" "$timestamp_file" "$timestamp_index" "$timestamp_count")"
    exit 0
fi

# --- The published documents ----------------------------------------------------
published=${ORVANTA_PUBLISHED_MANIFEST:-}
published_code=
published_sequence=0
published_stamp_sequence=0
if [ -n "$published" ]; then
    [ $first -eq 0 ] ||
        die "--first-release with ORVANTA_PUBLISHED_MANIFEST: a release is either the first one or follows the published one"
    [ -f "$published" ] && [ -r "$published" ] ||
        die "ORVANTA_PUBLISHED_MANIFEST '$published' cannot be read (the latest.json that is published now)"
    published_code=$(manifest_number "$published" versionCode)
    published_sequence=$(manifest_number "$published" sequence)
    [ -n "$published_code" ] || die "ORVANTA_PUBLISHED_MANIFEST '$published' has no \"versionCode\""
    [ -n "$published_sequence" ] || published_sequence=0
    ((sequence > published_sequence)) ||
        die "sequence $sequence is not above $published_sequence of the published manifest $published: clients that accepted it would refuse this one (give a higher --sequence, or check the clock)"
    published_stamp=$(dirname "$published")/timestamp.json
    if [ -f "$published_stamp" ]; then
        published_stamp_sequence=$(manifest_number "$published_stamp" sequence)
        [ -n "$published_stamp_sequence" ] || published_stamp_sequence=0
        ((sequence > published_stamp_sequence)) ||
            die "sequence $sequence is not above $published_stamp_sequence of the published timestamp $published_stamp (give a higher --sequence, or check the clock)"
    fi
elif [ $first -eq 0 ]; then
    die "no published documents to compare against: set ORVANTA_PUBLISHED_MANIFEST to the latest.json that is published now (its timestamp.json beside it), or give --first-release for the very first release"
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
    others=$(find "$out" -mindepth 1 -maxdepth 1 ! -name latest.json ! -name latest.json.sig ! -name timestamp.json \
        ! -name timestamp.json.sig ! -name downloads -printf '%f ')
    [ -z "$others" ] ||
        die "OUT_DIR '$out' holds more than a release ($others): everything in it would be published"
    if [ -e "$out/latest.json" ] || [ -e "$out/latest.json.sig" ] || [ -e "$out/timestamp.json" ] ||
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

if [ -n "$previous" ]; then
    [ -e "$previous" ] || die "--previous '$previous' does not exist (the previous release's installer or folder)"
    previous=$(realpath "$previous")
    described=$(bash "$root/packaging/make-patch.sh" --describe "$previous" 2>&1) ||
        die "--previous: ${described#make-patch: }"
    read -r previous_code previous_version <<<"$described"
    ((previous_code < code)) ||
        die "--previous '$previous' is release $previous_version (code $previous_code), not below code $code"
fi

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
[ -n "$previous" ] && tools+=(GenPat 7z)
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
# The release pins exactly the listed keys of each role: a key that is not
# listed (a signing key's own included) is never trusted by accident.
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_BUILD_TESTS=OFF \
    -DORVANTA_RELEASE_VERSION="$version" \
    -DORVANTA_RELEASE_CODE="$code" \
    -DORVANTA_RELEASE_SEQUENCE="$sequence" \
    -DORVANTA_ENGINE_EXE="$engine" \
    -DORVANTA_PATCH_BASE="$previous" \
    "-DORVANTA_UPDATE_PUBLIC_KEY=$release_pinned" \
    "-DORVANTA_UPDATE_TIMESTAMP_KEY=$timestamp_pinned" \
    -DORVANTA_UPDATE_BASE_URL="$service" >/dev/null
header=$build/updater/keys/pinned_keys.h
listed=$(($(grep -c . <<<"$release_keys") + $(grep -c . <<<"$timestamp_keys")))
[ "$(grep -c 'BEGIN PUBLIC KEY' "$header" 2>/dev/null)" = $listed ] ||
    die "$header does not pin the $listed listed keys"
cmake --build "$build" --target OrvantaPro updater
if [ $codesign -eq 1 ]; then
    # Signed before packaging, so the installed programs carry the signature.
    authenticode "$build/bin/OrvantaPro.exe"
    authenticode "$build/bin/updater.exe"
fi
cmake --build "$build" --target installer
patch_env=$build/packaging/installer-patch/patch.env
rm -f "$patch_env"
if [ -n "$previous" ]; then
    cmake --build "$build" --target patch_installer
    [ -f "$patch_env" ] || die "the patch installer was not made"
    # shellcheck source=/dev/null
    . "$patch_env"
    patch_installer=$(basename "$PATCH_FILE")
    patch_url=$base/downloads/$patch_installer
    ((${#patch_url} <= 511)) || die "patch download URL longer than 511 characters: $patch_url"
fi

# --- Publish ----------------------------------------------------------------------
mkdir -p "$out/downloads"
# publish_download FILE NAME: FILE as downloads/NAME, signed with
# Authenticode when a certificate is given, put in place whole; its SHA-256
# and size in published_sha and published_size.
publish_download() {
    local target=$out/downloads/$2
    temporaries+=("$target.tmp")
    cp "$1" "$target.tmp"
    [ $codesign -eq 0 ] || authenticode "$target.tmp"
    mv -f "$target.tmp" "$target"
    published_sha=$(sha256sum "$target" | cut -d' ' -f1)
    published_size=$(stat -c %s "$target")
}
publish_download "$build/packaging/$installer" "$installer"
sha=$published_sha
size=$published_size
patch_keys=
keep=(! -name "$installer")
if [ -n "$previous" ]; then
    publish_download "$PATCH_FILE" "$patch_installer"
    patch_sha=$published_sha
    patch_size=$published_size
    patch_keys=",
  \"patchUrl\": \"$patch_url\",
  \"patchSha256\": \"$patch_sha\",
  \"patchSize\": $patch_size,
  \"patchBaseVersionCode\": $PATCH_BASE_CODE,
  \"patchBaseFingerprint\": \"$PATCH_FINGERPRINT\""
    keep+=(! -name "$patch_installer")
fi

# Written whole and then renamed, so that a service reading the folder
# never serves half a document. One key a line. The release document first:
# the timestamp names its bytes.
temporaries+=("$out/latest.json.tmp")
cat >"$out/latest.json.tmp" <<EOF
{
  "versionCode": $code,
  "rollout": $rollout,
  "critical": $critical,
  "version": "$version",
  "downloadUrl": "$url",
  "sha256": "$sha",
  "size": $size,
  "sequence": $sequence$patch_keys
}
EOF
sign_doc "$out/latest.json" release
write_timestamp "$out" "$sequence"
# What a replaced release left behind is no longer published.
find "$out/downloads" -mindepth 1 -maxdepth 1 "${keep[@]}" -exec rm -rf {} +

compiled=$(sed -n 's/^ORVANTA_UPDATE_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
echo "release $version (code $code, sequence $sequence, rollout $rollout per mille$([ "$critical" = true ] && echo ', critical')), update service $compiled"
echo "  $out/downloads/$installer  $size bytes  sha256 $sha"
[ -z "$previous" ] ||
    echo "  $out/downloads/$patch_installer  $patch_size bytes  sha256 $patch_sha  (from $PATCH_BASE_VERSION, code $PATCH_BASE_CODE; $((patch_size * 1000 / size)) per mille of the full installer)"
echo "  $out/latest.json(.sig)  signed with the release key; pinned release keys: ${release_pinned//;/ }"
echo "  $out/timestamp.json(.sig)  expires $(date -u -d "@$expires" '+%Y-%m-%d %H:%M:%S UTC') ($lifetime_days days): refresh it before (scripts/release.sh --refresh $out, timestamp key only); pinned timestamp keys: ${timestamp_pinned//;/ }"
[ $codesign -eq 1 ] && echo "  Authenticode: OrvantaPro.exe, updater.exe and the installer signed"
echo "  build tree: $build"
echo "check the pair with:"
echo "  $(verify_command "$out/latest.json" "$release_file" "$release_index" "$release_count")"
echo "  $(verify_command "$out/timestamp.json" "$timestamp_file" "$timestamp_index" "$timestamp_count")"
