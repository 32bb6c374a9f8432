#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A shared lab folder with the sticky bit (mode 1777), where the last
# participant's JUNK.dat belongs to another user who lets everyone write it:
# the folder refuses to rename over it, and the new run is written into the
# file itself instead of being lost to "File access denied".
source "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "shared folder: skipped (needs root to act as two users)"; exit 0; }

LAB="$WORK/lab"
mkdir -p "$LAB"
chmod 755 "$WORK"
chmod 1777 "$LAB"
chmod o+rx "$(dirname "$OLVENK")" || true
# The earlier participant's record: another ordinary user's, mode 666.
python3 "$SRC/tests/e2e/make_record.py" "$LAB/JUNK.dat"
chown 4242:4242 "$LAB/JUNK.dat"
chmod 666 "$LAB/JUNK.dat"
inode_before="$(stat -c %i "$LAB/JUNK.dat")"
old_record="$(sha256sum <"$LAB/JUNK.dat")"

# This participant runs the program as nobody.
(cd "$LAB" && exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp "$OLVENK") >"$WORK/olvenk.log" 2>&1 &
APP_PID=$!
find_window WIN '^OlvenkForm$' "the window did not appear"
sleep 1
read_geometry
half=$(((WIN_H + 1) / 2))

click_at 175 80        # the radio button beside "NEW RUN"
click_at 757 20 0.2    # Start
step=0
deadline=$((SECONDS + 90))
while ! grep -q '^tracking:' "$WORK/olvenk.log"; do
  xdotool mousemove $((WIN_X + 640)) $((WIN_Y + half - 60 + (step % 2) * 120))
  sleep 0.5
  step=$((step + 1))
  [ $SECONDS -lt $deadline ] || fail "the run did not end"
done
sleep 2
shot shared_folder_results
[ -z "$(errors_shown)" ] || fail "an error was shown: $(errors_shown)"

# The new run is in the same file, which keeps its owner.
[ "$(stat -c %i "$LAB/JUNK.dat")" = "$inode_before" ] || fail "JUNK.dat was replaced by a new file"
[ "$(stat -c %u "$LAB/JUNK.dat")" = "4242" ] || fail "JUNK.dat changed owner"
python3 - "$LAB/JUNK.dat" "$half" <<'PY' || fail "record check failed"
import sys
data = open(sys.argv[1], "rb").read()
half = int(sys.argv[2])
lines = data.split(b"\r\n")[:-1]
assert len(lines) == 10807, "lines: %d" % len(lines)
handle = {int(l[9:]) for l in lines[1:3601]}
assert handle <= {60, -60}, "not this run's handle: %s" % sorted(handle)[:5]
PY
ls -A "$LAB" | grep -q '\.tmp-' && fail "a temporary file was left: $(ls -A "$LAB")"
# The folder refuses the rename to JUNK.dat~, so the earlier record is kept as a copy.
[ "$(sha256sum <"$LAB/JUNK.dat~" 2>/dev/null)" = "$old_record" ] || fail "JUNK.dat~ is not the earlier record"

click_at 757 20 0.5
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"
echo "shared folder: ok"
