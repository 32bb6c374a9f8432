#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Closing the window in the middle of a run ends the program normally and
# writes no record.
source "$(dirname "$0")/lib.sh"

start_app
click_at 175 80        # NEW RUN
click_at 757 20 2      # Start; the run is under way
shot run_before_close
# Ask the window manager to close it, as its close button does.
wmctrl -i -c "$WIN"
wait_exit 20; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc after closing the window"
[ ! -e "$WORK/JUNK.dat" ] || fail "a record was written"
echo "close: ok"
