#!/bin/sh
# Renders the application icon icons/com.halvoran.desktop.svg into the hicolor sizes that menus,
# docks and the polkit prompt ask for (icons/hicolor/<n>x<n>/apps/com.halvoran.desktop.png), and
# into icons/window-icon-32.rgba: the 32 x 32 window icon compiled into the shell, as raw
# straight-alpha RGBA (4,096 bytes).
# Usage: tools/make_app_icons.sh   (needs rsvg-convert from librsvg2-bin and ImageMagick's convert)
set -eu

icons=$(dirname "$0")/../icons
svg=$icons/com.halvoran.desktop.svg

for size in 16 22 24 32 48 64 128 256 512; do
    dir=$icons/hicolor/${size}x${size}/apps
    mkdir -p "$dir"
    rsvg-convert -w "$size" -h "$size" "$svg" -o "$dir/com.halvoran.desktop.png.tmp"
    convert "$dir/com.halvoran.desktop.png.tmp" -strip -define png:exclude-chunks=date,time \
        -define png:bit-depth=8 -define png:color-type=6 "PNG32:$dir/com.halvoran.desktop.png"
    rm -f "$dir/com.halvoran.desktop.png.tmp"
done
convert "$icons/hicolor/32x32/apps/com.halvoran.desktop.png" -depth 8 "RGBA:$icons/window-icon-32.rgba"
