#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Moves the mouse after the target of a running new run, as a participant
would, a little late: the pointer goes to where the target was `lag` seconds
ago. Used to make realistic runs for demonstrations.

usage: follow_target.py DISTABLE DIFFICULTY DISTURBANCE CLIENT_X CLIENT_Y HALF_HEIGHT HALF_WIDTH [LAG]
Start it right after clicking Start."""
import struct
import subprocess
import sys
import time

table_file, i, j, cx, cy, half_h, half_w = sys.argv[1:8]
i, j, cx, cy, half_h, half_w = int(i), int(j), int(cx), int(cy), int(half_h), int(half_w)
lag = float(sys.argv[8]) if len(sys.argv) > 8 else 0.25
data = open(table_file, "rb").read()
path = [struct.unpack_from("<i", data, ((i * 10 + j) * 3600 + k) * 4)[0] for k in range(3600)]
start = time.monotonic()
while True:
    frame = int((time.monotonic() - start - lag) * 60) - 200
    if frame >= 3600:
        break
    sample = path[min(abs(frame), 3599)] if frame > -200 else path[200]
    subprocess.run(["xdotool", "mousemove", str(cx + half_w), str(cy + half_h - sample)])
    time.sleep(0.02)
