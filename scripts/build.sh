#!/usr/bin/env bash
# Installs what is missing and cross-builds the programs, the test bench and
# the benchmarks into ORVANTA_BUILD_DIR (default build/). Idempotent; run as
# root (or with sudo) on Debian 12.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"

# Throwaway keys: the bench's updater pins two release keys and two
# timestamp keys (a rotation of each), and the tests sign with them.
bash "$root/scripts/make-keys.sh" "$build/keys"

# The local update service's HTTPS port stands in for the update service.
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DORVANTA_UPDATE_BASE_URL=https://127.0.0.1:5443 \
    "-DORVANTA_UPDATE_PUBLIC_KEY=$build/keys/release1.pub;$build/keys/release2.pub" \
    "-DORVANTA_UPDATE_TIMESTAMP_KEY=$build/keys/timestamp1.pub;$build/keys/timestamp2.pub"
cmake --build "$build"
