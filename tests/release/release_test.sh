#!/usr/bin/env bash
# The release command: every mistake of a release engineer that it must
# refuse is refused before anything is built, with a message that names it;
# a release publishes only its five entries, pins exactly the listed keys of
# each role, signs the release document (size, sequence) with the release
# key and its timestamp (the document's hash, sequence, expiry) with the
# timestamp key; a refresh, with the timestamp key alone, writes a timestamp
# with a higher sequence and a later expiry and changes nothing else; with a
# code-signing certificate, the programs and the installer carry Authenticode
# signatures. A development build without the test bench builds its
# installer too.
# Usage: release_test.sh SOURCE_DIR WORK_DIR KEYS_DIR ENGINE_EXE
set -u
src="$1"
work="$2"
keys="$3"
engine="$4"
release="$src/scripts/release.sh"
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
rm -rf "$work/out" "$work/refused" "$work/refused-build" "$work/refresh-build" "$work/rollout-build" "$work/held" "$work/cluttered" "$work/refresh-cases"
mkdir -p "$work"
day=86400

# What every release of this test builds with, unless a case says otherwise.
common_env=(ORVANTA_SIGNING_KEY="$keys/release1.pem"
    "ORVANTA_UPDATE_PUBLIC_KEY=$keys/release1.pub;$keys/release2.pub"
    ORVANTA_TIMESTAMP_KEY="$keys/timestamp1.pem"
    "ORVANTA_UPDATE_TIMESTAMP_KEY=$keys/timestamp1.pub;$keys/timestamp2.pub"
    ORVANTA_UPDATE_BASE_URL=https://127.0.0.1:5443
    ORVANTA_RELEASE_BUILD_DIR="$work/refused-build")
common_unset=(ORVANTA_PUBLISHED_MANIFEST ORVANTA_ENGINE_EXE ORVANTA_CODESIGN_CERT ORVANTA_CODESIGN_KEY
    ORVANTA_SIGNING_KEY_PASS ORVANTA_TIMESTAMP_KEY_PASS)

# run_release [VAR=value | -u VAR]... -- ARGS...
# The release command with the common environment, changed as given.
run_release() {
    local unset=("${common_unset[@]}") set=() a
    while [ "$1" != -- ]; do
        if [ "$1" = -u ]; then
            unset+=("$2")
            shift
        else
            set+=("$1")
        fi
        shift
    done
    shift
    local envargs=()
    for a in "${unset[@]}"; do
        envargs+=(-u "$a")
    done
    for a in "${common_env[@]}"; do
        [[ " ${unset[*]} " == *" ${a%%=*} "* ]] || envargs+=("$a")
    done
    env "${envargs[@]}" "${set[@]}" bash "$release" "$@"
}

# A fingerprint of a folder's files and their contents ("" when absent).
folder_state() {
    [ -e "$1" ] || return 0
    (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum; find . | sort)
}

