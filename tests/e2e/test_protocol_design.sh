#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A study with a random order, instructions and a row without results: P10's
# order runs row 2 first; its instructions cover the window until a key, and
# after its run the next row's instructions come at once, with no results
# screen between; STOP after the last row shows the summary until a key. The
# session log tells the order, the places and the tables.
source "$(dirname "$0")/lib.sh"

cat >"$WORK/design.csv" <<'CSV'
# order: random
# summary: yes
# columns: hand
block,difficulty,disturbance,hand,instructions,results
main,1,4,left,"Run A: <b>not bold</b>",yes
main,2,7,right,"Run B: follow the bar.
Press a key to begin.",no
CSV
start_app_with '^olvenk — P10, run 1 of 2$' --protocol design.csv --participant P10
shot instructions_b
[ "$(pixel instructions_b 5 5)" = "0,0,0" ] || fail "the instructions are not on black: $(pixel instructions_b 5 5)"
# Start's place shows the black screen, not the button.
[ "$(pixel instructions_b 757 20)" = "0,0,0" ] || fail "the setup screen shows through"
xdotool key space
sleep 0.5
shot setup_run_b
[ "$(pixel setup_run_b 757 20)" != "0,0,0" ] || fail "no setup screen after the key"
click_at 757 20 0.2  # Start
track_until 1
# No results for this row: row 1's instructions are next.
[ "$(xdotool getwindowname "$WIN")" = "olvenk — P10, run 2 of 2" ] || fail "title: $(xdotool getwindowname "$WIN")"
shot instructions_a
[ "$(pixel instructions_a 757 20)" = "0,0,0" ] || fail "no instructions before run 2"
click_at 400 300 0.5  # a click takes them away too
click_at 757 20 0.2
track_until 2
shot results_run_a
click_at 757 20 1  # STOP after the last row: the summary
shot summary
kill -0 "$APP_PID" || fail "the program ended before the summary"
[ "$(pixel summary 757 20)" = "0,0,0" ] || fail "no summary over the results"
xdotool key Return
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"

python3 - "$WORK" "$WIN_H" <<'PY' || fail "session log wrong"
import csv, hashlib, sys
work, height = sys.argv[1], sys.argv[2]
rows = list(csv.DictReader(open(work + "/P10.session.csv", newline="")))
sha = hashlib.sha256(open(work + "/Distable", "rb").read()).hexdigest()
got = [(r["run"], r["record"], r["outcome"], r["order"], r["position"], r["hand"]) for r in rows]
assert got == [("2", "P10_02.dat", "saved", "random", "1", "right"),
               ("1", "P10_01.dat", "saved", "random", "2", "left")], got
for r in rows:
    assert r["stimuli_sha256"] == sha and r["stimuli_height"] == height, (r, sha, height)
    # Also for the row whose results were never drawn.
    assert float(r["fit_error_percent"]) > 0, r
print("session log ok")
PY
echo "protocol design: ok"
