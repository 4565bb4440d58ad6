#!/usr/bin/env bash
# Redraws the application icons under packaging/icons with ImageMagick (they are committed).
set -euo pipefail
cd "$(dirname "$0")/icons"
convert -size 256x256 xc:none \
  -fill '#1f4e79' -stroke '#0e2a44' -strokewidth 8 \
  -draw "path 'M 128,16 L 224,52 L 224,124 C 224,184 184,222 128,242 C 72,222 32,184 32,124 L 32,52 Z'" \
  -stroke none -fill '#f2f5f8' -draw "path 'M 84,196 L 84,120 A 44,44 0 0,1 172,120 L 172,196 Z'" \
  -stroke '#1f4e79' -strokewidth 10 -draw "line 106,124 106,196" -draw "line 128,116 128,196" -draw "line 150,124 150,196" \
  -stroke none -fill '#f0b429' -draw "circle 128,68 128,80" -strip PNG32:256x256/gatewarden.png
convert 256x256/gatewarden.png -resize 48x48 -strip PNG32:48x48/gatewarden.png