# refused NAME PATTERN [VAR=value | -u VAR]... -- ARGS...
# Runs the command with the common environment changed as given; it must fail
# with a message matching PATTERN (grep -E), build nothing and leave the
# output folder (the argument after the URL) as it was.
refused() {
    local name=$1 pattern=$2
    shift 2
    local settings=()
    while [ "$1" != -- ]; do
        settings+=("$1")
        shift
    done
    shift
    local folder=""
    local a
    for a in "$@"; do
        case $a in "$work"/*) folder=$a ;; esac
    done
    local before
    before=$(folder_state "$folder")
    local out rc
    out=$(run_release "${settings[@]}" -- "$@" 2>&1)
    rc=$?
    [ $rc -ne 0 ] || fail "$name: not refused: $out"
    grep -Eq -- "$pattern" <<<"$out" || fail "$name: the message does not say /$pattern/: $out"
    [ ! -e "$work/refused-build" ] || fail "$name: a build tree was made before the refusal"
    rm -rf "$work/refused-build"
    [ "$(folder_state "$folder")" = "$before" ] || fail "$name: the output folder $folder changed"
}

# --- Fixtures for the refusals ------------------------------------------------
openssl ecparam -name secp384r1 -genkey -noout -out "$work/p384.pem" 2>/dev/null || fail "no P-384 key"
# The release key under a passphrase, as a vendor keeps it offline.
openssl ec -in "$keys/release1.pem" -aes256 -passout pass:offline-secret -out "$work/release1-locked.pem" 2>/dev/null ||
    fail "no passphrase-protected key"
echo "not a key" >"$work/not-a-key.pem"
# Published an hour ahead of this clock (allowed: less than a day), so that
# the default sequence, the clock, lies below it.
pub_seq=$(($(date -u +%s) + 3600))
cat >"$work/published.json" <<EOF
{
  "versionCode": 131,
  "version": "1.3.1",
  "downloadUrl": "https://127.0.0.1:5443/downloads/OrvantaPro-Setup-v1.3.1.exe",
  "sha256": "$(printf '%064d' 0)",
  "size": 1000,
  "sequence": $pub_seq
}
EOF
mkdir -p "$work/held/downloads" "$work/cluttered/build"
cp "$work/published.json" "$work/held/latest.json"
echo "signature" >"$work/held/latest.json.sig"
touch "$work/cluttered/build/CMakeCache.txt"

url=https://127.0.0.1:5443
r="$work/refused"
# Rows that are not about the published documents stand as the first release.
F=--first-release
now=$(date -u +%s)

# --- Refusals: the signing key first ----------------------------------------
# A missing engine in these rows shows that the key is checked before it.
refused "no signing key" "ORVANTA_SIGNING_KEY is not set" -u ORVANTA_SIGNING_KEY -- 1.3.1 131 $url "$r" /no/engine.exe
refused "unreadable signing key" "ORVANTA_SIGNING_KEY .* cannot be read" ORVANTA_SIGNING_KEY=/no/key.pem \
    -- 1.3.1 131 $url "$r" /no/engine.exe
refused "signing key not P-256" "not an ECDSA P-256 private key" ORVANTA_SIGNING_KEY="$work/p384.pem" \
    -- 1.3.1 131 $url "$r" /no/engine.exe
refused "signing key not pinned" "not among the pinned release keys \\(ORVANTA_UPDATE_PUBLIC_KEY\\)" \
    ORVANTA_SIGNING_KEY="$keys/other.pem" -- 1.3.1 131 $url "$r" /no/engine.exe
refused "signing key not pinned: the next key alone is listed" "not among the pinned release keys" \
    ORVANTA_UPDATE_PUBLIC_KEY="$keys/release2.pub" -- 1.3.1 131 $url "$r" /no/engine.exe
refused "the committed list names no key of the bench" "not among the pinned release keys.*packaging/release-keys\\.pem" \
    -u ORVANTA_UPDATE_PUBLIC_KEY -- 1.3.1 131 $url "$r" /no/engine.exe
refused "a listed file holds no public key" "holds no public key" \
    "ORVANTA_UPDATE_PUBLIC_KEY=$keys/release1.pub;$work/not-a-key.pem" -- 1.3.1 131 $url "$r" /no/engine.exe
refused "a listed key cannot be read" "cannot read '/no/list.pem'" \
    "ORVANTA_UPDATE_PUBLIC_KEY=$keys/release1.pub;/no/list.pem" -- 1.3.1 131 $url "$r" /no/engine.exe
refused "signing key under a passphrase, none given and no terminal" \
    "cannot be read without a passphrase: set ORVANTA_SIGNING_KEY_PASS" ORVANTA_SIGNING_KEY="$work/release1-locked.pem" \
    -- 1.3.1 131 $url "$r" /no/engine.exe </dev/null
refused "signing key under a passphrase, a wrong one given" "or its passphrase is wrong" \
    ORVANTA_SIGNING_KEY="$work/release1-locked.pem" ORVANTA_SIGNING_KEY_PASS=guess -- 1.3.1 131 $url "$r" /no/engine.exe
refused "no timestamp key" "ORVANTA_TIMESTAMP_KEY is not set" -u ORVANTA_TIMESTAMP_KEY \
    -- 1.3.1 131 $url "$r" /no/engine.exe
refused "a release key as the timestamp key" "the timestamp key's public half is not among the pinned timestamp keys" \
    ORVANTA_TIMESTAMP_KEY="$keys/release1.pem" -- 1.3.1 131 $url "$r" /no/engine.exe
refused "the committed timestamp list names no key of the bench" \
    "not among the pinned timestamp keys.*packaging/timestamp-keys\\.pem" -u ORVANTA_UPDATE_TIMESTAMP_KEY \
    -- 1.3.1 131 $url "$r" /no/engine.exe
refused "a key pinned in both roles" "pinned both as a release key and as a timestamp key" \
    "ORVANTA_UPDATE_TIMESTAMP_KEY=$keys/timestamp1.pub;$keys/release2.pub" -- 1.3.1 131 $url "$r" /no/engine.exe

# --- Refusals: the rest, each before the build --------------------------------
refused "no published documents and not the first release" "no published documents to compare against" \
    -- 1.3.1 131 $url "$r" "$engine"
refused "first release with published documents" "--first-release with ORVANTA_PUBLISHED_MANIFEST" \
    ORVANTA_PUBLISHED_MANIFEST="$work/published.json" -- $F --sequence $((pub_seq + 1)) 1.3.2 132 $url "$r" "$engine"
refused "sequence two days ahead of the clock" "more than a day ahead of this host's clock" \
    -- $F --sequence $((now + 2 * day)) 1.3.1 131 $url "$r" "$engine"
refused "rollout above 1000 per mille" "--rollout '1001': a share in per mille" \
    -- $F --rollout 1001 1.3.1 131 $url "$r" "$engine"
refused "no update service address" "ORVANTA_UPDATE_BASE_URL is not set" -u ORVANTA_UPDATE_BASE_URL \
    -- $F 1.3.1 131 $url "$r" "$engine"
refused "update service address over plain http" "ORVANTA_UPDATE_BASE_URL 'http://updates.example'" \
    ORVANTA_UPDATE_BASE_URL=http://updates.example -- $F 1.3.1 131 $url "$r" "$engine"
refused "version code not above the published one" "version code 131 is not above 131" \
    ORVANTA_PUBLISHED_MANIFEST="$work/published.json" -- --sequence $((pub_seq + 1)) 1.3.1 131 $url "$r" "$engine"
refused "version code below the published one" "version code 130 is not above 131" \
    ORVANTA_PUBLISHED_MANIFEST="$work/published.json" -- --sequence $((pub_seq + 1)) 1.3.0 130 $url "$r" "$engine"
refused "sequence not above the published one" "sequence $pub_seq is not above $pub_seq" \
    ORVANTA_PUBLISHED_MANIFEST="$work/published.json" -- --sequence $pub_seq 1.3.2 132 $url "$r" "$engine"
refused "default sequence (the clock) below the published one" "sequence [0-9]+ is not above $pub_seq" \
    ORVANTA_PUBLISHED_MANIFEST="$work/published.json" -- 1.3.2 132 $url "$r" "$engine"
refused "published manifest that is not there" "ORVANTA_PUBLISHED_MANIFEST '/no/latest.json' cannot be read" \
    ORVANTA_PUBLISHED_MANIFEST=/no/latest.json -- 1.3.2 132 $url "$r" "$engine"
refused "output folder holds a release" "already holds a release: give --replace" \
    -- $F 1.3.2 132 $url "$work/held" "$engine"
refused "output folder holds more than a release" "holds more than a release \\(build \\)" \
    -- $F --replace 1.3.2 132 $url "$work/cluttered" "$engine"
refused "build tree inside the output folder" "is inside OUT_DIR" ORVANTA_RELEASE_BUILD_DIR="$r/build" \
    -- $F 1.3.1 131 $url "$r" "$engine"
refused "sequence zero" "--sequence '0'" -- $F --sequence 0 1.3.1 131 $url "$r" "$engine"
refused "sequence of 19 digits" "--sequence '1000000000000000000'" \
    -- $F --force --sequence 1000000000000000000 1.3.1 131 $url "$r" "$engine"
refused "lifetime zero" "--lifetime-days '0'" -- $F --lifetime-days 0 1.3.1 131 $url "$r" "$engine"
refused "lifetime not a number" "--lifetime-days '7d'" -- $F --lifetime-days 7d 1.3.1 131 $url "$r" "$engine"
refused "no engine" "no engine: give ENGINE_EXE" -- $F 1.3.1 131 $url "$r"
refused "engine not found" "engine not found: /no/engine.exe" -- $F 1.3.1 131 $url "$r" /no/engine.exe
refused "previous release missing" "--previous '/no/release' does not exist" \
    -- $F --previous /no/release 1.3.1 131 $url "$r" "$engine"
mkdir -p "$work/not-a-release"
refused "previous release without version.json" "--previous: .* holds no version.json" \
    -- $F --previous "$work/not-a-release" 1.3.1 131 $url "$r" "$engine"
mkdir -p "$work/release-132"
echo '{"versionCode": 132, "version": "1.3.2"}' >"$work/release-132/version.json"
refused "previous release not older" "is release 1.3.2 \(code 132\), not below code 132" \
    -- $F --previous "$work/release-132" 1.3.2 132 $url "$r" "$engine"
for base in "http://127.0.0.1:80@evil.example" "http://127.0.0.1@evil.example" "http://user:pw@localhost" \
    "http://evil.example" "http://[::1]:5050" "http://127.0.0.10" "http://localhost.evil.example" \
    "HTTPS://updates.example" "ftp://127.0.0.1" "https://"; do
    refused "download base $base" "DOWNLOAD_BASE_URL" -- $F 1.3.1 131 "$base" "$r" "$engine"
done

# The value of "key": in a manifest.
value() {
    sed -n "s/^  \"$2\": \"\\{0,1\\}\\([^\",]*\\)\"\\{0,1\\},\\{0,1\\}\$/\\1/p" "$1"
}
# The verify command the release command printed, run as given.
run_printed_verify() {
    local printed=$1 name=$2
    local cmd
    cmd=$(sed -n '/^check the pair with:/{n;p}' <<<"$printed" | sed 's/^  //')
    [ -n "$cmd" ] || {
        fail "$name: no verify command printed"
        return
    }
    case $cmd in *"$work/build"*) fail "$name: the verify command points into the build tree: $cmd" ;; esac
    bash -c "$cmd" >/dev/null 2>&1 || fail "$name: the printed verify command fails: $cmd"
}

# --- A signed release, with Authenticode -----------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/codesign.key" -out "$work/codesign.crt" \
    -subj "/CN=Orvanta Pro Test Publisher" -days 2 >/dev/null 2>&1 || fail "no throwaway certificate"
t0=$(date -u +%s)
out=$(run_release ORVANTA_RELEASE_BUILD_DIR="$work/build" \
    ORVANTA_SIGNING_KEY="$work/release1-locked.pem" ORVANTA_SIGNING_KEY_PASS=offline-secret \
    ORVANTA_CODESIGN_CERT="$work/codesign.crt" ORVANTA_CODESIGN_KEY="$work/codesign.key" -- \
    --first-release 1.3.1 131 http://LOCALHOST:5050 "$work/out" "$engine" 2>&1)
rc=$?
t1=$(date -u +%s)
m="$work/out/latest.json"
ts="$work/out/timestamp.json"
setup="$work/out/downloads/OrvantaPro-Setup-v1.3.1.exe"
# The timestamp verifies with the pinned timestamp key and names the
# release document's exact bytes; the release document verifies with the
# release key only.
check_pair() {
    local name=$1
    openssl dgst -sha256 -verify "$keys/timestamp1.pub" -signature "$ts.sig" "$ts" >/dev/null ||
        fail "$name: the timestamp does not verify with the pinned timestamp key"
    ! openssl dgst -sha256 -verify "$keys/timestamp1.pub" -signature "$m.sig" "$m" >/dev/null 2>&1 ||
        fail "$name: the release document verifies with the timestamp key"
    [ "$(value "$ts" release_sha256)" = "$(sha256sum "$m" | cut -d' ' -f1)" ] ||
        fail "$name: the timestamp does not name the release document's bytes: $(cat "$ts")"
    [ "$(sed -n 's/^  "\([A-Za-z0-9_]*\)": .*/\1/p' "$ts" | tr '\n' ' ')" = "release_sha256 sequence expires " ] ||
        fail "$name: unexpected timestamp keys: $(cat "$ts")"
}
if [ $rc -ne 0 ]; then
    fail "the signed release failed: $out"
