#!/usr/bin/env bash
# Makes the patch installer of a release: per-file VPatch patches from the
# release before it, packed by orvanta.nsi in its patch mode.
#
#   packaging/make-patch.sh BASE STAGE_DIR WORK_DIR OUT_DIR -- MAKENSIS_DEFINES...
#   packaging/make-patch.sh --describe BASE
#
# BASE is the previous release: its full installer (unpacked with 7z), a
# folder holding its program files and version.json (an installed release),
# or a published release folder (its downloads/OrvantaPro-Setup-v*.exe).
# STAGE_DIR holds this release's program files and payload-sizes.nsh, as for
# the full installer; MAKENSIS_DEFINES are the full installer's -D options
# (VERSION, VERSION_CODE, SEQUENCE, ...), STAGE_DIR among them.
#
# Writes OUT_DIR/OrvantaPro-Patch-v<base version>-v<VERSION>.exe, and in
# WORK_DIR (emptied first) what it was made from: patch.nsh, the patches,
# base.sha256 (the base's program files as sha256sum lists them, in the
# order of the swap) and patch.env, for the release command:
#   PATCH_FILE, PATCH_BASE_VERSION, PATCH_BASE_CODE and PATCH_FINGERPRINT,
#   the SHA-256 of base.sha256's bytes: the fingerprint of the installed
#   files that the patch applies to.
# --describe prints the base's version code and version, a blank between,
# and makes nothing: the release command checks them before it builds.
set -euo pipefail

die() {
    echo "make-patch: $*" >&2
    exit 1
}
root=$(cd "$(dirname "$0")/.." && pwd)
# The program files, in the order of the swap.
programs=(OrvantaPro.exe updater.exe core-engine.exe)

# unpack_base BASE DIR: the base release's program files and version.json
# into DIR; base_code and base_version from that version.json.
unpack_base() {
    local base=$1 dir=$2 setups f names=()
    if [ -d "$base" ] && [ ! -f "$base/version.json" ] && [ -d "$base/downloads" ]; then
        setups=("$base"/downloads/OrvantaPro-Setup-v*.exe)
        [ ${#setups[@]} -eq 1 ] && [ -f "${setups[0]}" ] ||
            die "'$base' is a release folder without exactly one downloads/OrvantaPro-Setup-v*.exe"
        base=${setups[0]}
    fi
    mkdir -p "$dir"
    if [ -f "$base" ]; then
        command -v 7z >/dev/null || die "7z not found (scripts/install-deps.sh installs it)"
        # The full installer writes each file as "<name>.staged" before its swap.
        for f in "${programs[@]}" version.json; do names+=("$f.staged"); done
        7z x -y -o"$dir/unpacked" "$base" "${names[@]}" >/dev/null ||
            die "'$base' could not be unpacked (is it a full installer of this product?)"
        for f in "${programs[@]}" version.json; do
            [ ! -f "$dir/unpacked/$f.staged" ] || mv "$dir/unpacked/$f.staged" "$dir/$f"
        done
        rm -rf "$dir/unpacked"
    elif [ -d "$base" ]; then
        for f in "${programs[@]}" version.json; do
            [ ! -f "$base/$f" ] || cp "$base/$f" "$dir/$f"
        done
    else
        die "the previous release '$base' is neither an installer nor a folder"
    fi
    [ -f "$dir/version.json" ] || die "'$base' holds no version.json: not a release of this product"
    local json
    json=$(head -c 1024 "$dir/version.json")
    base_code=$(grep -o '"versionCode": [0-9]*' <<<"$json" | head -1 | grep -o '[0-9]*$' || true)
    base_version=$(grep -o '"version": "[A-Za-z0-9._-]*"' <<<"$json" | head -1 | sed 's/.*: "\(.*\)"/\1/' || true)
    [ -n "$base_code" ] && [ -n "$base_version" ] ||
        die "the version.json of '$base' names no versionCode and version"
}

if [ "${1:-}" = --describe ]; then
    [ $# -eq 2 ] || die "usage: $0 --describe BASE"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    unpack_base "$2" "$scratch"
    echo "$base_code $base_version"
    exit 0
fi

[ $# -ge 5 ] && [ "$5" = "--" ] || die "usage: $0 BASE STAGE_DIR WORK_DIR OUT_DIR -- MAKENSIS_DEFINES..."
base=$1
stage=$2
work=$3
out_dir=$4
shift 5

version=
for d in "$@"; do
    case $d in -DVERSION=*) version=${d#-DVERSION=} ;; esac
done
[ -n "$version" ] || die "no -DVERSION= among the defines"
for tool in GenPat makensis sha256sum; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done

rm -rf "$work"
mkdir -p "$work" "$out_dir"
work=$(cd "$work" && pwd)
unpack_base "$base" "$work/base"
[ "$base_version" != "$version" ] || die "the previous release is release $version itself"

# --- Patches ----------------------------------------------------------------------
sha() { sha256sum "$1" | cut -d' ' -f1; }
{
    echo "; Written by make-patch.sh: release $base_version ($base_code) to $version."
    echo "!define PATCH_BASE_VERSION \"$base_version\""
    echo "!define PATCH_BASE_CODE $base_code"
    echo "!macro ForEachPatchedFile MACRO"
} >"$work/patch.nsh"
: >"$work/base.sha256"
i=0
for f in "${programs[@]}"; do
    i=$((i + 1))
    [ -f "$stage/$f" ] || die "'$stage' holds no $f"
    target=$(sha "$stage/$f")
    if [ ! -f "$work/base/$f" ]; then
        how=whole
        from=-
    else
        from=$(sha "$work/base/$f")
        echo "$from  $f" >>"$work/base.sha256"
        if [ "$from" = "$target" ]; then
            how=same
        else
            how=patch
            GenPat "$work/base/$f" "$stage/$f" "$work/$f.pat" >/dev/null || die "GenPat failed on $f"
        fi
    fi
    echo "  !insertmacro \${MACRO} $i \"$f\" $how \"$from\" \"$target\"" >>"$work/patch.nsh"
done
echo "!macroend" >>"$work/patch.nsh"

# --- The installer ------------------------------------------------------------------
out=$(cd "$out_dir" && pwd)/OrvantaPro-Patch-v$base_version-v$version.exe
makensis -V2 -WX "$@" -DPATCH_DIR="$work" -DOUT_FILE="$out" "$root/packaging/orvanta.nsi" ||
    die "makensis failed"
cat >"$work/patch.env" <<ENV
PATCH_FILE=$out
PATCH_BASE_VERSION=$base_version
PATCH_BASE_CODE=$base_code
PATCH_FINGERPRINT=$(sha "$work/base.sha256")
ENV
