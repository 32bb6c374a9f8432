#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""How far the per-record standard errors of `olvenk-fit --fit-all` (gain_se,
leak_se) are from the spread of the fitted values over many runs of one
model person with known parameters.

For each setting (parameters, noise, where the noise enters) it writes
--records records, each with its own smoothed random disturbance and noise,
fits them with `olvenk-fit --fit-all --study --jobs N` (all the records
are one participant's runs) and prints a table: per parameter the
mean fit, the median per-record SE, the SD of the fits (study.csv's
parameter_run_sd, divisor n - 1) and SD / median SE.

Noise kinds:
  output  Gaussian noise added to the model's handle before it is rounded
          to pixels, as the tests' model-made records have it: the fitted
          model is exactly the person's but for its start, the record's
          first sample, which carries that sample's noise (--clean-start
          takes it away).
  motor   the same noise on the executed movement, which the person sees:
          it enters the loop through the delayed perception, so the
          residuals are correlated from sample to sample.

Run from the source tree after a build (Debian's interpreter, where numpy
lives):

  PYTHONPATH=build/python /usr/bin/python3 bench/se_spread.py --fit build/olvenk-fit

The numbers depend only on --seed, --records and --clean-start (and on
numpy's generator): the same on every run.
"""
import argparse
import csv
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

import olvenk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from make_record import write_record  # noqa: E402

# The model's step, as analysis/model.cpp takes it (not 1/60).
DT = 0.016670814697265626
N = olvenk.SAMPLES

# Gain 100 at delay 10 is not among them: that loop is unstable in this
# model (its oscillation grows until the error clamp holds it).
SETS = [(100, 8, 5, 0), (50, 12, 2, 0), (150, 5, 20, 30)]
NOISES = [0.5, 1.5, 3.0]
KINDS = ["output", "motor"]


def disturbance(rng):
    """A smoothed random target in whole pixels, RMS about 80 px: white noise
    through three first-order low-passes of 0.4 s, started well before the
    run so that it begins in its steady state; held within +-200 px (about
    1 % of the samples)."""
    warm = 600
    x = rng.normal(0, 1, N + warm)
    a = DT / 0.4
    for _ in range(3):
        y = np.empty_like(x)
        s = 0.0
        for i, v in enumerate(x):
            s += a * (v - s)
            y[i] = s
        x = y
    x = x[warm:]
    x = (x - x.mean()) * (80 / x.std())
    return np.clip(np.round(x), -200, 200).astype(np.int64)


def person(params, target, noise, kind, rng, clean_start=False):
    """The model as a person at `params`, its handle with Gaussian noise of
    `noise` px, before the record's rounding to pixels; shifted by one sample as the model is
    compared (the record's h_i is the position after step i). With
    clean_start the record's first sample, where the fitted model starts,
    has no noise."""
    gain, delay, leak, ref = params
    g, l, r = gain * 0.1, leak * 0.01, math.trunc(ref / 10)
    n = rng.normal(0, noise, N + 1) if noise > 0 else np.zeros(N + 1)
    if clean_start:
        n[1] = 0
    y = 0.0
    seen = np.empty(N)
    handle = np.empty(N + 1)
    for i in range(N):
        shown = y + n[i]
        handle[i] = shown
        seen[i] = (shown if kind == "motor" else y) - target[i]
        q = seen[i - delay] if i >= delay else 0.0
        e = min(max(r - q, -1000.0), 1000.0)
        y = y + (g * e - l * y) * DT
    handle[N] = y + n[N]
    return handle[1:]


def check_person():
    # Without noise the person is the program's exact model (which is
    # evaluated in extended precision, hence the tolerance).
    rng = np.random.default_rng(1)
    target = disturbance(rng)
    for params in SETS:
        mine = person(params, target, 0, "motor", rng)
        sim = olvenk.simulate(gain=params[0], delay=params[1], leak=params[2], reference=params[3],
                              person=np.zeros(N), target=target)
        if np.max(np.abs(mine[:-1] - sim.model[:-1])) > 1e-6:
            sys.exit(f"se_spread: the person at {params} is not the program's model")


def write_setting(folder, params, noise, kind, records, seed, clean_start):
    rng = np.random.default_rng(seed)
    for k in range(records):
        target = disturbance(rng)
        handle = np.round(person(params, target, noise, kind, rng, clean_start)).astype(np.int64)
        write_record(os.path.join(folder, "S_%03d.dat" % (k + 1)), handle.tolist(), target.tolist(),
                     difficulty=1, disturbance=0)


def fit_setting(tool, folder, jobs):
    # With --study and no --report, study.csv lands in the working folder.
    done = subprocess.run([os.path.abspath(tool), "--fit-all", "--study", "--jobs", str(jobs), "."],
                          cwd=folder, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"se_spread: olvenk-fit failed in {folder}:\n{done.stderr}")
    rows = list(csv.DictReader(done.stdout.splitlines()))
    with open(os.path.join(folder, "study.csv"), newline="") as f:
        sd = {r["parameter"]: float(r["value"]) for r in csv.DictReader(f)
              if r["measure"] == "parameter_run_sd" and r["value"] != ""}
    return rows, sd


def summarise(rows, sd, params):
    """Per parameter: its true value, the mean fit, the median SE, the SD of
    the fits, SD / median SE, the SD of (fit - true) / SE (1 where each
    record's SE is right for that record), records with an SE, records at
    a limit."""
    out = []
    for name, true in zip(("gain", "delay", "leak", "reference"), params):
        fits = [float(r[name]) for r in rows]
        column = name + "_se"
        ses = [float(r[column]) for r in rows if r.get(column, "") != ""]
        zs = [(float(r[name]) - true) / float(r[column]) for r in rows
              if r.get(column, "") != "" and float(r[column]) > 0]
        median_se = statistics.median(ses) if ses else math.nan
        spread = sd[name]
        # study.csv's SD is the one a user reads; it must be the rows' own.
        mine = statistics.stdev(fits)
        if not math.isclose(spread, mine, rel_tol=1e-9, abs_tol=1e-12):
            sys.exit(f"se_spread: study.csv's SD of {name} {spread} is not the rows' {mine}")
        at_limit = sum(name in r["at_limit"].split(";")[0].split() for r in rows)
        out.append((name, true, statistics.fmean(fits), median_se, spread,
                    spread / median_se if median_se > 0 else math.nan,
                    statistics.stdev(zs) if len(zs) > 1 else math.nan, len(ses), at_limit))
    return out


HEADER = ("kind,gain,delay,leak,reference,noise_px,parameter,mean_fit,median_se,sd_of_fits,"
          "sd_over_se,sd_of_z,records_with_se,records_at_limit")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--fit", default="build/olvenk-fit", help="the olvenk-fit to run")
    ap.add_argument("--records", type=int, default=100, help="records per setting (default 100)")
    ap.add_argument("--jobs", type=int, default=4, help="olvenk-fit's --jobs (default 4)")
    ap.add_argument("--seed", type=int, default=2027, help="the first setting's seed")
    ap.add_argument("--kinds", default=",".join(KINDS), help="noise kinds, comma-separated: output,motor")
    ap.add_argument("--keep", help="write the records under this new (or empty) folder and keep them")
    ap.add_argument("--clean-start", action="store_true",
                    help="no noise on each record's first sample, where the fitted model starts")
    ap.add_argument("--markdown", action="store_true",
                    help="after the CSV, the gain and leak rows as doc/MEASURES.md's Markdown table")
    a = ap.parse_args()
    if a.records < 3:
        ap.error("--records must be at least 3")
    kinds = a.kinds.split(",")
    for k in kinds:
        if k not in KINDS:
            ap.error(f"unknown noise kind {k!r} (output or motor)")

    if not (os.path.isfile(a.fit) and os.access(a.fit, os.X_OK)):
        ap.error(f"--fit {a.fit}: no such program (build first, or name olvenk-fit with --fit)")

    # Records left from an earlier run would be fitted with the new ones.
    if a.keep and os.path.exists(a.keep) and os.listdir(a.keep):
        ap.error(f"--keep {a.keep}: the folder is not empty")

    check_person()
    base = a.keep or tempfile.mkdtemp(prefix="olvenk-se-spread-")
    try:
        run(a, kinds, base)
    finally:
        if not a.keep:
            shutil.rmtree(base)


def run(a, kinds, base):
    print(HEADER)
    table = []
    # Each setting's seed follows from its place in the full list, so that
    # a run of one kind gives the same numbers as the run of both.
    settings = [(k, p, n) for k in KINDS for p in SETS for n in NOISES]
    for index, (kind, params, noise) in enumerate(settings):
        if kind not in kinds:
            continue
        folder = os.path.join(base, "%s-%d-%d-%d-%d-%g" % ((kind,) + params + (noise,)))
        os.makedirs(folder, exist_ok=True)
        write_setting(folder, params, noise, kind, a.records, a.seed + index, a.clean_start)
        rows, sd = fit_setting(a.fit, folder, a.jobs)
        for name, _, mean, se, spread, ratio, z, with_se, at_limit in summarise(rows, sd, params):
            print("%s,%d,%d,%d,%d,%g,%s,%.4g,%.4g,%.4g,%.3g,%.3g,%d,%d" %
                  (kind, *params, noise, name, mean, se, spread, ratio, z, with_se, at_limit), flush=True)
            if name in ("gain", "leak"):
                table.append((kind, params, noise, name, se, spread, ratio))
    if a.markdown:
        # doc/MEASURES.md's table: SE and SD at the middle noise, the
        # ratio at each.
        middle = NOISES[len(NOISES) // 2]
        print("\n| noise | G D L R | parameter | median SE | SD of fits | SD / SE at %s px |" %
              ", ".join("%g" % n for n in NOISES))
        print("|---|---|---|---|---|---|")
        groups = {}
        for kind, params, noise, name, se, spread, ratio in table:
            groups.setdefault((kind, params, name), {})[noise] = (se, spread, ratio)
        for (kind, params, name), by_noise in groups.items():
            se, spread, _ = by_noise[middle]
            head = "%s | %d %d %d %d" % ((kind,) + params) if name == "gain" else "|"
            print("| %s | %s | %.3g | %.3g | %s |" % (head, name, se, spread,
                                                     ", ".join("%.1f" % by_noise[n][2] for n in NOISES)))


if __name__ == "__main__":
    main()
