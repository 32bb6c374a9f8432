#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# The example study from start to report, as the README runs it: two
# participants through examples/study-design.csv (its first row of each block,
# so that the test takes minutes: a run is a minute), R on a practice run's
# results screen running that row again as NAME-r2, then olvenk-fit --fit-all
# --study --report over the folder, and the study page in headless Chromium.
source "$(dirname "$0")/lib.sh"
FIT="$(dirname "$OLVENK")/olvenk-fit"

# The example's settings, header and instructions as they are; of its rows
# the first of each block.
python3 - "$SRC/examples/study-design.csv" "$WORK/study-design.csv" <<'PY' || fail "cannot cut the example"
import csv, io, sys
text = open(sys.argv[1], encoding="utf-8").read()
lines = text.split("\n")
settings = [l for l in lines if l.startswith("#")]
rows = list(csv.reader(io.StringIO("\n".join(l for l in lines if not l.startswith("#")))))
header, rows = rows[0], [r for r in rows[1:] if r]
block = header.index("block")
seen, kept = set(), []
for r in rows:
    if r[block] not in seen:
        seen.add(r[block])
        kept.append(r)
assert [r[block] for r in kept] == ["practice", "A", "B"], kept
out = io.StringIO()
csv.writer(out, lineterminator="\n").writerows([header] + kept)
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(settings) + "\n" + out.getvalue())
PY

# Each row's instructions cover the window until a key; then Start.
begin_row() {
  [ "$(pixel "$1" 757 20)" = "0,0,0" ] || fail "$1: no instructions over the setup screen"
  xdotool key space
  sleep 0.5
  shot "$1_setup"
  click_at 757 20 0.2  # Start: the row's values are filled in
}

start_app_with '^olvenk — P01, run 1 of 3$' --protocol study-design.csv --participant P01
shot p01_instructions
begin_row p01_instructions
track_until 1
shot p01_results
[ "$(pixel p01_results 757 20)" != "0,0,0" ] || fail "no results screen after the practice run"
first_run="$(sha256sum <"$WORK/P01_practice_01.dat")"
# The run was disturbed: R runs the row again under the next name.
xdotool key r
sleep 0.5
shot p01_repeat_instructions
[ "$(xdotool getwindowname "$WIN")" = "olvenk — P01, run 1 of 3" ] || fail "title: $(xdotool getwindowname "$WIN")"
begin_row p01_repeat_instructions
track_until 2
click_at 757 20 1  # STOP: on to block A
shot p01_block_a
begin_row p01_block_a
track_until 3
# No results in the blocks: block B's instructions come at once.
shot p01_block_b
begin_row p01_block_b
track_until 4
wait_exit 15
[ "$APP_RC" = "0" ] || fail "P01's session: exit status $APP_RC"
[ "$(sha256sum <"$WORK/P01_practice_01.dat")" = "$first_run" ] || fail "the repeated run's record changed"

start_app_with '^olvenk — P02, run 1 of 3$' --protocol study-design.csv --participant P02
shot p02_instructions
begin_row p02_instructions
track_until 5
click_at 757 20 1
shot p02_block_a
begin_row p02_block_a
track_until 6
shot p02_block_b
begin_row p02_block_b
track_until 7
wait_exit 15
[ "$APP_RC" = "0" ] || fail "P02's session: exit status $APP_RC"
[ -z "$(errors_shown)" ] || fail "errors: $(errors_shown)"

python3 - "$WORK" <<'PY' || fail "records or session logs wrong"
import csv, os, sys
work = sys.argv[1]
want = {
    "P01": [("1", "practice", "P01_practice_01.dat", "saved"),
            ("1", "practice", "P01_practice_01-r2.dat", "saved; repeat of P01_practice_01.dat"),
            ("2", "A", "P01_A_02.dat", "saved"), ("3", "B", "P01_B_03.dat", "saved")],
    "P02": [("1", "practice", "P02_practice_01.dat", "saved"), ("2", "A", "P02_A_02.dat", "saved"),
            ("3", "B", "P02_B_03.dat", "saved")],
}
for who, rows in want.items():
    log = list(csv.DictReader(open(os.path.join(work, who + ".session.csv"), newline="")))
    got = [(r["run"], r["block"], r["record"], r["outcome"]) for r in log]
    assert got == rows, (who, got)
    assert all(r["order"] == "random" and r["condition"] for r in log), log
    for r in rows:
        lines = open(os.path.join(work, r[2]), "rb").read().split(b"\r\n")
        assert len(lines) == 10808, (r[2], len(lines))
        assert os.path.getsize(os.path.join(work, r[2][:-4] + ".frames.csv")) > 0, r[2]
