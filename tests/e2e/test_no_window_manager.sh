#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A lab machine without a window manager (a kiosk session): nothing maximizes
# the window, so the program fills the screen itself. Start is on screen and
# starts the run, and the table file is built for the screen's height.
source "$(dirname "$0")/lib.sh"

# lib.sh's display comes with openbox: swap it for a bare X server of another
# size, so that a window left at its restored 609 x 370 shows.
kill "$WM_PID" "$XVFB_PID"
wait "$WM_PID" "$XVFB_PID" 2>/dev/null || true
WM_PID=""
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$WORK/display.bare" >/dev/null 2>&1 &
XVFB_PID=$!
for _ in $(seq 100); do
  [ -s "$WORK/display.bare" ] && break
  sleep 0.05
done
[ -s "$WORK/display.bare" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$WORK/display.bare")"
if xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; then
  fail "a window manager runs on the bare display"
fi

start_app
shot no_wm_setup
[ "$WIN_X,$WIN_Y ${WIN_W}x$WIN_H" = "0,0 1024x768" ] ||
  fail "the window is at $WIN_X,$WIN_Y ${WIN_W}x$WIN_H, not the whole 1024 x 768 screen"
face="$(pixel no_wm_setup 726 12)"
[ "$face" != "0,0,0" ] || fail "no Start button at 726,12 on the screen"
wait_log "^olvenk: built Distable" 5
built="$(grep '^olvenk: built' "$WORK/olvenk.log")"
[ "$built" = "olvenk: built Distable for a window 768 pixels high in $WORK" ] || fail "build line: $built"

click_at 175 80        # NEW RUN
click_at 757 20 1      # Start
shot no_wm_tracking
[ "$(pixel no_wm_tracking 726 12)" = "0,0,0" ] || fail "Start still shows after its click"
track_until 1
[ -f "$WORK/JUNK.dat" ] || fail "no record written"

# Every path spans +-0.8 x HalfHeight of the 768-pixel window: +-307.
python3 - "$WORK/Distable" <<'PY' || fail "the table is not built for the screen's height"
import struct, sys
table = open(sys.argv[1], "rb").read()
assert len(table) == 432000, len(table)
for p in range(30):
    path = struct.unpack_from("<3600i", table, p * 3600 * 4)
    assert (min(path), max(path)) == (-307, 307), (p, min(path), max(path))
PY

click_at 757 20 0.5    # STOP
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
echo "no window manager: ok"
