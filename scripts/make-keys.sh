#!/usr/bin/env bash
# Makes throwaway signing keys for the test bench and the main job:
#   DIR/release1.pem .pub     signs test release documents; pinned as a release key
#   DIR/release2.pem .pub     the next release key of a rotation; pinned
#   DIR/timestamp1.pem .pub   signs test timestamps; pinned as a timestamp key
#   DIR/timestamp2.pem .pub   the next timestamp key of a rotation; pinned
#   DIR/other.pem .pub        a key nobody pins
# ECDSA P-256, as both roles use. Kept when present. Never use these for a
# real release: a release's private keys stay off the build tree and out of
# the repository.
set -euo pipefail
dir="${1:?usage: make-keys.sh DIR}"
mkdir -p "$dir"
for name in release1 release2 timestamp1 timestamp2 other; do
    [ -f "$dir/$name.pem" ] && [ -f "$dir/$name.pub" ] && continue
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/$name.pem.tmp"
    openssl ec -in "$dir/$name.pem.tmp" -pubout -out "$dir/$name.pub" 2>/dev/null
    mv -f "$dir/$name.pem.tmp" "$dir/$name.pem"
done
