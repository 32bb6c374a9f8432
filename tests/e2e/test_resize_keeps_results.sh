#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# The results screen survives a restore and re-maximize of the window: only a
# redraw changes what was drawn. The record's path is a Latin-1 text from an
# older machine, shown as such.
source "$(dirname "$0")/lib.sh"

python3 "$SRC/tests/e2e/make_record.py" "$WORK/fixture.dat"
python3 - "$WORK/fixture.dat" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# The path line, in the single-byte text of an older machine.
data = data.replace(b"C:\\experiments\\fixture.dat", "C:\\Versuche\\Müller.dat".encode("latin-1"))
open(sys.argv[1], "wb").write(data)
PY
start_app
start_stored fixture
shot results
# The drawn picture: the client area under the row of controls, and the
# texts beside them (the controls are widgets and may show hover or focus).
crop() {
  convert "$SHOTS/$1.png" -crop "${WIN_W}x$((WIN_H - 55))+${WIN_X}+$((WIN_Y + 55))" +repage "$SHOTS/$1_plot.png"
  convert "$SHOTS/$1.png" -crop "200x55+${WIN_X}+${WIN_Y}" +repage "$SHOTS/$1_texts.png"
}
crop results
[ "$(pixel results 300 $((WIN_H / 2 - 100)))" = "0,255,255" ] || fail "no results screen"
full_w=$WIN_W
full_h=$WIN_H

# Restore to a small window, then maximize again.
wmctrl -i -r "$WIN" -b remove,maximized_vert,maximized_horz
sleep 0.5
xdotool windowsize "$WIN" 500 300
sleep 1
read_geometry
[ "$WIN_W" -lt "$full_w" ] && [ "$WIN_H" -lt "$full_h" ] || fail "the window did not shrink: ${WIN_W}x${WIN_H}"
shot restored
wmctrl -i -r "$WIN" -b add,maximized_vert,maximized_horz
sleep 1
read_geometry
[ "$WIN_W" = "$full_w" ] && [ "$WIN_H" = "$full_h" ] || fail "not maximized again: ${WIN_W}x${WIN_H}"
shot remaximized
crop remaximized
for part in plot texts; do
  differ="$(compare -metric AE "$SHOTS/results_$part.png" "$SHOTS/remaximized_$part.png" null: 2>&1 || true)"
  [ "$differ" = "0" ] || fail "$differ pixels of the $part differ after restore and re-maximize"
done

[ -z "$(errors_shown)" ] || fail "errors shown: $(cat "$WORK/olvenk.log")"
click_at 757 20 0.5    # STOP
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"
echo "resize keeps results: ok"
