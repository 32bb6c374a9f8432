# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""The module's numbers are olvenk-fit's, bit for bit."""
import csv
import io
import os
import signal
import struct
import threading
import time

import numpy as np
import pandas as pd
import pytest

import olvenk
from conftest import run_tool


def bits(x):
    return struct.pack("<d", x)


def tool_rows(text):
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == olvenk._core.ROW_HEADER.split(",")
    return rows[1:]


def assert_frame_is_rows(frame, rows):
    """Every field of the tool's rows, typed as the frame types it."""
    assert list(frame.columns) == olvenk._core.ROW_HEADER.split(",")
    assert len(frame) == len(rows)
    for i, row in enumerate(rows):
        for column, field in zip(frame.columns, row):
            value = frame.at[i, column]
            where = f"row {i} {column}: {field!r} vs {value!r}"
            if column in ("record", "difficulty", "disturbance"):
                assert value == field, where
            elif column == "at_limit":
                assert value == (field or None), where
            elif field == "":
                assert np.isnan(value), where
            elif column in ("samples", "delay", "reference"):
                assert isinstance(value, (int, np.integer)) and value == int(field), where
            else:
                assert bits(value) == bits(float(field)), where


@pytest.mark.parametrize("index,params", [(0, (120, 8, 10, 0)), (1, (20, 8, 20, 0)), (2, (200, 16, 0, -100)),
                                          (3, (0, 0, 100, 100)), (5, (55, 3, 7, 40))])
def test_simulate_is_the_trace(olvenk_fit, records, index, params):
    path = records[index]
    g, d, l, r = params
    text = run_tool(olvenk_fit, "--trace", "--gain", str(g), "--delay", str(d), "--leak", str(l), "--ref", str(r), path)
    lines = text.splitlines()
    assert lines[0] == olvenk._core.TRACE_HEADER
    table = np.array([[float(x) for x in line.split(",")] for line in lines[1:]])
    rec = olvenk.read_record(path)
    sim = olvenk.simulate(rec, gain=g, delay=d, leak=l, reference=r)
    assert len(sim.model) == len(table) == rec.samples
    assert np.array_equal(table[:, 1], rec.handle) and np.array_equal(table[:, 2], rec.target)
    assert table[:, 3].tobytes() == sim.model.tobytes()
    assert table[:, 4].tobytes() == sim.model_minus_person.tobytes()
    # The same record made of arrays is the same model.
    again = olvenk.simulate(params=olvenk.Params(g, d, l, r), person=rec.handle, target=rec.target)
    assert again.model.tobytes() == sim.model.tobytes()
    assert bits(again.fit_error_percent) == bits(sim.fit_error_percent)
    # The plain row's error is the simulation's.
    row = tool_rows(run_tool(olvenk_fit, "--gain", str(g), "--delay", str(d), "--leak", str(l), "--ref", str(r),
                             path))[0]
    assert bits(float(row[8])) == bits(sim.fit_error_percent)


@pytest.mark.parametrize("mode,flags", [("fit-all", ["--fit-all"]), ("auto", ["--auto", "--gain", "35"]),
                                        ("plain", ["--delay", "3", "--leak", "0"])])
def test_fit_all_is_the_tools_rows(olvenk_fit, records, mode, flags):
    start = {"fit-all": olvenk.Params(), "auto": olvenk.Params(gain=35), "plain": olvenk.Params(delay=3, leak=0)}[mode]
    rows = tool_rows(run_tool(olvenk_fit, *flags, "--jobs", "3", *records))
    frame = olvenk.fit_all(records, jobs=3, mode=mode, start=start, progress=False)
    assert_frame_is_rows(frame, rows)
    # One record's own call gives its row too.
    one = olvenk.fit(records[1]) if mode == "fit-all" else (
        olvenk.auto(records[1], params=start) if mode == "auto" else None)
    if one is not None:
        assert all(bits(one.row[c]) == bits(frame.at[1, c]) for c in ("gain", "leak", "fit_error_percent"))
        assert one.params.delay == frame.at[1, "delay"] and one.params.reference == frame.at[1, "reference"]


