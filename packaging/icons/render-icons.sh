#!/bin/sh
# Renders the icon from waybillgen.svg: the PNGs of the hicolor theme and the
# Windows icon MAINICON (waybillgen.ico). Run it after editing the SVG; its
# output is kept in the tree, so building the program needs neither tool.
#   usage: render-icons.sh [output directory]   (default: this directory)
# Needs rsvg-convert (Debian package librsvg2-bin) and python3.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
mkdir -p "$out"
for size in 16 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" "$here/waybillgen.svg" --output "$out/waybillgen-$size.png"
done
python3 "$here/make-ico.py" "$out/waybillgen-16.png" "$out/waybillgen.ico"
