#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A stored record analysed without a new run: results screen, each review
# control, STOP, exit status 0, and no file written.
source "$(dirname "$0")/lib.sh"

python3 "$SRC/tests/e2e/make_record.py" "$WORK/fixture.dat"
before="$(sha256sum "$WORK/fixture.dat")"
start_app
shot setup
# The setup screen: black client area, Start visible.
[ "$(pixel setup 600 400)" = "0,0,0" ] || fail "setup screen not black"

# Type the record's name and start without "NEW RUN".
start_stored fixture
shot results

center=$((WIN_H / 2))
# Person: +100 in the first half of the columns, -100 in the second (aqua).
[ "$(pixel results 300 $((center - 100)))" = "0,255,255" ] || fail "person trace not at +100: $(pixel results 300 $((center - 100)))"
[ "$(pixel results 1000 $((center + 100)))" = "0,255,255" ] || fail "person trace not at -100"
# The grey zero line, the texts.
[ "$(pixel results 700 $center)" != "0,0,0" ] || fail "no zero line"
[ -z "$(errors_shown)" ] || fail "errors shown: $(cat "$WORK/olvenk.log")"

# The model trace where the screen must show it: the batch tool's trace of
# the same record, mapped to columns as the plot maps them.
"$(dirname "$OLVENK")/olvenk-fit" --trace "$WORK/fixture.dat" > "$SHOTS/trace.csv"
convert "$SHOTS/results.png" -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage "$SHOTS/client.ppm"
python3 - "$SHOTS/trace.csv" "$SHOTS/client.ppm" "$center" <<'PY' || fail "model trace not where the record puts it"
import sys
rows = [l.split(",") for l in open(sys.argv[1]).read().split("\n")[1:] if l]
model = [float(r[3]) for r in rows]
person = [float(r[1]) for r in rows]
diff = [float(r[4]) for r in rows]
data = open(sys.argv[2], "rb").read()
# Binary PPM: "P6\n<w> <h>\n255\n" then RGB triples.
header, rest = data.split(b"\n", 1)
size, rest = rest.split(b"\n", 1)
maxval, pixels = rest.split(b"\n", 1)
width, height = map(int, size.split())
center = int(sys.argv[3])
scale = len(model) / width
checked = 0
for col in range(50, width - 50, 97):
    i = min(round(col * scale), len(model) - 1)
    row = center - round(model[i])
    others = {center - round(person[i]), center - round(diff[i]), center}
    if any(abs(row - o) <= 2 for o in others) or not 0 <= row < height:
        continue
    p = (row * width + col) * 3
    rgb = tuple(pixels[p:p + 3])
    assert rgb == (255, 150, 0), "column %d row %d: %s" % (col, row, rgb)
    checked += 1
assert checked >= 5, "only %d columns checked" % checked
print("model trace checked at %d columns" % checked)
PY

# One step up on the gain, Expand, the track bar, Auto.
click_at 252 13 0.5
shot gain_up
click_at 611 8 0.5
shot expanded
# Drag the track bar's thumb to the middle: the expanded view scrolls.
xdotool mousemove $((WIN_X + 482)) $((WIN_Y + 32)) sleep 0.2 mousedown 1 \
  mousemove $((WIN_X + 520)) $((WIN_Y + 32)) sleep 0.2 mousemove $((WIN_X + 550)) $((WIN_Y + 32)) \
  sleep 0.2 mouseup 1
sleep 0.5
shot scrolled
# The plot below the controls must differ from the unscrolled view.
a="$(convert "$SHOTS/expanded.png" -crop 1200x500+0+300 +repage rgb:- | sha256sum)"
b="$(convert "$SHOTS/scrolled.png" -crop 1200x500+0+300 +repage rgb:- | sha256sum)"
[ "$a" != "$b" ] || fail "the track bar did not scroll the expanded view"
click_at 492 8 3
shot auto
title="$(xdotool getwindowname "$WIN")"
[[ "$title" =~ ^-?[0-9]+$ ]] || fail "caption after Auto is '$title'"

click_at 757 20 0.5
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"
[ "$(sha256sum "$WORK/fixture.dat")" = "$before" ] || fail "the record was changed"
extra="$(cd "$WORK" && ls | grep -v -e '^fixture.dat$' -e '^Distable$' -e '^olvenk.log$' -e '^shots$' -e '^display$' || true)"
[ -z "$extra" ] || fail "files written: $extra"
echo "stored record: ok (caption $title)"
