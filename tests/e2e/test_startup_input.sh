#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Clicks that arrive while the window is on screen but before creation has
# finished: they are handled once it has, so a Start click starts the
# analysis and a click on NEW RUN makes the run a new one.
source "$(dirname "$0")/lib.sh"

# Starts the program and holds it as soon as its window is on screen, before
# the table file exists, that is before creation has built it. (Creation
# comes at least 0.3 s after the window; a machine too busy to catch that
# moment gets another try.)
start_and_hold() {
  for _ in 1 2 3; do
    rm -f "$WORK/Distable" "$WORK/olvenk.log"
    launch_app
    kill -STOP "$APP_PID"
    if [ ! -e "$WORK/Distable" ]; then
      read_geometry
      return 0
    fi
    kill -CONT "$APP_PID"
    kill "$APP_PID"
    wait "$APP_PID" || true
    sleep 0.5
  done
  fail "creation always finished before the program could be held"
}

click_held() {
  xdotool mousemove $((WIN_X + $1)) $((WIN_Y + $2)) click 1 || true
}

release() {
  kill -CONT "$APP_PID"
  sleep "${1:-2}"
  read_geometry
}

# 1. Start clicked during creation analyses the stored JUNK.dat.
python3 "$SRC/tests/e2e/make_record.py" "$WORK/JUNK.dat"
start_and_hold
click_held 757 20
release 2
shot start_during_creation
[ -z "$(errors_shown)" ] || fail "errors shown: $(cat "$WORK/olvenk.log")"
[ -e "$WORK/Distable" ] || fail "creation did not finish"
center=$((WIN_H / 2))
[ "$(pixel start_during_creation 300 $((center - 100)))" = "0,255,255" ] || fail "no results screen: $(pixel start_during_creation 300 $((center - 100)))"
[ "$(pixel start_during_creation 492 8)" != "0,0,0" ] || fail "Auto is not shown"
[ "$(xdotool getwindowname "$WIN")" = "OlvenkForm" ] || fail "caption changed"
click_at 757 20 0.5    # STOP
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC after STOP"

# 2. NEW RUN clicked during creation: the Start that follows makes a run.
rm -f "$WORK/JUNK.dat"
start_and_hold
click_held 175 80
release 2
shot new_run_during_creation
click_at 757 20 1.5
shot tracking_after_start
[ -z "$(errors_shown)" ] || fail "errors shown: $(cat "$WORK/olvenk.log")"
half_w=$(((WIN_W + 1) / 2))
convert "$SHOTS/tracking_after_start.png" -crop "${WIN_W}x${WIN_H}+${WIN_X}+${WIN_Y}" +repage \
  -crop "40x${WIN_H}+$((half_w - 60))+0" +repage -format "%c" histogram:info: >"$WORK/marks.txt"
grep -q "#FF0000" "$WORK/marks.txt" || fail "no target mark: the run did not start"
# The setup controls are gone.
[ "$(pixel tracking_after_start 100 130)" = "0,0,0" ] || fail "the setup screen is still shown"
wmctrl -i -c "$WIN"
wait_exit 20
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC after closing"
[ ! -e "$WORK/JUNK.dat" ] || fail "a record was written"
echo "input during creation: ok"
