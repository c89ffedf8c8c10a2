#!/usr/bin/env bash
# Draws the page's PNG icons with ImageMagick: a teal rounded square with
# three white text lines. Run from anywhere; writes into ui/public/.
set -euo pipefail
out="$(cd "$(dirname "${BASH_SOURCE[0]}")/../public" && pwd)"

draw() { # size file colourspace
  local s=$1 f=$2 r=$(( $1 / 6 )) m=$(( $1 / 4 )) w=$(( $1 / 14 ))
  local y1=$(( $1 * 38 / 100 )) y2=$(( $1 * 50 / 100 )) y3=$(( $1 * 62 / 100 ))
  local x2=$(( $1 - m )) x3=$(( $1 * 60 / 100 ))
  convert -size "${s}x${s}" xc:none \
    -fill '#1E807A' -draw "roundrectangle 0,0 $((s - 1)),$((s - 1)) $r,$r" \
    -stroke '#FFFFFF' -strokewidth "$w" -fill none \
    -draw "line $m,$y1 $x2,$y1" -draw "line $m,$y2 $x2,$y2" -draw "line $m,$y3 $x3,$y3" \
    -define png:exclude-chunks=date,time "$3$f"
}

draw 192 "$out/icon-192.png" PNG32:
draw 512 "$out/icon-512.png" PNG32:
# The plain icon has no alpha channel: flattened onto the dark surface.
convert "$out/icon-512.png" -background '#0b2540' -flatten -define png:exclude-chunks=date,time PNG24:"$out/icon.png"
