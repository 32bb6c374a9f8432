#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# The study's folder turns read-only during a run (a disk remounted after an
# error): the record and the session log both fail. The first box the user
# sees says where the run was saved instead; the log's failure comes second,
# once that box is closed.
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "read-only remount: skipped (needs root to mount)"; exit 0; }
LAB="$WORK/lab"
mkdir -p "$LAB"
if ! mount -t tmpfs -o size=16m tmpfs "$LAB" 2>/dev/null; then
  echo "read-only remount: skipped (cannot mount here)"
  exit 0
fi
trap 'umount -l "$LAB" 2>/dev/null || true; cleanup' EXIT

printf 'difficulty,disturbance\n1,4\n' >"$LAB/study.csv"
(cd "$LAB" && exec "$OLVENK" --protocol study.csv --participant P07) >"$WORK/olvenk.log" 2>&1 &
APP_PID=$!
find_window WIN '^olvenk — P07, run 1 of 1$' "the study's window did not appear"
sleep 1
read_geometry
click_at 757 20 0.2  # Start: NEW RUN is checked already
sleep 2
mount -o remount,ro "$LAB" || fail "cannot remount read-only"
half=$(((WIN_H + 1) / 2))
step=0
deadline=$((SECONDS + 100))
until grep -q '^olvenk: Cannot write' "$WORK/olvenk.log"; do
  xdotool mousemove $((WIN_X + 640)) $((WIN_Y + half - 60 + (step % 2) * 120))
  sleep 0.5
  step=$((step + 1))
  [ $SECONDS -lt $deadline ] || fail "the run did not end"
done
sleep 2  # the second box, were it not held back, would be up by now
errors() { grep '^olvenk: Cannot' "$WORK/olvenk.log" || true; }
[ "$(errors | wc -l)" = "1" ] || fail "more than one box at once: $(errors)"
rescued="The run was saved to $XDG_DATA_HOME/olvenk/unsaved/P07_01-"
errors | grep -q "^olvenk: Cannot write P07_01.dat: .*read-only file system.*$rescued" ||
  fail "the first box does not say where the run is: $(errors)"
shot first_box
dismiss_error_box
wait_log "^olvenk: Cannot write P07.session.csv: read-only file system." 5
dismiss_error_box
ls "$XDG_DATA_HOME/olvenk/unsaved/" | grep -q '^P07_01-.*\.dat$' || fail "no rescue file"
read_geometry
click_at 757 20 0.5  # STOP after the last row ends the program
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
echo "read-only remount: ok"
