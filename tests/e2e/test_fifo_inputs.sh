#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A FIFO where a file is expected: as a record or the --predict table given
# to olvenk-fit, as the conditions file and as the session log of olvenk. Each once held its
# program for good (the record's open even through Ctrl-C); now each is
# refused at once, by what it is.
source "$(dirname "$0")/lib.sh"
FIT="$(dirname "$OLVENK")/olvenk-fit"

mkfifo "$WORK/pipe.dat" "$WORK/pipe.csv"
python3 "$SRC/tests/e2e/make_record.py" "$WORK/good.dat"
rc=0
# SIGTERM after 10 s, SIGKILL 3 s later, for a tool that does not stop.
(cd "$WORK" && timeout -k 3 10 "$FIT" pipe.dat good.dat) >"$WORK/fit.out" 2>"$WORK/fit.err" || rc=$?
[ "$rc" != "124" ] && [ "$rc" != "137" ] || fail "olvenk-fit waited on the FIFO (status $rc)"
[ "$rc" = "1" ] || fail "olvenk-fit exit status $rc: $(cat "$WORK/fit.err")"
grep -qx "olvenk-fit: pipe.dat: Cannot open pipe.dat: is a FIFO" "$WORK/fit.err" ||
  fail "olvenk-fit said: $(cat "$WORK/fit.err")"
grep -q '^good.dat,' "$WORK/fit.out" || fail "the good record was not analysed: $(cat "$WORK/fit.out")"
# The table --predict reads, likewise.
rc=0
(cd "$WORK" && timeout -k 3 10 "$FIT" --predict pipe.csv good.dat) >"$WORK/fit.out" 2>"$WORK/fit.err" || rc=$?
[ "$rc" = "1" ] || fail "olvenk-fit --predict exit status $rc: $(cat "$WORK/fit.err")"
grep -qx "olvenk-fit: pipe.csv is a pipe (FIFO), not a table of fits" "$WORK/fit.err" ||
  fail "olvenk-fit --predict said: $(cat "$WORK/fit.err")"

# The program itself, before any window: the error box, then exit status 1.
expect_refusal() {
  local message="$1"
  shift
  rm -f "$WORK/olvenk.log"
  (cd "$WORK" && exec "$OLVENK" "$@") >"$WORK/olvenk.log" 2>&1 &
  APP_PID=$!
  wait_log "$message" 10
  dismiss_error_box
  wait_exit 10
  [ "$APP_RC" = "1" ] || fail "exit status $APP_RC for $*"
  grep -qx "olvenk: $message" "$WORK/olvenk.log" || fail "the log says: $(cat "$WORK/olvenk.log")"
}
expect_refusal "pipe.csv: a FIFO, not a conditions file." --protocol pipe.csv --participant P07

printf 'difficulty,disturbance\n1,4\n' >"$WORK/study.csv"
mkfifo "$WORK/P07.session.csv"
expect_refusal "Cannot write P07.session.csv: is a FIFO." --protocol study.csv --participant P07
[ -p "$WORK/P07.session.csv" ] || fail "the FIFO was replaced"
[ ! -e "$WORK/P07_01.dat" ] || fail "a record was made"
echo "fifo inputs: ok"
