#!/usr/bin/env bash
# Renders resources/app-icon.svg into resources/app.ico: six 32-bit images
# (16 to 256 pixels), each stored PNG-compressed. ImageMagick's own ICO
# writer keeps only the 256 entry as PNG, so icotool packs the raw PNGs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
rsvg-convert -w 256 -h 256 "$here/resources/app-icon.svg" -o "$work/src.png"
args=()
for s in 16 32 48 64 128 256; do
    # -depth 8 PNG32: 8-bit RGBA; otherwise 16-bit channels may be written.
    /usr/bin/convert "$work/src.png" -resize "${s}x${s}" -strip -define png:exclude-chunks=date,time \
        -depth 8 "PNG32:$work/$s.png"
    args+=("--raw=$work/$s.png")
done
icotool -c -o "$here/resources/app.ico" "${args[@]}"
