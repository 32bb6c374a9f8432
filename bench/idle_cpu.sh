#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# CPU share of the real program while it waits for input, under Xvfb: the
# setup screen, then the results screen of a stored record, each over
# SECONDS (default 30) of wall time, from utime + stime in /proc/PID/stat.
# Not a test: the machine's load moves the figures; compare builds side by
# side in one sitting.
#   bench/idle_cpu.sh build/olvenk [SECONDS]
SECONDS_TO_MEASURE="${2:-30}"
source "$(dirname "$0")/../tests/e2e/lib.sh" "$(realpath "$1")" "$(realpath "$(dirname "$0")/..")"

ticks_per_s=$(getconf CLK_TCK)

# utime + stime of the program, in clock ticks.
cpu_ticks() {
  awk '{ print $14 + $15 }' "/proc/$APP_PID/stat"
}

# Prints the program's CPU share of one core over SECONDS_TO_MEASURE.
measure() {
  local t0 c0 t1 c1
  t0=$(date +%s.%N); c0=$(cpu_ticks)
  sleep "$SECONDS_TO_MEASURE"
  t1=$(date +%s.%N); c1=$(cpu_ticks)
  awk -v c="$((c1 - c0))" -v hz="$ticks_per_s" -v t0="$t0" -v t1="$t1" \
    'BEGIN { printf "%.2f%% of one core (%.2f s CPU in %.1f s)", 100 * c / hz / (t1 - t0), c / hz, t1 - t0 }'
}

python3 "$SRC/tests/e2e/make_record.py" "$WORK/JUNK.dat"
start_app
sleep 1
shot setup
echo "setup screen:   $(measure)"
click_at 757 20 3   # Start without NEW RUN: the stored JUNK.dat
shot results
echo "results screen: $(measure)"
click_at 757 20 0.5  # STOP
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
