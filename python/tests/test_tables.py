# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""The program's other files as DataFrames, and the example over a folder."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import olvenk

HERE = os.path.dirname(os.path.abspath(__file__))


def test_frame_log(tmp_path):
    path = tmp_path / "P01_1.frames.csv"
    path.write_text("# 3600 frames, 2 late, longest 18.3 ms\n"
                    "frame,start_us,period_us,target,cursor,pointer_y,pointer_us\n"
                    "0,0.000,16666.667,12,-3,,\n"
                    "1,16666.667,16666.666,13,-2,401,16001.125\n")
    frame = olvenk.read_frames(path)
    assert frame.attrs["timing"] == "3600 frames, 2 late, longest 18.3 ms"
    assert list(frame["frame"]) == [0, 1] and frame["target"].dtype == np.int64
    assert np.isnan(frame.at[0, "pointer_y"]) and frame.at[1, "pointer_y"] == 401
    assert frame.at[1, "start_us"] == float("16666.667") and frame.at[1, "pointer_us"] == float("16001.125")


def test_session_log(tmp_path):
    path = tmp_path / "P01.session.csv"
    path.write_text(
        "run,block,record,difficulty,disturbance,outcome,start,end,frames_late,longest_period_ms,scheduling,"
        "screen_width,screen_height,fit_error_percent\n"
        "1,practice,P01_1,1,5,saved,2026-12-24T21:03:07+01:00,2026-12-24T21:04:09+01:00,0,16.9,SCHED_FIFO,"
        "1920,1080,3.0723394440916473\n"
        "2,,P01_2,2,7,\"Cannot write P01_2.dat: Disk full\",,,,,,,,\n")
    frame = olvenk.read_session(path)
    assert list(frame["run"]) == [1, 2] and frame["difficulty"].dtype == np.int64
    assert frame.at[0, "fit_error_percent"] == 3.0723394440916473
    assert frame.at[1, "outcome"] == "Cannot write P01_2.dat: Disk full" and frame.at[1, "block"] == ""
    assert np.isnan(frame.at[1, "screen_width"]) and frame.at[1, "start"] is None


def test_protocol(tmp_path):
    path = tmp_path / "conditions.csv"
    path.write_text("difficulty,disturbance,block,name\n1,3,practice,{participant}_p{run}\n3,10,main,"
                    "{participant}_{run}\n")
    frame = olvenk.read_protocol(path)
    assert list(frame.columns) == ["line", "run", "difficulty", "disturbance", "name_pattern", "block"]
    assert list(frame["disturbance"]) == [3, 10] and list(frame["line"]) == [2, 3]
    named = olvenk.read_protocol(path, participant="P07")
    assert list(named["name"]) == ["P07_p01", "P07_02"] and list(named["block"]) == ["practice", "main"]

    cases = [
        ("difficulty,disturbance\n4,1\n", ValueError, r"conditions\.csv:2: .*difficulty"),
        ("colour\n1\n", ValueError, r"conditions\.csv:1: unknown column 'colour'"),
        ("", ValueError, r"no header row"),
    ]
    for text, kind, message in cases:
        path.write_text(text)
        with pytest.raises(kind, match=message):
            olvenk.read_protocol(path)
    with pytest.raises(ValueError, match="a folder, not a conditions file"):
        olvenk.read_protocol(tmp_path)
    with pytest.raises(OSError, match="Cannot read .*missing.csv: File not found"):
        olvenk.read_protocol(tmp_path / "missing.csv")
    path.write_text("difficulty,disturbance\n1,1\n")
    with pytest.raises(ValueError, match="participant ID 'a b' is not valid"):
        olvenk.read_protocol(path, participant="a b")


def test_the_example_plots_a_folder(records, tmp_path):
    folder = tmp_path / "records"
    folder.mkdir()
    for p in records:
        shutil.copy(p, folder)
    picture = tmp_path / "out" / "parameters.png"
    example = os.path.join(HERE, "..", "..", "examples", "analysis.py")
    done = subprocess.run([sys.executable, example, str(folder), str(picture)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    fits = pd.read_csv(tmp_path / "out" / "fits.csv")
    assert len(fits) == len(records)
    assert sorted(map(os.path.basename, fits["record"])) == sorted(map(os.path.basename, records))
