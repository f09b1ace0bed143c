#!/bin/sh
# Draws the four tray icons into icons/: 44 x 44, 8-bit RGBA, one flat colour on transparency.
# Shapes are drawn at eight times the size and averaged down, which gives even anti-aliased
# edges. Coordinates below are in icon pixels (0..44) and scaled by S.
# Usage: tools/make_tray_icons.sh   (needs ImageMagick's convert)
set -eu

out_dir=$(dirname "$0")/../icons
mkdir -p "$out_dir"

S=8
# Scales each number in a "x,y x,y ..." list by S.
scale() { echo "$*" | awk -v s="$S" '{ for (i = 1; i <= NF; i++) { split($i, p, ","); printf "%s%g,%g", (i > 1 ? " " : ""), p[1] * s, p[2] * s } }'; }

# A hexagon with a vertex at the top and the bottom and vertical sides, centred at (22,22),
# corner radius 19, drawn with a 4 px stroke.
TOP="22,3"; UR="38.45,12.5"; LR="38.45,31.5"; BOTTOM="22,41"; LL="5.55,31.5"; UL="5.55,12.5"
STROKE=$((4 * S))

disc() { # cx cy r
    echo "circle $(scale "$1,$2") $(scale "$1,$(echo "$2 $3" | awk '{ print $1 - $2 }')")"
}

draw() { # colour, outline draw command, inner draw commands..., file
    colour=$1; outline=$2; inner=$3; file=$4
    convert -size $((44 * S))x$((44 * S)) xc:none \
        -fill none -stroke "$colour" -strokewidth "$STROKE" \
        -draw "stroke-linejoin round stroke-linecap round $outline" \
        -stroke none -fill "$colour" -draw "$inner" \
        -filter box -resize 44x44 \
        -strip -define png:exclude-chunks=date,time -define png:bit-depth=8 \
        -define png:color-type=6 "PNG32:$out_dir/$file"
}

ring="polygon $(scale "$TOP $UR $LR $BOTTOM $LL $UL")"
# Open along the upper right edge, from the top vertex to the upper right corner.
broken_ring="polyline $(scale "$UR $LR $BOTTOM $LL $UL $TOP")"

# Not connected: the empty outline. The inner draw is a zero-size point off the canvas.
draw "#888888" "$ring" "point -1,-1" tray-grey.png
# Busy (connecting, reconnecting, disconnecting): a disc in the centre.
draw "#60CDFF" "$ring" "$(disc 22 22 6.5)" tray-blue.png
# Connected: a disc, a short bar above it and two small marks at its lower left and right.
draw "#6CCB5F" "$ring" \
    "$(disc 22 23.5 4.8) $(disc 14.5 30 2.3) $(disc 29.5 30 2.3) roundrectangle $(scale "20.25,8.5 23.75,15") $(scale "1.75,1.75")" \
    tray-green.png
# Wi-Fi sign-in required: a smaller disc, and the outline broken at the upper right.
draw "#E6A23C" "$broken_ring" "$(disc 22 22 4.5)" tray-orange.png
