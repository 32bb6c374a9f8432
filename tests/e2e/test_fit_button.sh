#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# The Fit button on the real program: after a press the caption holds the
# fitted parameters in the spin edits' units, the same ones olvenk-fit
# --fit-all finds for the record from the same start values, and the screen
# shows a new picture. (What the spin edits show and the model at the fitted
# values are checked on the window in tests/app/fit_button_test.cpp.)
source "$(dirname "$0")/lib.sh"
FIT_TOOL="$(cd "$(dirname "$OLVENK")" && pwd)/olvenk-fit"
[ -x "$FIT_TOOL" ] || fail "no olvenk-fit next to $OLVENK"

python3 - "$SRC/tests/e2e" "$WORK/fixture.dat" <<'PY'
import math, sys
sys.path.insert(0, sys.argv[1])
from make_record import write_record
target = [round(180 * math.sin(2 * math.pi * i / 900) + 60 * math.sin(2 * math.pi * i / 230 + 1)) for i in range(3600)]
handle = [round(0.85 * target[max(i - 11, 0)] + 6 * math.sin(i / 37.0)) for i in range(3600)]
write_record(sys.argv[2], handle, target, "C:\\fixture.dat")
PY
python3 -c "open('$WORK/Distable', 'wb').write(bytes(432000))"

# What the batch tool finds from the window's start values (20, 8, 20, 0).
row="$(cd "$WORK" && "$FIT_TOOL" --fit-all --jobs 1 fixture.dat | tail -1)"
expected="$(python3 - "$row" <<'PY'
import sys
f = sys.argv[1].split(",")
g, d, l, r = float(f[4]), int(f[5]), float(f[6]), int(f[7])
print("Fit: Gain*10 %.2f, Delay %d, Leak*100 %.2f, Ref*10 %d" % (g, d, l, r))
PY
)"
expected_caption="$(echo "$expected" | head -1)"
echo "olvenk-fit: $row"

start_app
start_stored fixture
[ -z "$(errors_shown)" ] || fail "errors shown: $(cat "$WORK/olvenk.log")"
shot before

xdotool mousemove $((WIN_X + 673)) $((WIN_Y + 8)) click 1
caption=""
for _ in $(seq 100); do
  caption="$(xdotool getwindowname "$WIN")"
  [[ "$caption" == Fit:* ]] && break
  sleep 0.1
done
sleep 1
shot fitted
echo "caption: $caption"
[ "$caption" = "$expected_caption" ] || fail "caption '$caption', expected '$expected_caption'"
[[ "$caption" =~ ^Fit:\ Gain\*10\ -?[0-9]+\.[0-9]{2},\ Delay\ [0-9]+,\ Leak\*100\ [0-9]+\.[0-9]{2},\ Ref\*10\ -?[0-9]+$ ]] ||
  fail "caption format: $caption"

convert "$SHOTS/before.png" -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage "$WORK/before.client.png"
convert "$SHOTS/fitted.png" -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage "$WORK/fitted.client.png"
changed="$(compare -metric AE "$WORK/before.client.png" "$WORK/fitted.client.png" null: 2>&1 || true)"
echo "pixels changed by the fit: $changed"
[ "${changed%%.*}" -gt 100 ] || fail "the screen did not change"

click_at 757 20 0.5
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
[ -z "$(errors_shown)" ] || fail "errors shown: $(cat "$WORK/olvenk.log")"
echo "fit button: ok"
