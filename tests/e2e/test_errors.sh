#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Failures a user meets: a mistyped record name, a read-only working
# directory, a short table file. Each shows its message; nothing stored changes.
source "$(dirname "$0")/lib.sh"

# 1. A mistyped record name: the error, then the setup screen again with the
# name as typed; one letter corrected, Start analyses the record.
python3 "$SRC/tests/e2e/make_record.py" "$WORK/fixture.dat"
start_app
start_stored fixturr 1
wait_log "Cannot open fixturr.dat: File not found"
shot error_missing_record
dismiss_error_box
sleep 0.5
shot setup_again
# The name field is back (a light face where the results screen is black),
# and so is Start.
[ "$(pixel setup_again 20 130)" != "0,0,0" ] || fail "no name field after the error box"
[ "$(pixel setup_again 730 20)" != "0,0,0" ] || fail "no Start button after the error box"
[ "$(pixel setup_again 600 400)" = "0,0,0" ] || fail "setup screen not black"
[ "$(errors_shown | wc -l)" = "1" ] || fail "error shown more than once"
# The text cursor is still in the field, at the end of the name.
xdotool key --clearmodifiers BackSpace
xdotool type --delay 30 e
click_at 757 20 1.5
shot corrected_results
center=$((WIN_H / 2))
[ "$(pixel corrected_results 300 $((center - 100)))" = "0,255,255" ] ||
  fail "the corrected name was not analysed: $(pixel corrected_results 300 $((center - 100)))"
[ "$(errors_shown | wc -l)" = "1" ] || fail "errors after the correction: $(cat "$WORK/olvenk.log")"
click_at 757 20 0.5    # STOP
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc after STOP"
[ ! -e "$WORK/fixturr.dat" ] || fail "a record was created"

# 2. A damaged record: the bad line is named, the record is left as it was.
rm -f "$WORK/olvenk.log"
python3 "$SRC/tests/e2e/make_record.py" "$WORK/bad.dat"
python3 - "$WORK/bad.dat" <<'PY'
import sys
lines = open(sys.argv[1], "rb").read().split(b"\r\n")
lines[2] = b"0.016667     abc"
open(sys.argv[1], "wb").write(b"\r\n".join(lines))
PY
before="$(sha256sum "$WORK/bad.dat")"
start_app
start_stored bad 1
wait_log "'    abc' is not a valid integer value"
shot error_bad_record
dismiss_error_box
click_at 757 20 0.5
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"
[ "$(sha256sum "$WORK/bad.dat")" = "$before" ] || fail "the damaged record was changed"

# 2b. A value line of 1 MiB of junk with a NUL in it: the box quotes its
# first 60 characters, the NUL as an escape, and comes up at once.
rm -f "$WORK/olvenk.log"
python3 "$SRC/tests/e2e/make_record.py" "$WORK/huge.dat"
python3 - "$WORK/huge.dat" <<'PY'
import sys
lines = open(sys.argv[1], "rb").read().split(b"\r\n")
lines[2] = b"0.016667 " + b"x" * 30 + b"\0" + b"y" * (1 << 20)
open(sys.argv[1], "wb").write(b"\r\n".join(lines))
PY
start_app
start_stored huge 1
want="'$(printf 'x%.0s' $(seq 30))\\\\x00$(printf 'y%.0s' $(seq 29))…' is not a valid integer value"
wait_log "$want" 10
shot error_huge_line
[ "$(grep -c 'is not a valid integer value' "$WORK/olvenk.log")" = "1" ] || fail "message shown more than once"
[ "$(wc -c < "$WORK/olvenk.log")" -lt 400 ] || fail "the log holds more than the short message"
dismiss_error_box
click_at 757 20 0.5
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"

# 3. A short table file: reported, not replaced.
rm -f "$WORK/Distable" "$WORK/olvenk.log"
head -c 1000 /dev/zero > "$WORK/Distable"
start_app
wait_log "Read beyond end of file"
shot error_short_table
dismiss_error_box
[ "$(stat -c %s "$WORK/Distable")" = "1000" ] || fail "short Distable was replaced"
click_at 757 20 0.5
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"

# 4. A read-only working directory, as an ordinary user: the table cannot be made.
ro="$WORK/readonly"
mkdir -p "$ro"
chmod 555 "$ro"
rm -f "$WORK/olvenk.log"
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$WORK"
  chmod o+rx "$(dirname "$OLVENK")" || true
  (cd "$ro" && exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp "$OLVENK") >"$WORK/olvenk.log" 2>&1 &
else
  (cd "$ro" && exec "$OLVENK") >"$WORK/olvenk.log" 2>&1 &
fi
APP_PID=$!
wait_log "File access denied"
shot error_readonly_dir
dismiss_error_box
[ -z "$(ls -A "$ro")" ] || fail "files left in the read-only directory: $(ls -A "$ro")"
WIN="$(xdotool search --onlyvisible --name '^OlvenkForm$' | head -1)"
read_geometry
click_at 757 20 0.5
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"
echo "errors: ok"