def test_simulate_calls_in_turn_do_not_leak_into_each_other(records):
    # Records of other lengths and parameters in between change nothing.
    first = [olvenk.simulate(p, 150, 12, 5, 20) for p in records]
    for _ in range(2):
        for p, before in zip(reversed(records), reversed(first)):
            again = olvenk.simulate(p, 150, 12, 5, 20)
            olvenk.simulate(records[0], 10, 0, 90, -50)
            assert again.model.tobytes() == before.model.tobytes()
            assert again.model_minus_person.tobytes() == before.model_minus_person.tobytes()
            assert bits(again.fit_error_percent) == bits(before.fit_error_percent)


def test_fitted_parameters_simulate_to_the_rows_error(records):
    for path in records[:4]:
        f = olvenk.fit(path, threads=2)
        sim = olvenk.simulate(path, params=f.params)
        assert bits(sim.fit_error_percent) == bits(f.fit_error_percent)
        m = olvenk.measures(path, f.params)
        for name in ("tracking_rms_px", "model_person_r", "lag_ms", "stability", "gain_se", "leak_se"):
            assert bits(m[name]) == bits(f.row[name]), name


def test_fit_finds_the_making_parameters(records):
    # Model-made with a pixel of noise: the fit lands next to its maker.
    f = olvenk.fit(records[0])
    assert f.params.delay == 8 and f.params.reference == 0
    assert abs(f.params.gain - 120) < 3 and abs(f.params.leak - 10) < 3
    assert f.fit_error_percent < olvenk.simulate(records[0], 120, 8, 10, 0).fit_error_percent + 1e-12


def test_fit_all_from_four_threads_is_one_call(records):
    alone = olvenk.fit_all(records, jobs=2, progress=False)
    frames, failures = [None] * 4, []

    def work(k):
        try:
            frames[k] = olvenk.fit_all(records, jobs=2, progress=False)
        except Exception as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    for f in frames:
        pd.testing.assert_frame_equal(f, alone, check_exact=True)


def test_fit_all_releases_the_gil(records):
    # While fit_all works, another Python thread keeps running.
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        olvenk.fit_all(records[:4] * 2, jobs=2, progress=False)
    finally:
        done.set()
        t.join()
    assert len(ticks) > 20


def test_progress_is_called_in_order_and_its_exception_raised(records):
    seen = []
    olvenk.fit_all(records, jobs=2, mode="plain", progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1] == (len(records), len(records))
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop("enough")

    with pytest.raises(Stop, match="enough"):
        olvenk.fit_all(records * 3, jobs=1, progress=stop)


def test_the_default_progress_is_a_tqdm_bar(records, capsys):
    pytest.importorskip("tqdm")
    olvenk.fit_all(records, jobs=2, mode="plain")
    err = capsys.readouterr().err
    assert f"{len(records)}/{len(records)}" in err and "record" in err
    olvenk.fit_all(records, jobs=2, mode="plain", progress=False)
    assert capsys.readouterr().err == ""


def test_an_interrupt_stops_fit_all(records):
    # SIGINT while the workers run: the main thread looks for it while it
    # waits, and raises KeyboardInterrupt once the records in progress end.
    # The records take some 20 s; stopping at their end would pass a check
    # of the exception alone, Python raising it then by itself.
    timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            olvenk.fit_all(records * 200, jobs=1, progress=False)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 5


def test_study_is_the_tools_study_csv(olvenk_fit, records, tmp_path):
    model_made_only = records[:4]
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        rows = tool_rows(run_tool(olvenk_fit, "--fit-all", "--study", "--jobs", "2", *model_made_only))
    finally:
        os.chdir(cwd)
    text = (tmp_path / "study.csv").read_text()
    tool = list(csv.reader(io.StringIO(text)))
    frame = olvenk.fit_all(model_made_only, jobs=2, progress=False)
    assert_frame_is_rows(frame, rows)
    study = olvenk.study(frame, jobs=2)
    assert list(study.columns) == tool[0]
    assert len(study) == len(tool) - 1 and len(study) > 0
    for i, row in enumerate(tool[1:]):
        assert list(study.iloc[i, :5]) == row[:5]
        value = study.at[i, "value"]
        assert (np.isnan(value) if row[5] == "" else bits(value) == bits(float(row[5]))), (row, value)
    assert set(study.attrs["tables"]) == set(study["measure"])
