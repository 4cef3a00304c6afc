#!/usr/bin/env bash
# The release command: it refuses to make an unsigned release or one whose
# download base breaks the updater's address rule, and a signed release
# verifies with the signing key's public half; with a code-signing
# certificate, the programs and the installer carry Authenticode signatures.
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
rm -rf "$work/out" "$work/refused"
mkdir -p "$work"

# --- Refusals: no key, addresses the updater would refuse -----------------
out=$(env -u ORVANTA_SIGNING_KEY bash "$release" 1.3.1 131 https://updates.example "$work/refused" "$engine" 2>&1)
rc=$?
[ $rc -ne 0 ] || fail "made a release without ORVANTA_SIGNING_KEY"
grep -q "ORVANTA_SIGNING_KEY" <<<"$out" || fail "no clear message without a signing key: $out"

for base in "http://127.0.0.1:80@evil.example" "http://127.0.0.1@evil.example" "http://user:pw@localhost" \
    "http://evil.example" "http://[::1]:5050" "http://127.0.0.10" "http://localhost.evil.example" \
    "HTTPS://updates.example" "ftp://127.0.0.1" "https://"; do
    out=$(ORVANTA_SIGNING_KEY="$keys/release1.pem" bash "$release" 1.3.1 131 "$base" "$work/refused" "$engine" 2>&1)
    rc=$?
    [ $rc -ne 0 ] || fail "accepted the download base $base"
    grep -q "DOWNLOAD_BASE_URL" <<<"$out" || fail "no clear message for $base: $out"
done
[ ! -e "$work/refused/latest.json" ] || fail "a refused release left a manifest behind"

# --- A signed release, with Authenticode -----------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/codesign.key" -out "$work/codesign.crt" \
    -subj "/CN=Orvanta Pro Test Publisher" -days 2 >/dev/null 2>&1 || fail "no throwaway certificate"
out=$(ORVANTA_SIGNING_KEY="$keys/release1.pem" ORVANTA_UPDATE_PUBLIC_KEY="$keys/release2.pub" \
    ORVANTA_CODESIGN_CERT="$work/codesign.crt" ORVANTA_CODESIGN_KEY="$work/codesign.key" \
    ORVANTA_RELEASE_BUILD_DIR="$work/build" \
    bash "$release" 1.3.1 131 http://LOCALHOST:5050 "$work/out" "$engine" 2>&1)
rc=$?
if [ $rc -ne 0 ]; then
    fail "the signed release failed: $out"
else
    grep -q "openssl dgst -sha256 -verify" <<<"$out" || fail "the verify command was not printed"
    openssl dgst -sha256 -verify "$keys/release1.pub" -signature "$work/out/latest.json.sig" \
        "$work/out/latest.json" >/dev/null || fail "the manifest does not verify with the signing key"
    ! openssl dgst -sha256 -verify "$keys/other.pub" -signature "$work/out/latest.json.sig" \
        "$work/out/latest.json" >/dev/null 2>&1 || fail "the manifest verifies with a key that did not sign it"
    grep -q '"downloadUrl": "http://LOCALHOST:5050/downloads/OrvantaPro-Setup-v1.3.1.exe"' "$work/out/latest.json" ||
        fail "unexpected manifest: $(cat "$work/out/latest.json")"
    pinned="$work/build/updater/keys/pinned_keys.h"
    [ "$(grep -c 'BEGIN PUBLIC KEY' "$pinned")" = 2 ] || fail "the release does not pin both keys: $(cat "$pinned")"
    for f in "$work/build/packaging/installer-stage/OrvantaPro.exe" \
        "$work/build/packaging/installer-stage/updater.exe" \
        "$work/out/downloads/OrvantaPro-Setup-v1.3.1.exe"; do
        osslsigncode verify -CAfile "$work/codesign.crt" -in "$f" >"$work/verify.log" 2>&1 ||
            fail "no valid Authenticode signature on $f: $(tail -5 "$work/verify.log")"
        grep -q "SHA256" "$work/verify.log" || fail "$f is not signed with SHA-256"
    done
fi

[ $failures -eq 0 ] && echo "release command: all checks passed"
exit $((failures > 0))
