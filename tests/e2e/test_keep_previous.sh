#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Outside a protocol a new run over an existing record keeps that record as
# NAME.dat~, byte for byte, and writes the frame log beside the new one.
source "$(dirname "$0")/lib.sh"

printf 'an earlier participant\r\n' >"$WORK/JUNK.dat"
head -c 5000 /dev/urandom >>"$WORK/JUNK.dat"
old="$(sha256sum <"$WORK/JUNK.dat")"
start_app
click_at 175 80       # NEW RUN
click_at 757 20 0.2   # Start
track_until 1
[ "$(xdotool getwindowname "$WIN")" = "OlvenkForm" ] || fail "caption: $(xdotool getwindowname "$WIN")"
[ -f "$WORK/JUNK.dat~" ] || fail "no JUNK.dat~"
[ "$(sha256sum <"$WORK/JUNK.dat~")" = "$old" ] || fail "JUNK.dat~ differs from the record it replaced"
python3 "$SRC/tests/e2e/check_frames.py" "$WORK/JUNK.frames.csv" "$WORK/JUNK.dat" "$WORK/Distable" \
  "$(grep '^tracking:' "$WORK/olvenk.log")" || fail "frame log"
[ "$(ls "$WORK" | grep -v -e '^shots$' -e '^display$' | tr '\n' ' ')" = "Distable JUNK.dat JUNK.dat~ JUNK.frames.csv olvenk.log " ] ||
  fail "files: $(ls "$WORK")"
click_at 757 20 0.5
wait_exit 10
[ "$APP_RC" = "0" ] || fail "exit status $APP_RC"
echo "keep previous: ok"
