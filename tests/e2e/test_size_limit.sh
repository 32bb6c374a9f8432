#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# The program under a file-size limit, with SIGXFSZ at its default as a login
# shell leaves it: the table file and a record that do not fit are reported
# as "Disk full", the program lives on, and no temporary file stays behind.
source "$(dirname "$0")/lib.sh"

RUN="$WORK/run"
mkdir -p "$RUN"

# Starts the program in $RUN with its files limited to $1 bytes, through a
# wrapper that start_app runs in place of the program (the same process, by
# exec); sets APP_PID and WIN. The log lies outside $RUN, far below the limit.
REAL_OLVENK="$OLVENK"
start_limited() {
  cat >"$WORK/limited" <<SH
#!/bin/sh
cd "$RUN" && exec env --default-signal=XFSZ prlimit --fsize=$1 "$REAL_OLVENK"
SH
  chmod +x "$WORK/limited"
  OLVENK="$WORK/limited" start_app
}

expect_alive() {
  if ! kill -0 "$APP_PID" 2>/dev/null; then
    local rc=0
    wait "$APP_PID" || rc=$?
    APP_PID=""
    fail "the program died with status $rc"
  fi
}

# Waits for a line matching $1 in the log while the program lives.
wait_log_alive() {
  local limit=$2
  for _ in $(seq $((limit * 10))); do
    grep -q -- "$1" "$WORK/olvenk.log" 2>/dev/null && return 0
    expect_alive
    sleep 0.1
  done
  fail "log never showed '$1'"
}

stop_and_exit() {
  click_at 757 20 0.5    # STOP
  wait_exit 10; rc="$APP_RC"
  [ "$rc" = "0" ] || fail "exit status $rc after STOP"
}

# 1. No "Distable" yet: the 432000 bytes of a new one do not fit in 100000.
start_limited 100000
wait_log_alive "Cannot write Distable: Disk full" 30
sleep 0.5
expect_alive
shot size_limit_table
[ -z "$(ls -A "$RUN")" ] || fail "left behind: $(ls -A "$RUN")"
dismiss_error_box
stop_and_exit

# 2. A table present; a new run's record (about 203 kB) does not fit in 150000.
head -c 432000 /dev/zero > "$RUN/Distable"
rm -f "$WORK/olvenk.log"
start_limited 150000
click_at 175 80        # the radio button beside "NEW RUN"
click_at 757 20 0.2    # Start
wait_log_alive "^tracking:" 100
wait_log_alive "Cannot write JUNK.dat: Disk full" 10
# The rescue file is under the same limit: the box says the run is lost.
grep -qx "olvenk: Cannot write JUNK.dat: Disk full. The run could not be saved elsewhere either (Cannot write $WORK/data/olvenk/unsaved/JUNK-[0-9]*-[0-9]*.dat: Disk full) and is lost." "$WORK/olvenk.log" ||
  fail "the message does not say that the run is lost"
sleep 0.5
expect_alive
shot size_limit_record
[ "$(ls -A "$RUN")" = "Distable" ] || fail "left behind: $(ls -A "$RUN")"
[ "$(stat -c %s "$RUN/Distable")" = "432000" ] || fail "Distable changed"
dismiss_error_box
stop_and_exit
echo "size limit: ok"
