#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The icons xpursuit-icon draws, decoded by ImageMagick and held to the runaway's XBM files as
# ImageMagick reads them: white body, black windows and stripe, a black outline round the body,
# clear elsewhere; each PNG a whole multiple of the 32-pixel picture, the SVG one square per pixel.
#   icon_test.sh ICON_DIR SOURCE_DIR
set -euo pipefail
icons=$1 source_dir=$2
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
bitmaps=$source_dir/src/scene/bitmaps

# "x y" for each set bit of an XBM file (ImageMagick paints set bits black).
set_bits() {
  convert "$1" txt:- | awk -F'[,: ]+' '!/^#/ && $3 == "(0" { print $1, $2 }'
}

# The expected picture, one "x y rrggbbaa" line per pixel of the 32x32 grid.
expected=$(awk '
  FILENAME == ARGV[1] { body[$1 "," $2] = 1; next }
  { detail[$1 "," $2] = 1 }
  END {
    for (y = 0; y < 32; y++)
      for (x = 0; x < 32; x++) {
        colour = "00000000"
        if ((x "," y) in detail) colour = "000000ff"
        else if ((x "," y) in body) colour = "ffffffff"
        else if (((x - 1) "," y) in body || ((x + 1) "," y) in body ||
                 (x "," (y - 1)) in body || (x "," (y + 1)) in body) colour = "000000ff"
        print x, y, colour
      }
  }' <(set_bits "$bitmaps/runaway_body.xbm") <(set_bits "$bitmaps/runaway_detail.xbm"))
[ "$(grep -c ' ffffffff$' <<<"$expected")" -gt 100 ] || fail "icon: the runaway's body has too few pixels"

for size in 32 64 128; do
  png=$icons/xpursuit-$size.png
  [ -f "$png" ] || fail "icon: no $png"
  format=$(identify -format '%m %w %h' "$png" 2>&1) || fail "icon: $png does not decode: $format"
  [ "$format" = "PNG $size $size" ] || fail "icon: $png is '$format', wants 'PNG $size $size'"
  # Each pixel of the PNG against the picture's pixel it scales from.
  wrong=$(convert "$png" -depth 8 txt:- | awk -v scale=$((size / 32)) '
    FILENAME == ARGV[1] { want[$1 "," $2] = $3; next }
    /^#/ { next }
    {
      split($1, at, /[,:]/)
      colour = tolower(substr($3, 2))
      if (length(colour) == 6) colour = colour "ff"
      if (colour ~ /^......00$/) colour = "00000000"
      key = int(at[1] / scale) "," int(at[2] / scale)
      if (want[key] != colour) { print $1, colour, "wants", want[key]; bad++ }
      seen++
    }
    END { if (seen != 1024 * scale * scale) print "pixels read:", seen }' <(echo "$expected") -)
  [ -z "$wrong" ] || fail "icon: $png: $(head -5 <<<"$wrong")"
done

svg=$icons/xpursuit.svg
[ -f "$svg" ] || fail "icon: no $svg"
grep -q '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32"' "$svg" ||
  fail "icon: $svg is no 32x32 SVG"
painted=$(sed -n 's|^<rect x="\([0-9]*\)" y="\([0-9]*\)" width="1" height="1" fill="#\([0-9a-f]\{6\}\)"/>$|\1 \2 \3ff|p' "$svg" | sort)
want=$(grep -v ' 00000000$' <<<"$expected" | sort)
[ "$painted" = "$want" ] ||
  fail "icon: $svg squares differ from the picture: $(diff <(echo "$want") <(echo "$painted") | head -5)"
[ "$(grep -c '<rect' "$svg")" -eq "$(wc -l <<<"$want")" ] || fail "icon: $svg has squares of another form"
echo "icon: 32, 64 and 128 pixel PNGs and the SVG hold the runaway, $(wc -l <<<"$want") pixels"
