#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# A real new run: NEW RUN, Start, the mouse driven along a known staircase for
# the whole run, then the record checked against the table file and the path.
source "$(dirname "$0")/lib.sh"

start_app
half=$(((WIN_H + 1) / 2))
rows=($((half - 150)) $((half - 50)) $((half + 50)) $((half + 150)))

click_at 175 80        # the radio button beside "NEW RUN"
click_at 757 20 0.2    # Start
# Drive the staircase until the run is over (the timing line is printed).
step=0
deadline=$((SECONDS + 90))
while ! grep -q '^tracking:' "$WORK/olvenk.log"; do
  row=${rows[$((step % 4))]}
  xdotool mousemove $((WIN_X + 640)) $((WIN_Y + row))
  [ $step -eq 6 ] && shot tracking
  sleep 0.5
  step=$((step + 1))
  [ $SECONDS -lt $deadline ] || fail "the run did not end"
done
sleep 2
shot results_after_run
grep '^tracking:' "$WORK/olvenk.log"

[ -f "$WORK/JUNK.dat" ] || fail "no record written"
python3 - "$WORK" "$half" "${rows[@]}" <<'PY' || fail "record check failed"
import struct, sys
work, half = sys.argv[1], int(sys.argv[2])
rows = [int(r) for r in sys.argv[3:]]
data = open(work + "/JUNK.dat", "rb").read()
assert data.endswith(b"\r\n"), "record does not end in CR LF"
lines = data.split(b"\r\n")[:-1]
assert len(lines) == 10807, "lines: %d" % len(lines)
assert lines[0] == b"Real Handle" and lines[3601] == b"Target"
assert lines[7202] == b"Real Qc" and lines[10803] == b"End"
assert lines[10804] == b"1" and lines[10805] == b"5", lines[10804:10806]
value = lambda l: int(l[9:])
handle = [value(l) for l in lines[1:3601]]
target = [value(l) for l in lines[3602:7202]]
diff = [value(l) for l in lines[7203:10803]]
table = open(work + "/Distable", "rb").read()
assert len(table) == 432000
i, j = 1, 5
path = [struct.unpack_from("<i", table, ((i * 10 + j) * 3600 + k) * 4)[0] for k in range(3600)]
assert target == path, "target section differs from the table path"
assert diff == [t - h for t, h in zip(target, handle)], "difference section wrong"
positions = [half - r for r in rows]
assert set(handle) <= set(positions), "handle values off the driven path: %s" % sorted(set(handle) - set(positions))
# The handle visits the staircase in the driven order.
runs = [handle[0]] + [b for a, b in zip(handle, handle[1:]) if a != b]
for a, b in zip(runs, runs[1:]):
    assert positions.index(b) == (positions.index(a) + 1) % 4, "out of order: %d then %d" % (a, b)
assert len(runs) > 100, "too few steps recorded: %d" % len(runs)
print("record ok: %d steps of the staircase" % len(runs))
PY

click_at 757 20 0.5
wait_exit 10; rc="$APP_RC"
[ "$rc" = "0" ] || fail "exit status $rc"
echo "new run: ok"