else
    run_printed_verify "$out" "release 1.3.1"
    openssl dgst -sha256 -verify "$keys/release1.pub" -signature "$m.sig" "$m" >/dev/null ||
        fail "the manifest does not verify with the pinned key that signed it"
    ! openssl dgst -sha256 -verify "$keys/other.pub" -signature "$m.sig" "$m" >/dev/null 2>&1 ||
        fail "the manifest verifies with a key that did not sign it"
    check_pair "release 1.3.1"
    published=$(cd "$work/out" && find . | sort | tr '\n' ' ')
    [ "$published" = ". ./downloads ./downloads/OrvantaPro-Setup-v1.3.1.exe ./latest.json ./latest.json.sig ./timestamp.json ./timestamp.json.sig " ] ||
        fail "the output folder holds more than what is published: $published"
    # Every key, one a line, in this order, with these values.
    [ "$(sed -n 's/^  "\([A-Za-z0-9]*\)": .*/\1/p' "$m" | tr '\n' ' ')" = \
        "versionCode rollout critical version downloadUrl sha256 size sequence " ] || fail "unexpected keys: $(cat "$m")"
    [ "$(value "$m" versionCode)" = 131 ] || fail "versionCode: $(cat "$m")"
    [ "$(value "$m" rollout)" = 1000 ] && [ "$(value "$m" critical)" = false ] ||
        fail "without --rollout, every installation: $(cat "$m")"
    [ "$(value "$m" version)" = 1.3.1 ] || fail "version: $(cat "$m")"
    [ "$(value "$m" downloadUrl)" = "http://LOCALHOST:5050/downloads/OrvantaPro-Setup-v1.3.1.exe" ] ||
        fail "downloadUrl: $(cat "$m")"
    [ "$(value "$m" sha256)" = "$(sha256sum "$setup" | cut -d' ' -f1)" ] || fail "sha256: $(cat "$m")"
    [ "$(value "$m" size)" = "$(stat -c %s "$setup")" ] || fail "size is not the installer's: $(cat "$m")"
    grep -q '^  "size": [1-9][0-9]*,$' "$m" || fail "size is not a bare number: $(cat "$m")"
    seq1=$(value "$m" sequence)
    exp1=$(value "$ts" expires)
    ((seq1 >= t0 && seq1 <= t1)) || fail "the default sequence $seq1 is not the time of the release ($t0..$t1)"
    [ "$(value "$ts" sequence)" = "$seq1" ] || fail "the timestamp's sequence is not the release's: $(cat "$ts")"
    ((exp1 >= t0 + 7 * day && exp1 <= t1 + 7 * day)) || fail "the default expiry $exp1 is not 7 days on ($t0..$t1)"
    grep -q "^  \"expires\": $exp1$" "$ts" || fail "expires is not the last key, a bare number: $(cat "$ts")"
    pinned="$work/build/updater/keys/pinned_keys.h"
    [ "$(sed -n '/kPinnedKeys/,/};/p' "$pinned" | grep -c 'BEGIN PUBLIC KEY')" = 2 ] &&
        [ "$(sed -n '/kPinnedTimestampKeys/,/};/p' "$pinned" | grep -c 'BEGIN PUBLIC KEY')" = 2 ] ||
        fail "the release does not pin both keys of each role: $(cat "$pinned")"
    grep -q "^ORVANTA_RELEASE_SEQUENCE:STRING=$seq1$" "$work/build/CMakeCache.txt" ||
        fail "the installer was not built with the manifest's sequence $seq1"
    for f in "$work/build/packaging/installer-stage/OrvantaPro.exe" \
        "$work/build/packaging/installer-stage/updater.exe" "$setup"; do
        osslsigncode verify -CAfile "$work/codesign.crt" -in "$f" >"$work/verify.log" 2>&1 ||
            fail "no valid Authenticode signature on $f: $(tail -5 "$work/verify.log")"
        grep -q "SHA256" "$work/verify.log" || fail "$f is not signed with SHA-256"
    done
