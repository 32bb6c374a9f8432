#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A close request while start-up settles (the window is on screen, creation
# not yet finished) ends the program, as it does later: closed at once after
# the window appears, and at moments up to the end of start-up.
source "$(dirname "$0")/lib.sh"

for delay in 0 0 0.1 0.2 0.4 1; do
  launch_app
  sleep "$delay"
  wmctrl -i -c "$WIN"
  wait_exit 10
  [ "$APP_RC" = "0" ] || fail "closed $delay s after the window appeared: exit status $APP_RC"
done
echo "close early: ok"
