#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Auto with input queued behind its click: keys that move the focus to the
# delay and step it, a click on the gain's up button and a second click
# on Auto. The search runs undisturbed and that input is handled after it,
# in order: the screen ends exactly as when the same input is given after
# the search has finished.
source "$(dirname "$0")/lib.sh"

# A person who follows a slow sine a little late and a little short, so that
# the best gain and the effect of the delay are clear.
python3 - "$SRC/tests/e2e" "$WORK/fixture.dat" <<'PY'
import math, sys
sys.path.insert(0, sys.argv[1])
from make_record import write_record
target = [round(200 * math.sin(2 * math.pi * i / 1200)) for i in range(3600)]
handle = [round(0.9 * target[max(i - 15, 0)]) for i in range(3600)]
write_record(sys.argv[2], handle, target, "C:\\fixture.dat")
PY
# A stored table file, so that both starts divide the error by the same base.
python3 -c "open('$WORK/Distable', 'wb').write(bytes(432000))"

open_fixture() {
  rm -f "$WORK/olvenk.log"
  start_app
  start_stored fixture
  [ -z "$(errors_shown)" ] || fail "errors shown: $(cat "$WORK/olvenk.log")"
  AUTO="$((WIN_X + 492)) $((WIN_Y + 8))"
  GAIN_UP="$((WIN_X + 250)) $((WIN_Y + 13))"
}

# Waits until the caption has stayed the same for a second.
wait_caption_settles() {
  local last="" now
  for _ in $(seq 60); do
    now="$(xdotool getwindowname "$WIN")"
    [ "$now" = "$last" ] && [[ "$now" =~ ^-?[0-9]+$ ]] && return 0
    last="$now"
    sleep 1
  done
  fail "the caption never settled: $now"
}

stop_app() {
  click_at 757 20 0.5
  wait_exit 10
  [ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
}

client() {
  convert "$SHOTS/$1.png" -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage "$SHOTS/$1.client.png"
}

# 1. The input given after the search has finished. The captions of the
#    search are watched on the window system's side as they come.
open_fixture
xprop -spy -id "$WIN" _NET_WM_NAME >"$WORK/captions.log" 2>/dev/null &
SPY_PID=$!
sleep 0.5
xdotool mousemove $AUTO click 1
wait_caption_settles
kill "$SPY_PID" 2>/dev/null || true
shot searched
first_caption="$(xdotool getwindowname "$WIN")"
seen=$(grep -c '= "-\?[0-9]*"$' "$WORK/captions.log" || true)
echo "captions seen during the search: $seen; result $first_caption"
[ "$seen" -ge 10 ] || fail "the search's captions did not reach the screen as they came ($seen seen)"
xdotool key shift+Tab shift+Tab shift+Tab shift+Tab Up
sleep 0.5
xdotool mousemove $GAIN_UP click 1
sleep 0.5
xdotool mousemove $AUTO click 1
wait_caption_settles
shot after
after_caption="$(xdotool getwindowname "$WIN")"
stop_app

# 2. The same input queued behind the click on Auto. The program is held
#    while the input is given, so that all of it waits in its queue, behind
#    the click that starts the search, when the search begins.
open_fixture
kill -STOP "$APP_PID"
xdotool mousemove $AUTO click 1 key --delay 0 shift+Tab shift+Tab shift+Tab shift+Tab Up \
  mousemove $GAIN_UP click 1 mousemove $AUTO click 1 || true
kill -CONT "$APP_PID"
wait_caption_settles
shot queued
queued_caption="$(xdotool getwindowname "$WIN")"
stop_app

echo "captions: first search $first_caption, after the input $after_caption, queued $queued_caption"
[ "$queued_caption" = "$after_caption" ] || fail "caption $queued_caption, not $after_caption"
client after
client queued
diff_pixels="$(compare -metric AE "$SHOTS/after.client.png" "$SHOTS/queued.client.png" null: 2>&1 || true)"
[ "$diff_pixels" = "0" ] || fail "the screens differ in $diff_pixels pixels"
echo "auto with queued input: ok"