fi

# --- The next release over it: --replace, a key list in one file -------------
# The list holds comments and two keys, the signing key second: the release
# must pin both, and the printed command must pick the signing key's entry.
{
    echo "# the next key of a rotation"
    cat "$keys/release2.pub"
    echo "# the current key"
    cat "$keys/release1.pub"
} >"$work/list.pem"
cp "$m" "$work/published-131.json"
# 1.3.1's installer, kept apart: the next release patches from it.
cp "$setup" "$work/previous-131.exe"
seq2=$((${seq1:-0} + 1))
out=$(run_release ORVANTA_RELEASE_BUILD_DIR="$work/build" ORVANTA_UPDATE_PUBLIC_KEY="$work/list.pem" \
    ORVANTA_PUBLISHED_MANIFEST="$work/published-131.json" -- --replace --sequence $seq2 --lifetime-days 5 --rollout 100 --critical \
    --previous "$work/previous-131.exe" 1.3.2 132 http://LOCALHOST:5050 "$work/out" "$engine" 2>&1)
rc=$?
t2=$(date -u +%s)
if [ $rc -ne 0 ]; then
    fail "the replacing release failed: $out"
else
    run_printed_verify "$out" "release 1.3.2"
    openssl dgst -sha256 -verify "$keys/release1.pub" -signature "$m.sig" "$m" >/dev/null ||
        fail "release 1.3.2 does not verify with the pinned key that signed it"
    published=$(cd "$work/out" && find . | sort | tr '\n' ' ')
    [ "$published" = ". ./downloads ./downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe ./downloads/OrvantaPro-Setup-v1.3.2.exe ./latest.json ./latest.json.sig ./timestamp.json ./timestamp.json.sig " ] ||
        fail "the replaced release is still published, or the patch is not: $published"
    # The patch installer, named in the signed document after the full one.
    patch="$work/out/downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe"
    [ "$(sed -n 's/^  "\([A-Za-z0-9]*\)": .*/\1/p' "$m" | tr '\n' ' ')" = \
        "versionCode rollout critical version downloadUrl sha256 size sequence patchUrl patchSha256 patchSize patchBaseVersionCode patchBaseFingerprint " ] ||
        fail "unexpected keys with a patch: $(cat "$m")"
    [ "$(value "$m" patchUrl)" = "http://LOCALHOST:5050/downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe" ] &&
        [ "$(value "$m" patchSha256)" = "$(sha256sum "$patch" | cut -d' ' -f1)" ] &&
        [ "$(value "$m" patchSize)" = "$(stat -c %s "$patch")" ] &&
        [ "$(value "$m" patchBaseVersionCode)" = 131 ] || fail "the patch keys: $(cat "$m")"
    # The fingerprint: the SHA-256 of the sha256sum listing of 1.3.1's
    # program files, as its installer carries them.
    rm -rf "$work/unpacked-131"
    7z x -y -o"$work/unpacked-131" "$work/previous-131.exe" >/dev/null
    listing=$(cd "$work/unpacked-131" && for f in OrvantaPro.exe updater.exe core-engine.exe; do
        echo "$(sha256sum "$f.staged" | cut -d' ' -f1)  $f"
    done)
    [ "$(value "$m" patchBaseFingerprint)" = "$(sha256sum <<<"$listing" | cut -d' ' -f1)" ] ||
        fail "the fingerprint is not that of 1.3.1's program files: $(cat "$m")"
    # Unchanged files carry nothing: the engine is the same in both releases,
    # and the programs differ in their version alone.
    grep -q 'core-engine.exe" same ' "$work/build/packaging/installer-patch/patch.nsh" &&
        grep -q 'updater.exe" patch ' "$work/build/packaging/installer-patch/patch.nsh" ||
        fail "how the files are carried: $(cat "$work/build/packaging/installer-patch/patch.nsh")"
    # From a folder of installed files that lacks the engine (a file new in
    # this release): the engine is carried whole, and the fingerprint lists
    # only the files the base has.
    rm -rf "$work/base-no-engine" "$work/patch-whole"
    mkdir -p "$work/base-no-engine"
    for f in OrvantaPro.exe updater.exe version.json; do
        cp "$work/unpacked-131/$f.staged" "$work/base-no-engine/$f"
    done
    stage="$work/build/packaging/installer-stage"
    if bash "$src/packaging/make-patch.sh" "$work/base-no-engine" "$stage" "$work/patch-whole" "$work/patch-whole/out" \
        -- -DVERSION=1.3.2 -DVERSION_CODE=132 -DSTAGE_DIR="$stage" -DICON="$src/resources/app.ico" >"$work/patch-whole.log" 2>&1; then
        grep -q 'core-engine.exe" whole "-" ' "$work/patch-whole/patch.nsh" ||
            fail "a file new in the release is not carried whole: $(cat "$work/patch-whole/patch.nsh")"
        [ ! -e "$work/patch-whole/core-engine.exe.pat" ] || fail "a patch was made for a file the base lacks"
        [ "$(cut -d' ' -f3 "$work/patch-whole/base.sha256" | tr '\n' ' ')" = "OrvantaPro.exe updater.exe " ] ||
            fail "the base listing: $(cat "$work/patch-whole/base.sha256")"
        [ -s "$work/patch-whole/out/OrvantaPro-Patch-v1.3.1-v1.3.2.exe" ] || fail "no patch installer from the folder"
    else
        fail "make-patch from a folder of installed files failed: $(cat "$work/patch-whole.log")"
    fi
    check_pair "release 1.3.2"
    [ "$(value "$m" versionCode)" = 132 ] && [ "$(value "$m" sequence)" = $seq2 ] ||
        fail "release 1.3.2 manifest: $(cat "$m")"
    [ "$(value "$m" rollout)" = 100 ] && [ "$(value "$m" critical)" = true ] ||
        fail "release 1.3.2 with --rollout 100 --critical: $(cat "$m")"
    exp2=$(value "$ts" expires)
    ((exp2 >= t1 + 5 * day && exp2 <= t2 + 5 * day)) || fail "--lifetime-days 5 gave expiry $exp2"
    pinned="$work/build/updater/keys/pinned_keys.h"
    [ "$(sed -n '/kPinnedKeys/,/};/p' "$pinned" | grep -c 'BEGIN PUBLIC KEY')" = 2 ] ||
        fail "the release does not pin both keys of the list: $(cat "$pinned")"
    for k in release1 release2; do
        body=$(grep -v -- ----- "$keys/$k.pub" | tr -d '\n')
        [ "$(tr -d '\n' <"$pinned" | sed 's/\\n//g' | grep -c -- "$body")" = 1 ] || fail "$k is not pinned"
    done
fi

# --- Refresh -------------------------------------------------------------------
# refresh_refused NAME PATTERN FOLDER [VAR=value | -u VAR]... [-- OPTIONS...]
refresh_refused() {
    local name=$1 pattern=$2 folder=$3
    shift 3
    local settings=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        settings+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    local before out rc
    before=$(folder_state "$folder")
    out=$(run_release "${settings[@]}" -- --refresh "$@" "$folder" 2>&1)
    rc=$?
    [ $rc -ne 0 ] || fail "refresh, $name: not refused: $out"
    grep -Eq -- "$pattern" <<<"$out" || fail "refresh, $name: the message does not say /$pattern/: $out"
    [ "$(folder_state "$folder")" = "$before" ] || fail "refresh, $name: the folder changed"
}
cases="$work/refresh-cases"
mkdir -p "$cases/tampered" "$cases/no-timestamp" "$cases/empty"
cp "$m" "$m.sig" "$ts" "$ts.sig" "$cases/tampered/"
sed -i 's/LOCALHOST/localhost/' "$cases/tampered/latest.json"
cp "$m" "$m.sig" "$cases/no-timestamp/"
refresh_refused "unpinned timestamp key" "not among the pinned timestamp keys" "$work/out" \
    ORVANTA_TIMESTAMP_KEY="$keys/other.pem"
refresh_refused "signed with a release key" "the timestamp key's public half is not among the pinned timestamp keys" \
    "$work/out" ORVANTA_TIMESTAMP_KEY="$keys/release1.pem"
refresh_refused "no release in the folder" "holds no release" "$cases/empty"
refresh_refused "release document changed since it was signed" "does not verify .* with any pinned release key" \
    "$cases/tampered"
refresh_refused "no timestamp to follow" "holds no timestamp.json" "$cases/no-timestamp"
refresh_refused "sequence not above the timestamp's" "sequence $seq2 is not above the timestamp's $seq2" "$work/out" \
    -- --sequence $seq2
refresh_refused "sequence two days ahead of the clock" "more than a day ahead of this host's clock" "$work/out" \
    -- --sequence $(($(date -u +%s) + 2 * day))
refresh_refused "expiry not later" "is not later than the timestamp's" "$work/out" -- --lifetime-days 1

cp "$m" "$work/before.json"
cp "$m.sig" "$work/before.json.sig"
cp "$ts" "$work/before-timestamp.json"
cp "$ts.sig" "$work/before-timestamp.json.sig"
setup_sum=$(sha256sum "$work/out/downloads/OrvantaPro-Setup-v1.3.2.exe")
# The timestamp key alone: no release key anywhere in the environment, the
# release keys' public halves only.
out=$(run_release ORVANTA_RELEASE_BUILD_DIR="$work/refresh-build" ORVANTA_UPDATE_PUBLIC_KEY="$work/list.pem" \
    -u ORVANTA_SIGNING_KEY -- --refresh "$work/out" 2>&1)
rc=$?
t3=$(date -u +%s)
if [ $rc -ne 0 ]; then
    fail "the refresh failed: $out"
else
    run_printed_verify "$out" "refresh"
    check_pair "refresh"
    cmp -s "$m" "$work/before.json" && cmp -s "$m.sig" "$work/before.json.sig" ||
        fail "the refresh changed the release document or its signature"
    ! openssl dgst -sha256 -verify "$keys/timestamp1.pub" -signature "$work/before-timestamp.json.sig" "$ts" \
        >/dev/null 2>&1 || fail "the old signature still verifies the new timestamp: nothing changed"
    # Every key of the timestamp before and after: only sequence and expires
    # differ.
    for k in release_sha256 sequence expires; do
        b=$(value "$work/before-timestamp.json" "$k")
        a=$(value "$ts" "$k")
        [ -n "$b" ] && [ -n "$a" ] || fail "refresh: key $k missing (before '$b', after '$a')"
        case $k in
        sequence) ((a > b)) || fail "refresh: sequence $a is not above $b" ;;
        expires) ((a > b && a >= t2 + 7 * day && a <= t3 + 7 * day)) ||
            fail "refresh: expires $a is not later than $b, 7 days on" ;;
        *) [ "$a" = "$b" ] || fail "refresh changed $k: '$b' -> '$a'" ;;
        esac
    done
    [ "$(sha256sum "$work/out/downloads/OrvantaPro-Setup-v1.3.2.exe")" = "$setup_sum" ] ||
        fail "the refresh changed the installer"
    [ ! -e "$work/refresh-build" ] || fail "the refresh made a build tree"
    published=$(cd "$work/out" && find . | sort | tr '\n' ' ')
    [ "$published" = ". ./downloads ./downloads/OrvantaPro-Patch-v1.3.1-v1.3.2.exe ./downloads/OrvantaPro-Setup-v1.3.2.exe ./latest.json ./latest.json.sig ./timestamp.json ./timestamp.json.sig " ] ||
        fail "the refresh left more in the folder: $published"