print("records and session logs ok")
PY

"$FIT" --fit-all --study --report "$WORK/OUT" "$WORK" >"$WORK/fit.log" 2>&1 || fail "olvenk-fit: $(tail -3 "$WORK/fit.log")"
# The disturbed practice run is replaced by its repeat: its row stays, the study leaves it out.
grep -qx 'olvenk-fit: study: 1 run replaced by a repeat left out' "$WORK/fit.log" ||
  fail "no line for the replaced run: $(cat "$WORK/fit.log")"
grep -q '/P01_practice_01\.dat,' "$WORK/OUT/fits.csv" || fail "the replaced run has no row"
python3 - "$WORK/OUT/study.csv" <<'PY' || fail "study.csv wrong"
import csv, os, re, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
assert {r["participant"] for r in rows if r["participant"]} == {"P01", "P02"}, rows[:5]
# The runs compared, by their names: {participant}_{block}_{run}; the
# condition rows' record field names a condition.
runs = {(r["participant"], os.path.basename(r["record"])) for r in rows if r["record"].endswith(".dat")}
assert {n for _, n in runs} == {"P01_practice_01-r2.dat", "P01_A_02.dat", "P01_B_03.dat",
                                "P02_practice_01.dat", "P02_A_02.dat", "P02_B_03.dat"}, sorted(runs)
for who, name in runs:
    assert re.fullmatch(who + r"_(practice|A|B)_0[1-3](-r2)?\.dat", name), (who, name)
print("study.csv ok: %d rows" % len(rows))
PY

# The study page, through the report's link.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
"$py" - "$SRC/tests/e2e" "$WORK" "$SHOTS/study_page.png" <<'PY' || fail "the study page"
import os, sys
sys.path.insert(0, sys.argv[1])
from browser import fail, start_chromium
from selenium.webdriver.common.by import By
work, shot = sys.argv[2], sys.argv[3]
driver = start_chromium(work, 1280, 1000)
try:
    driver.set_page_load_timeout(60)
    driver.get("file://" + os.path.join(work, "OUT", "index.html"))
    driver.find_element(By.ID, "study-link").click()
    if not driver.current_url.endswith("/study.html"):
        fail("the study link opened %s" % driver.current_url)
    participants = driver.find_element(By.ID, "participants").text
    runs = driver.find_element(By.ID, "runs").text
    if (participants, runs) != ("2", "6"):
        fail("header: %s participants, %s runs" % (participants, runs))
    driver.save_screenshot(shot)
finally:
    driver.quit()
print("study page ok")
PY

# Held-out prediction: each participant's fits in block A predict their runs
# of block B. The same number by the other road: --predict with --from the A
# run, which simulates the B record at that row's parameters.
"$FIT" --fit-all --study --train-block A --test-block B --report "$WORK/HELD" "$WORK" >"$WORK/held.log" 2>&1 ||
  fail "olvenk-fit held out: $(tail -3 "$WORK/held.log")"
grep -q 'held out' "$WORK/held.log" || fail "no held-out line in the summary: $(tail -3 "$WORK/held.log")"
for who in P01 P02; do
  "$FIT" --predict "$WORK/HELD/fits.csv" --from "${who}_A_02" "$WORK/${who}_B_03.dat" >"$WORK/$who.predict.csv" 2>>"$WORK/held.log" ||
    fail "olvenk-fit --predict $who: $(tail -3 "$WORK/held.log")"
done
python3 - "$WORK/HELD/study.csv" "$WORK" <<'PY' || fail "held-out rows wrong"
import csv, os, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
held = [r for r in rows if r["measure"] == "heldout_error" and r["record"]]
assert sorted((r["participant"], os.path.basename(r["record"])) for r in held) == [
    ("P01", "P01_B_03.dat"), ("P02", "P02_B_03.dat")], held
for r in held:
    assert r["params_from"] == "A", r
    predicted = list(csv.DictReader(open(os.path.join(sys.argv[2], r["participant"] + ".predict.csv"), newline="")))
    assert len(predicted) == 1, predicted
    # One run in A: its median is its own row, so both roads give the same bits.
    assert predicted[0]["fit_error_percent"] == r["value"], (predicted[0]["fit_error_percent"], r["value"])
for m in ("heldout_r", "heldout_velocity_r", "heldout_error_ratio"):
    assert any(x["measure"] == m and x["value"] for x in rows), m
print("held-out rows ok")
PY

echo "example study: ok"
