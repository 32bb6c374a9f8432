#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""What the Python module costs over the C++ it calls, side by side in one run.

    PYTHONPATH=build/python /usr/bin/python3 python/bench_python.py [--records N] [--jobs J]
        [--olvenk-fit build/olvenk-fit] [--model-bench build/bench/model_bench]

1. fit_all on N model-made records (default 300) against olvenk-fit --fit-all
   on the same records with the same jobs, taken in turn, three rounds; the
   median wall time of each, and a check that the rows agree.
2. simulate on one record against the model pair (model and fit error) timed
   in C++ on the same record and parameters in the same process, and
   model_bench's BM_ExactPairNow for reference; the difference is a call's
   overhead.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
# This folder holds the package's sources, not the built module.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE]
sys.path.insert(0, os.path.join(HERE, "tests"))

import olvenk  # noqa: E402
from model_records import model_made  # noqa: E402


def make_records(folder, n):
    rng = np.random.default_rng(2026)
    paths = []
    for k in range(n):
        path = os.path.join(folder, f"P{k % 30:02d}_{k // 30 + 1}.dat")
        model_made(path, rng.uniform(60, 190), int(rng.integers(2, 16)), rng.uniform(0, 30),
                   10 * int(rng.integers(-3, 4)), n=int(rng.choice([1800, 3600])), seed=k,
                   noise=float(rng.choice([0.5, 1.0, 2.0])))
        paths.append(path)
    return paths


def each(call, n):
    # Results dropped as they come, so that memory does not grow with n.
    for _ in range(n):
        call()


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def bench_fit_all(tool, paths, jobs, rounds):
    cpp, py = [], []
    for _ in range(rounds):
        t, out = timed(lambda: subprocess.run([tool, "--fit-all", "--jobs", str(jobs), *paths],
                                              capture_output=True, text=True, check=True).stdout)
        cpp.append(t)
        t, frame = timed(lambda: olvenk.fit_all(paths, jobs=jobs, progress=False))
        py.append(t)
    rows = out.splitlines()[1:]
    same = len(rows) == len(frame) and all(
        float(r.split(",")[8]) == e for r, e in zip(rows, frame["fit_error_percent"]))
    c, p = statistics.median(cpp), statistics.median(py)
    print(f"fit_all, {len(paths)} records, --jobs {jobs}, median of {rounds}:")
    print(f"  olvenk-fit --fit-all  {c:8.3f} s   (each: {', '.join(f'{x:.3f}' for x in cpp)})")
    print(f"  olvenk.fit_all        {p:8.3f} s   (each: {', '.join(f'{x:.3f}' for x in py)})")
    print(f"  Python / C++          {p / c:8.3f}   rows agree: {same}")


def bench_simulate(model_bench, path):
    record = olvenk.read_record(path)
    params = olvenk.Params(37.5, 8, 12.25, 20)
    core = params._core()
    for _ in range(200):
        olvenk.simulate(record, params=params)
    n = 20000
    calls, pair, core_calls = [], [], []
    for _ in range(5):
        t, _ = timed(lambda: each(lambda: olvenk.simulate(record, params=params), n))
        calls.append(t / n)
        t, _ = timed(lambda: each(lambda: olvenk._core.simulate(record._r, core), n))
        core_calls.append(t / n)
        pair.append(olvenk._core._pair_seconds(record._r, core, n)[0])
    s, c, k = statistics.median(calls), statistics.median(pair), statistics.median(core_calls)
    print(f"simulate, one record of {record.samples} samples, gain 37.5 delay 8 leak 12.25 reference 20:")
    print(f"  the model pair in C++         {c * 1e6:8.2f} us")
    print(f"  olvenk._core.simulate         {k * 1e6:8.2f} us   (overhead {(k - c) * 1e6:.2f} us)")
    print(f"  olvenk.simulate               {s * 1e6:8.2f} us   (overhead {(s - c) * 1e6:.2f} us, "
          f"{s / c:.2f} x the pair)")
    if model_bench and os.path.exists(model_bench):
        out = subprocess.run([model_bench, "--benchmark_filter=BM_ExactPairNow/8$"], capture_output=True,
                             text=True).stdout
        line = [x for x in out.splitlines() if x.startswith("BM_ExactPairNow/8")]
        print(f"  model_bench (its own record): {line[0] if line else 'not found'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(HERE)
    ap.add_argument("--records", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--olvenk-fit", default=os.path.join(root, "build", "olvenk-fit"))
    ap.add_argument("--model-bench", default=os.path.join(root, "build", "bench", "model_bench"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        paths = make_records(folder, args.records)
        bench_simulate(args.model_bench, paths[1])
        bench_fit_all(args.olvenk_fit, paths, args.jobs, args.rounds)


if __name__ == "__main__":
    main()
