#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A study asked for its participant, interrupted by closing the window after
# the first run, then carried on by the same command from run 2; the first
# record is left as it was.
source "$(dirname "$0")/lib.sh"

printf 'difficulty,disturbance\n1,3\n1,8\n' >"$WORK/study.csv"
# Waits for the participant dialog and gives it the keyboard; sets dialog.
open_dialog() {
  (cd "$WORK" && exec "$OLVENK" --protocol study.csv) >>"$WORK/olvenk.log" 2>&1 &
  APP_PID=$!
  find_window dialog '^olvenk — participant$' "no participant dialog"
  sleep 0.5
  xdotool windowactivate --sync "$dialog" 2>/dev/null || true
}

# Cancelled: nothing is run or written.
open_dialog
xdotool key Escape
wait_exit 10
[ "$APP_RC" = "1" ] || fail "exit status $APP_RC after cancelling the dialog"
grep -qx 'olvenk: no participant given; nothing was run' "$WORK/olvenk.log" || fail "no word of the cancel"
[ "$(ls "$WORK" | grep -v -e '^shots$' -e '^display$' | tr '\n' ' ')" = "olvenk.log study.csv " ] ||
  fail "files made: $(ls "$WORK")"

open_dialog
xdotool type --delay 50 'P 07'  # the blank cannot be typed into an ID
sleep 0.3
shot participant_dialog
xdotool key Return
find_window WIN '^olvenk — P07, run 1 of 2$' "the window did not appear for P07"
sleep 1
read_geometry
click_at 757 20 0.2
track_until 1
click_at 757 20 1  # STOP: the setup screen of run 2
[ "$(xdotool getwindowname "$WIN")" = "olvenk — P07, run 2 of 2" ] || fail "title: $(xdotool getwindowname "$WIN")"
wmctrl -i -c "$WIN"
wait_exit 20
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC after closing the window"
first="$(sha256sum <"$WORK/P07_01.dat")"
[ ! -e "$WORK/P07_02.dat" ] || fail "run 2 was written"

start_app_with '^olvenk — P07, run 2 of 2$' --protocol study.csv --participant P07
grep -qx 'olvenk: run 1 of 2 (P07_01.dat) is done already; skipped' "$WORK/olvenk.log" || fail "no word of the skipped run"
shot resumed_setup_run2
click_at 757 20 0.2
track_until 2
click_at 757 20 0.5
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
[ "$(sha256sum <"$WORK/P07_01.dat")" = "$first" ] || fail "the first record changed"
[ ! -e "$WORK/P07_01.dat~" ] || fail "the first record was replaced"
python3 "$SRC/tests/e2e/check_frames.py" "$WORK/P07_02.frames.csv" "$WORK/P07_02.dat" "$WORK/Distable" \
  "$(grep '^tracking:' "$WORK/olvenk.log" | sed -n 2p)" || fail "frame log of run 2"
python3 - "$WORK" <<'PY' || fail "session log wrong"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1] + "/P07.session.csv", newline="")))
got = [(r["run"], r["record"], r["outcome"]) for r in rows]
assert got == [("1", "P07_01.dat", "saved"), ("2", "P07_02.dat", "window closed"),
               ("1", "P07_01.dat", "skipped: already done"), ("2", "P07_02.dat", "saved")], got
assert rows[1]["start"] == "" and rows[1]["end"], rows[1]
print("session log ok")
PY
echo "protocol resume: ok"
