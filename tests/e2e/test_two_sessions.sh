#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Two instances of one study for one participant in one folder: the second
# stops at once, with no window, saying who holds the session, and the first
# records as if alone. Once the first is killed, the session starts again.
source "$(dirname "$0")/lib.sh"

printf 'difficulty,disturbance\n1,3\n1,8\n' >"$WORK/study.csv"
start_app_with '^olvenk — P07, run 1 of 2$' --protocol study.csv --participant P07
FIRST_PID=$APP_PID
FIRST_WIN=$WIN
# lib.sh ends only the last program started; the first goes too on a failure.
trap 'rc=$?; [ -n "$FIRST_PID" ] && kill -9 "$FIRST_PID" 2>/dev/null; (exit $rc); cleanup' EXIT

# Starts a second instance of the study and checks that it stops at once,
# with no window and one line that names the first as the holder.
try_second() {
  (cd "$WORK" && exec "$OLVENK" --protocol study.csv --participant P07) >"$WORK/second.log" 2>&1 &
  APP_PID=$!
  local second=$APP_PID
  # Watched while it lives: it must show no window of its own.
  for _ in $(seq 100); do
    kill -0 "$second" 2>/dev/null || break
    [ -z "$(xdotool search --pid "$second" 2>/dev/null || true)" ] || fail "the second instance showed a window"
    sleep 0.05
  done
  wait_exit 5
  [ "$APP_RC" = "1" ] || fail "second instance: exit status $APP_RC"
  local since='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}'
  local said
  said="$(grep 'olvenk:' "$WORK/second.log" |
    grep -v -e '^olvenk: built Distable ' -e '^olvenk: runs will get no real-time ' || true)"
  local holder="process $FIRST_PID on host $(hostname) since $since"
  grep -Eqx "olvenk: participant P07's session in $WORK is in use by $holder" <<<"$said" ||
    fail "second instance said: $said"
  [ "$(wc -l <<<"$said")" = 1 ] || fail "second instance said more: $said"
  APP_PID=$FIRST_PID
  WIN=$FIRST_WIN
}

try_second

# The first records run 1 untouched by the second.
click_at 757 20 0.2
track_until 1
click_at 757 20 1  # STOP: the setup screen of run 2
[ -s "$WORK/P07_01.dat" ] || fail "run 1 was not recorded"
[ -s "$WORK/P07_01.frames.csv" ] || fail "run 1's frame log is missing"
[ ! -e "$WORK/P07_01.dat~" ] || fail "run 1 was recorded twice"
# With run 1 done, a second start would log it as skipped: it logs nothing.
try_second

# Killed, the first leaves no lock behind: the session carries on at run 2.
kill -9 "$FIRST_PID"
wait_exit 10 2>/dev/null  # no word of the kill from bash
FIRST_PID=""
start_app_with '^olvenk — P07, run 2 of 2$' --protocol study.csv --participant P07
wmctrl -i -c "$WIN"
wait_exit 20
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC after the restart"
python3 - "$WORK" <<'PY' || fail "session log wrong"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1] + "/P07.session.csv", newline="")))
got = [(r["run"], r["outcome"]) for r in rows]
assert got == [("1", "saved"), ("1", "skipped: already done"), ("2", "window closed")], got
PY
echo "two sessions: ok"
