# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Records for the module's tests, and the batch tool to compare with."""
import math
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from make_record import write_record  # noqa: E402
from model_records import model_made  # noqa: E402


@pytest.fixture(scope="session")
def olvenk_fit():
    path = os.environ.get("OLVENK_FIT") or shutil.which("olvenk-fit")
    if not path:
        pytest.skip("olvenk-fit is not built (set OLVENK_FIT)")
    return path


def run_tool(tool, *args):
    done = subprocess.run([tool, *args], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="session")
def records(tmp_path_factory):
    """Model-made records of two participants and two of the tool's edge
    shapes: a still person, and a short record."""
    folder = tmp_path_factory.mktemp("records")
    paths = []
    for k, (gain, delay, leak, ref, n) in enumerate([(120, 8, 10, 0, 3600), (150, 12, 5, 20, 3600),
                                                      (90, 4, 30, -10, 1500), (170, 14, 0, 30, 2400)]):
        name = str(folder / f"P{k % 2 + 1:02d}_{k // 2 + 1}.dat")
        model_made(name, gain, delay, leak, ref, n, seed=k)
        paths.append(name)
    still = str(folder / "still_1.dat")
    write_record(still, [0] * 3600, [round(150 * math.sin(2 * math.pi * i / 900)) for i in range(3600)])
    short = str(folder / "short_1.dat")
    write_record(short, [3, -2, 5], [10, 0, -10])
    return paths + [still, short]
