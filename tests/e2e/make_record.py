#!/usr/bin/env python3
"""Writes a run record for the end-to-end tests: the person holds +100 for
the first half and -100 for the second; the target is a slow sine."""
import math
import sys

name = sys.argv[1]
handle = [100 if i < 1800 else -100 for i in range(3600)]
target = [round(200 * math.sin(2 * math.pi * i / 1200)) for i in range(3600)]


def section(title, values):
    lines = [title]
    for i, v in enumerate(values):
        micros = i * 16667
        time = "%d.%06d" % (micros // 1000000, micros % 1000000)
        lines.append("%8s%8d" % (time, v))
    return lines


lines = (section("Real Handle", handle) + section("Target", target)[0:] +
         section("Real Qc", [t - h for t, h in zip(target, handle)]) +
         ["End", "1", "5", "C:\\experiments\\fixture.dat"])
with open(name, "wb") as f:
    f.write(("\r\n".join(lines) + "\r\n").encode("ascii"))
