#!/usr/bin/env python3
# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Fits every record of a folder and plots each participant's parameters
across their runs.

    python3 examples/analysis.py FOLDER [PICTURE.png]

Records are named PARTICIPANT_RUN.dat (the participant is the text before the
first "_", as olvenk-fit --study reads it). Writes fits.csv beside the picture
(default: parameters.png in the working folder).
"""
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402

import olvenk  # noqa: E402


def natural(text):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", text)]


def main(folder, picture="parameters.png"):
    paths = sorted((os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".dat")),
                   key=lambda p: natural(os.path.basename(p)))
    if not paths:
        sys.exit(f"{folder}: no .dat records")
    fits = olvenk.fit_all(paths, errors="skip")
    for record, message in fits.attrs["errors"].items():
        print(f"{record}: {message}", file=sys.stderr)
    out = os.path.dirname(os.path.abspath(picture))
    os.makedirs(out, exist_ok=True)
    fits.to_csv(os.path.join(out, "fits.csv"), index=False)

    names = fits["record"].map(os.path.basename)
    fits["participant"] = names.str.split("_").str[0]
    fits["run"] = fits.groupby("participant").cumcount() + 1

    units = {"gain": "gain*10", "delay": "delay (samples of 1/60 s)", "leak": "leak*100",
             "reference": "reference*10"}
    fig, axes = plt.subplots(2, 2, figsize=(10, 7), sharex=True)
    for ax, (column, label) in zip(axes.flat, units.items()):
        for participant, runs in fits.groupby("participant"):
            ax.plot(runs["run"], runs[column], marker="o", label=participant)
        lo, hi = olvenk.PARAMETERS[column][1:3]
        ax.set_ylim(lo - (hi - lo) * 0.05, hi + (hi - lo) * 0.05)
        ax.set_ylabel(label)
        ax.grid(alpha=0.3)
    for ax in axes[1]:
        ax.set_xlabel("run")
        ax.xaxis.get_major_locator().set_params(integer=True)
    axes[0][0].legend(title="participant", fontsize="small")
    fig.suptitle(f"Fitted parameters across runs ({len(fits)} records)")
    fig.tight_layout()
    fig.savefig(picture, dpi=100)
    print(f"{picture}: {len(fits)} records of {fits['participant'].nunique()} participants")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
