#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes run records for the end-to-end tests. Run as a program it writes
the standard fixture: the person holds +100 for the first half and -100 for
the second; the target is a slow sine. Other tests import write_record."""
import math
import sys


def section(title, values):
    lines = [title]
    for i, v in enumerate(values):
        micros = i * 16667
        time = "%d.%06d" % (micros // 1000000, micros % 1000000)
        lines.append("%8s%8d" % (time, v))
    return lines


def write_record(name, handle, target, path_text="C:\\experiments\\fixture.dat",
                 difficulty=1, disturbance=5):
    lines = (section("Real Handle", handle) + section("Target", target) +
             section("Real Qc", [t - h for t, h in zip(target, handle)]) +
             ["End", str(difficulty), str(disturbance), path_text])
    with open(name, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("ascii"))


if __name__ == "__main__":
    write_record(sys.argv[1],
                 [100 if i < 1800 else -100 for i in range(3600)],
                 [round(200 * math.sin(2 * math.pi * i / 1200)) for i in range(3600)])
