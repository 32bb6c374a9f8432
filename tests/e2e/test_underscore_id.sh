#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Participant IDs with an underscore: P_07 and P_08 each run a study of two
# rows in one folder, and olvenk-fit's study over the folder takes each
# record's participant from the session logs, so that it compares two
# participants P_07 and P_08 of two runs each, not one participant "P" (the
# text before the names' first _) of four.
source "$(dirname "$0")/lib.sh"

FIT="$(dirname "$OLVENK")/olvenk-fit"
printf 'difficulty,disturbance\n1,4\n2,7\n' >"$WORK/study.csv"

runs=0
for id in P_07 P_08; do
  start_app_with "^olvenk — $id, run 1 of 2\$" --protocol study.csv --participant "$id"
  click_at 757 20 0.2  # Start: NEW RUN is checked already
  runs=$((runs + 1))
  track_until $runs
  [ "$id" = P_08 ] || shot results_underscore_id
  click_at 757 20 1  # STOP goes on to run 2
  [ "$(xdotool getwindowname "$WIN")" = "olvenk — $id, run 2 of 2" ] || fail "title: $(xdotool getwindowname "$WIN")"
  click_at 757 20 0.2
  runs=$((runs + 1))
  track_until $runs
  click_at 757 20 0.5  # STOP after the last row ends the program
  wait_exit 10
  [ "$APP_RC" = "0" ] || fail "$id: exit status $APP_RC"
  for run in 01 02; do
    [ -s "$WORK/${id}_$run.dat" ] || fail "${id}_$run.dat was not recorded"
  done
done
[ -z "$(errors_shown | grep -v -e '^olvenk: built Distable ')" ] || fail "the program said: $(errors_shown)"

"$FIT" --study --report "$WORK/OUT" "$WORK" >"$WORK/fits.out" 2>"$WORK/fit.log" ||
  fail "olvenk-fit failed: $(cat "$WORK/fit.log")"
python3 - "$WORK" <<'PY' || fail "the study did not take the participants from the session logs"
import csv, os, sys
work = sys.argv[1]
for id in ("P_07", "P_08"):
    rows = list(csv.DictReader(open("%s/%s.session.csv" % (work, id), newline="")))
    assert [(r["record"], r["outcome"]) for r in rows] == [
        (id + "_01.dat", "saved"), (id + "_02.dat", "saved")], rows
study = list(csv.DictReader(open(work + "/OUT/study.csv", newline="")))
assert study, "study.csv has no rows"
participants = sorted({r["participant"] for r in study if r["participant"]})
assert participants == ["P_07", "P_08"], participants
# Each participant's records are its own two runs (the condition rows name
# their condition in the record field).
for id in ("P_07", "P_08"):
    records = {os.path.basename(r["record"]) for r in study
               if r["participant"] == id and r["record"] and not r["measure"].startswith("condition_")}
    assert records and all(rec.startswith(id + "_0") for rec in records), (id, records)
    assert len(records) == 2, (id, records)
print("study of P_07 and P_08 ok:", participants)
PY
echo "underscore id: ok"
