#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A lab machine without a window manager (a kiosk session): nothing maximizes
# the window, so the program fills the screen itself. Start is on screen and
# starts the run, and the table file is built for the screen's height.
source "$(dirname "$0")/lib.sh"

# lib.sh's display comes with openbox: end it, so that only the X server
# runs, as on a kiosk machine (openbox takes its check property with it).
kill "$WM_PID"
wait "$WM_PID" 2>/dev/null || true
WM_PID=""
for _ in $(seq 50); do
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' && fail "a window manager still runs"

start_app
shot no_wm_setup
[ "$WIN_X,$WIN_Y ${WIN_W}x$WIN_H" = "0,0 1280x800" ] ||
  fail "the window is at $WIN_X,$WIN_Y ${WIN_W}x$WIN_H, not the whole 1280 x 800 screen"
face="$(pixel no_wm_setup 726 12)"
[ "$face" != "0,0,0" ] || fail "no Start button at 726,12 on the screen"
wait_log "^olvenk: built Distable" 5
built="$(grep '^olvenk: built' "$WORK/olvenk.log")"
[ "$built" = "olvenk: built Distable for a window 800 pixels high in $WORK" ] || fail "build line: $built"

click_at 175 80        # NEW RUN
click_at 757 20 1      # Start
shot no_wm_tracking
[ "$(pixel no_wm_tracking 726 12)" = "0,0,0" ] || fail "Start still shows after its click"
track_until 1
[ -f "$WORK/JUNK.dat" ] || fail "no record written"

# Every path spans +-0.8 x HalfHeight of the 800-pixel window: +-320.
python3 - "$WORK/Distable" <<'PY' || fail "the table is not built for the screen's height"
import struct, sys
table = open(sys.argv[1], "rb").read()
assert len(table) == 432000, len(table)
for p in range(30):
    path = struct.unpack_from("<3600i", table, p * 3600 * 4)
    assert (min(path), max(path)) == (-320, 320), (p, min(path), max(path))
PY

click_at 757 20 0.5    # STOP
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
echo "no window manager: ok"
