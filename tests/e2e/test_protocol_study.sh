#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A study from one command: a bad conditions file is refused before anything
# is shown or written; a good one of two rows runs both, STOP going on from
# the first run's results to the second row's setup screen, and leaves both
# records, their frame logs and the session log.
source "$(dirname "$0")/lib.sh"

printf 'difficulty,disturbance\n1,4\n4,2\n' >"$WORK/bad.csv"
(cd "$WORK" && exec "$OLVENK" --protocol bad.csv --participant P07) >"$WORK/olvenk.log" 2>&1 &
APP_PID=$!
sleep 1
shot bad_protocol
dismiss_error_box
wait_exit 10
[ "$APP_RC" = "1" ] || fail "exit status $APP_RC for a bad protocol"
grep -qx "olvenk: bad.csv:3: difficulty '4' is not a whole number from 1 to 3." "$WORK/olvenk.log" ||
  fail "no FILE:LINE message for the bad protocol"
[ "$(ls "$WORK" | grep -v -e '^shots$' -e '^display$' | tr '\n' ' ')" = "bad.csv olvenk.log " ] || fail "files made: $(ls "$WORK")"

printf 'difficulty,disturbance,block\n1,4,practice\n2,7,main\n' >"$WORK/study.csv"
start_app_with '^olvenk — P07, run 1 of 2$' --protocol study.csv --participant P07
shot setup_run1
click_at 757 20 0.2  # Start: NEW RUN is checked already
track_until 1
shot results_run1
click_at 757 20 1    # STOP goes on to the next row
[ "$(xdotool getwindowname "$WIN")" = "olvenk — P07, run 2 of 2" ] || fail "title: $(xdotool getwindowname "$WIN")"
kill -0 "$APP_PID" || fail "the program ended after the first run"
shot setup_run2
click_at 757 20 0.2
track_until 2
click_at 757 20 0.5  # STOP after the last row ends the program
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"

timing() { grep '^tracking:' "$WORK/olvenk.log" | sed -n "${1}p"; }
for run in 1 2; do
  python3 "$SRC/tests/e2e/check_frames.py" "$WORK/P07_0$run.frames.csv" "$WORK/P07_0$run.dat" "$WORK/Distable" \
    "$(timing $run)" || fail "frame log of run $run"
done
python3 - "$WORK" <<'PY' || fail "records or session log wrong"
import csv, sys
work = sys.argv[1]
for name, idx in (("P07_01.dat", (b"1", b"4")), ("P07_02.dat", (b"2", b"7"))):
    lines = open(work + "/" + name, "rb").read().split(b"\r\n")[:-1]
    assert len(lines) == 10807, (name, len(lines))
    assert tuple(lines[10804:10806]) == idx, (name, lines[10804:10806])
rows = list(csv.DictReader(open(work + "/P07.session.csv", newline="")))
assert [(r["run"], r["block"], r["record"], r["difficulty"], r["disturbance"], r["outcome"]) for r in rows] == [
    ("1", "practice", "P07_01.dat", "1", "4", "saved"), ("2", "main", "P07_02.dat", "2", "7", "saved")], rows
for r in rows:
    assert r["start"] < r["end"] and r["start"][10] == "T" and r["start"][-3] == ":", r
    assert r["screen_width"] and r["screen_height"] and r["scheduling"] and r["fit_error_percent"], r
print("records and session log ok")
PY
echo "protocol study: ok"
