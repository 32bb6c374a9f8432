#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A window destroyed from outside (xdotool windowclose) ends the program as a
# close does: on the setup screen (minimized), during a run (no record written), and on
# the results screen.
source "$(dirname "$0")/lib.sh"

python3 "$SRC/tests/e2e/make_record.py" "$WORK/JUNK.dat"
before="$(sha256sum "$WORK/JUNK.dat")"

destroy_and_expect_exit() {
  xdotool windowclose "$WIN"
  wait_exit 10
  [ "$APP_RC" = "0" ] || fail "$1: exit status $APP_RC after the window was destroyed"
}

start_app
# Minimizing hides the window too, but ends nothing.
xdotool windowminimize "$WIN"
sleep 1
kill -0 "$APP_PID" 2>/dev/null || fail "minimizing the window ended the program"
destroy_and_expect_exit "setup screen, minimized"

start_app
click_at 175 80        # NEW RUN
click_at 757 20 1      # Start; the run is under way
destroy_and_expect_exit "run"
[ "$(sha256sum "$WORK/JUNK.dat")" = "$before" ] || fail "the run's record was written"

start_app
click_at 757 20 1.5    # Start without NEW RUN: the stored record
shot results
destroy_and_expect_exit "results screen"
echo "window destroyed: ok"
