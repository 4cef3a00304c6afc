#!/usr/bin/env bash
# Makes throwaway release signing keys for the test bench and the main job:
#   DIR/release1.pem .pub   signs test releases; pinned
#   DIR/release2.pem .pub   the next key of a rotation; pinned
#   DIR/other.pem .pub      a key nobody pins
# ECDSA P-256, as a release key. Kept when present. Never use these for a
# real release: the private key of a release stays off the build tree and
# out of the repository.
set -euo pipefail
dir="${1:?usage: make-keys.sh DIR}"
mkdir -p "$dir"
for name in release1 release2 other; do
    [ -f "$dir/$name.pem" ] && [ -f "$dir/$name.pub" ] && continue
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/$name.pem.tmp"
    openssl ec -in "$dir/$name.pem.tmp" -pubout -out "$dir/$name.pub" 2>/dev/null
    mv -f "$dir/$name.pem.tmp" "$dir/$name.pem"
done
