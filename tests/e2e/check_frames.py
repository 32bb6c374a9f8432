#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks a run's frame log against its record, the table file and the
timing line the program printed for it.

usage: check_frames.py FRAMES_CSV RECORD DISTABLE TIMING_LINE"""
import re
import struct
import sys

frames_file, record_file, table_file, timing = sys.argv[1:5]
lines = open(frames_file, encoding="ascii").read().split("\n")
assert lines[-1] == "", "no line end at the end"
lines = lines[:-1]
assert lines[0] == "# " + timing, "the comment is not the timing line: %r" % lines[0]
assert lines[1] == "frame,start_us,period_us,target,cursor,pointer_y,pointer_us", lines[1]
rows = [l.split(",") for l in lines[2:]]
assert len(rows) == 3800, "rows: %d" % len(rows)

record = open(record_file, "rb").read().split(b"\r\n")
value = lambda l: int(l[9:])
handle = [value(l) for l in record[1:3601]]
i, j = int(record[10804]), int(record[10805])
table = open(table_file, "rb").read()
path = [struct.unpack_from("<i", table, ((i * 10 + j) * 3600 + k) * 4)[0] for k in range(3600)]

late, longest, expect_start = 0, 0.0, 0.0
for k, r in enumerate(rows):
    frame = int(r[0])
    assert frame == k - 200, "frame %d on row %d" % (frame, k)
    start, period = float(r[1]), float(r[2])
    assert abs(start - expect_start) < 0.002, "frame %d starts at %s, the last ended at %.3f" % (frame, r[1], expect_start)
    expect_start = start + period
    if period > 1e6 / 60 + 1000:
        late += 1
    longest = max(longest, period)
    assert int(r[3]) == path[abs(frame)], "frame %d: target %s, the table has %d" % (frame, r[3], path[abs(frame)])
    if frame >= 0:
        assert int(r[4]) == handle[frame], "frame %d: cursor %s, the record has %d" % (frame, r[4], handle[frame])
m = re.search(r"max ([0-9.]+) ms; ([0-9]+) frames late", timing)
assert m, timing
assert late == int(m.group(2)), "late frames: %d in the log, %s in the timing line" % (late, m.group(2))
assert "%.3f" % (longest / 1000) == m.group(1), "longest period %.3f ms, timing line %s" % (longest / 1000, m.group(1))
moves = sum(1 for r in rows if r[5] != "")
assert moves > 0, "no pointer position logged"
print("frame log ok: %d late, longest %.3f ms" % (late, longest / 1000))
