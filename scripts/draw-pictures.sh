#!/usr/bin/env bash
# Redraws the program's pictures in resources/ with ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/../resources"
convert -size 16x16 xc:white -fill '#2e9e44' -draw "circle 8,8 8,1" \
  -stroke white -strokewidth 2 -fill none -draw "polyline 4.5,8.5 7,11 11.5,5.5" -quality 95 ok.jpg
convert -size 16x16 xc:white -fill '#d23a2f' -draw "circle 8,8 8,1" \
  -stroke white -strokewidth 2 -draw "line 5,5 11,11" -draw "line 11,5 5,11" -quality 95 err.jpg
convert -size 16x16 xc:white -fill '#f0b429' -stroke '#b7791f' -strokewidth 1 -draw "polygon 8,1.5 15,14.5 1,14.5" \
  -stroke '#3b2a05' -strokewidth 2 -draw "line 8,6 8,10" -draw "point 8,12.5" -quality 95 alert.jpg
convert -size 600x158 gradient:'#1f3a5f'-'#3f6e9e' \
  -fill white -font DejaVu-Sans-Bold -pointsize 54 -annotate +150+88 'KORVATH' \
  -fill '#cfe3f7' -font DejaVu-Sans -pointsize 22 -annotate +152+126 'Brelvo · database structure compare' \
  -fill none -stroke white -strokewidth 5 -draw "rectangle 40,34 110,104" -draw "line 40,69 110,69" \
  -draw "line 75,34 75,104" -quality 92 logo_korvath.jpg
