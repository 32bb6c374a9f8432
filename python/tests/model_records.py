# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Records whose person is the model itself at known parameters, with a
pixel or two of noise: what a fit should find again. The tests, the
benchmark and the example share them."""
import math
import os
import sys

import numpy as np

import olvenk

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from make_record import write_record  # noqa: E402


def target_path(n, seed):
    rng = np.random.default_rng(seed)
    i = np.arange(n)
    t = np.zeros(n)
    for _ in range(3):
        t += rng.uniform(40, 90) * np.sin(2 * math.pi * i / rng.uniform(300, 1500) + rng.uniform(0, 6.3))
    return np.round(t).astype(np.int32)


def model_made(path, gain, delay, leak, reference, n=3600, seed=0, noise=1.0):
    """Writes a record whose handle is the model at these parameters, rounded
    to pixels, with Gaussian noise of `noise` pixels."""
    target = target_path(n, seed)
    sim = olvenk.simulate(gain=gain, delay=delay, leak=leak, reference=reference,
                          person=np.zeros(n), target=target)
    rng = np.random.default_rng(seed + 1000)
    handle = np.round(sim.model + rng.normal(0, noise, n)).astype(np.int32)
    write_record(path, handle.tolist(), target.tolist(), difficulty=2, disturbance=7)
    return path