fi

# --- Widen, halt, resume: --set-rollout ------------------------------------------
# The release key signs the new share (a release decision), the timestamp
# key a fresh timestamp for the new bytes; nothing is built, and nothing
# but the share changes, so every installation keeps its bucket.
rollout_refused() {
    local name=$1 pattern=$2
    shift 2
    local before out rc
    before=$(folder_state "$work/out")
    out=$(run_release ORVANTA_RELEASE_BUILD_DIR="$work/rollout-build" ORVANTA_UPDATE_PUBLIC_KEY="$work/list.pem" "$@" 2>&1)
    rc=$?
    [ $rc -ne 0 ] || fail "set-rollout, $name: not refused: $out"
    grep -Eq -- "$pattern" <<<"$out" || fail "set-rollout, $name: the message does not say /$pattern/: $out"
    [ "$(folder_state "$work/out")" = "$before" ] || fail "set-rollout, $name: the folder changed"
}
rollout_refused "without the release key" "ORVANTA_SIGNING_KEY is not set" -u ORVANTA_SIGNING_KEY -- --set-rollout 0 "$work/out"
rollout_refused "share above 1000" "a share in per mille" -- --set-rollout 1001 "$work/out"
rollout_refused "share with a sign" "a share in per mille" -- --set-rollout -5 "$work/out"
rollout_refused "with --critical" "usage" -- --set-rollout 5 --critical "$work/out"
last_stamp=$(value "$ts" sequence)
for share in 0 250; do
    cp "$m" "$work/before.json"
    out=$(run_release ORVANTA_RELEASE_BUILD_DIR="$work/rollout-build" ORVANTA_UPDATE_PUBLIC_KEY="$work/list.pem" \
        -- --set-rollout $share --sequence $((last_stamp + 1)) "$work/out" 2>&1)
    rc=$?
    if [ $rc -ne 0 ]; then
        fail "set-rollout $share failed: $out"
        continue
    fi
    run_printed_verify "$out" "set-rollout $share"
    check_pair "set-rollout $share"
    openssl dgst -sha256 -verify "$keys/release1.pub" -signature "$m.sig" "$m" >/dev/null ||
        fail "set-rollout $share: the release document does not verify with the release key"
    [ "$(value "$m" rollout)" = $share ] || fail "set-rollout $share: $(cat "$m")"
    # Only the share's line differs, and it stays where the launcher reads.
    [ "$(grep -v '"rollout"' "$m")" = "$(grep -v '"rollout"' "$work/before.json")" ] ||
        fail "set-rollout $share changed more than the share: $(diff "$work/before.json" "$m")"
    (($(grep -b -o '"rollout"' "$m" | cut -d: -f1) < 200)) || fail "set-rollout $share: the share moved: $(cat "$m")"
    [ "$(value "$m" critical)" = true ] || fail "set-rollout $share dropped critical: $(cat "$m")"
    (($(value "$ts" sequence) == last_stamp + 1)) || fail "set-rollout $share: timestamp sequence $(value "$ts" sequence)"
    last_stamp=$(value "$ts" sequence)
    [ "$(sha256sum "$work/out/downloads/OrvantaPro-Setup-v1.3.2.exe")" = "$setup_sum" ] ||
        fail "set-rollout $share changed the installer"
    [ ! -e "$work/rollout-build" ] || fail "set-rollout $share made a build tree"
done
rollout_refused "timestamp sequence not above" "is not above the timestamp's" -- --set-rollout 5 --sequence $last_stamp "$work/out"

# --- A development build without the test bench still has an installer --------
# It packs the engine stand-in, which the bench would otherwise build.
rm -rf "$work/dev-build"
if ! cmake -S "$src" -B "$work/dev-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DORVANTA_BUILD_TESTS=OFF >"$work/dev-build.log" 2>&1 ||
    ! cmake --build "$work/dev-build" --target installer >>"$work/dev-build.log" 2>&1; then
    fail "a development build with ORVANTA_BUILD_TESTS=OFF does not build its installer: $(tail -5 "$work/dev-build.log")"
else
    [ -s "$work/dev-build/packaging/OrvantaPro-Setup-v1.3.0.exe" ] || fail "no development installer"
    cmp -s "$work/dev-build/bin/engine_standin.exe" "$work/dev-build/packaging/installer-stage/core-engine.exe" ||
        fail "the development installer does not pack the engine stand-in"
fi

[ $failures -eq 0 ] && echo "release command: all checks passed"
exit $((failures > 0))
