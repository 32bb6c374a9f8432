#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A run whose record cannot be written is not lost: it goes to the user's
# data folder, and the error box names the file after the original error.
source "$(dirname "$0")/lib.sh"

# (the data folder is the one lib.sh sets)
start_app
click_at 100 130               # FILE NAME
xdotool key ctrl+a
xdotool type --delay 30 'missing/P3'
click_at 175 80                # NEW RUN
click_at 757 20 0.2            # Start
track_until 1
shot unsaved_error_box
dismiss_error_box
line="$(grep '^olvenk: Cannot write' "$WORK/olvenk.log")"
rescued="$(sed -n 's|^olvenk: Cannot write missing/P3.dat: File not found\. The run was saved to \(.*\) instead\.$|\1|p' <<<"$line")"
[ -n "$rescued" ] || fail "message: $line"
[[ "$rescued" =~ ^$WORK/data/olvenk/unsaved/P3-[0-9]{8}-[0-9]{6}\.dat$ ]] || fail "rescue file name: $rescued"
python3 - "$rescued" <<'PY' || fail "the rescue file is not the run's record"
import sys
lines = open(sys.argv[1], "rb").read().split(b"\r\n")
assert lines[-1] == b"" and len(lines) - 1 == 10807, len(lines)
assert lines[0] == b"Real Handle" and lines[10803] == b"End"
assert lines[10806].endswith(b"\\missing/P3.dat"), lines[10806]
assert len(set(lines[1:3601])) > 10, "the handle never moved"
PY
[ -f "${rescued%.dat}.frames.csv" ] || fail "no frame log beside the rescue file"
click_at 757 20 0.5            # STOP
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
echo "unsaved run: ok"
