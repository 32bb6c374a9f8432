# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""The olvenk analysis from Python.

Records are read with the program's own reader, simulated with its exact
model and fitted with its searches: every number is the one the window and
``olvenk-fit`` give, to the last bit. Tables come back as pandas DataFrames
with the columns of ``olvenk-fit``'s CSV.

Units are those of the window's spin edits and of ``fits.csv``: gain is the
model's gain times 10 (0..200), delay is in samples of 1/60 s (0..16), leak
is the leak times 100 (0..100), reference is the reference times 10
(-100..100; the model sees it in whole tens). Traces are in pixels, one
sample per 1/60 s.

Errors: a file that cannot be read raises OSError, a record or argument that
is wrong raises ValueError (TypeError for an argument of the wrong kind), a
model run that overflows raises FloatingPointError, each with the program's
message.
"""

import io
import math
import numbers
import os
from dataclasses import dataclass

import numpy as np
import pandas as pd

from . import _core

MathError = _core.MathError
"""A model run that overflowed or became invalid (a FloatingPointError)."""

__all__ = [
    "MathError", "Params", "Record", "Simulation", "Fit", "PARAMETERS", "SAMPLES",
    "read_record", "simulate", "auto", "fit", "measures", "fit_all",
    "read_frames", "read_session", "read_protocol", "study",
]

SAMPLES = _core.SAMPLES
"""Samples in a full run (one minute at 60 Hz): the most a record holds."""

#: The program's parameter table: name (as fits.csv's column) -> (meaning,
#: min, max, initial), in the order of the window's spin edits.
PARAMETERS = {name: (meaning, lo, hi, initial) for name, meaning, lo, hi, initial in _core.PARAMETERS}

_WHOLE = ("delay", "reference")


def _text(raw):
    # Record texts and names are bytes on disk; decoded as file names are,
    # so that nothing is lost.
    return os.fsdecode(raw)


def _number(name, value, whole):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    value = float(value)
    if math.isnan(value):
        raise ValueError(f"{name} is NaN")
    lo, hi = PARAMETERS[name][1:3]
    if not lo <= value <= hi:
        shown = int(value) if value.is_integer() else value
        raise ValueError(f"{name} {shown} is out of range {lo}..{hi}")
    if whole:
        if not value.is_integer():
            raise ValueError(f"{name} {value} is not a whole number")
        return int(value)
    return value


@dataclass(frozen=True)
class Params:
    """The model's four parameters, in the units of the spin edits.

    gain: gain*10 of the model, 0..200 (a real number)
    delay: delay in samples (1/60 s), whole, 0..16
    leak: leak*100, 0..100 (a real number)
    reference: reference*10, whole, -100..100

    A value outside its range, NaN, or a fraction for delay or reference is
    a ValueError naming the parameter. The defaults are the window's.
    """

    gain: float = PARAMETERS["gain"][3]
    delay: int = PARAMETERS["delay"][3]
    leak: float = PARAMETERS["leak"][3]
    reference: int = PARAMETERS["reference"][3]

    def __post_init__(self):
        for name in ("gain", "delay", "leak", "reference"):
            object.__setattr__(self, name, _number(name, getattr(self, name), name in _WHOLE))

    @classmethod
    def _of(cls, gain, delay, leak, reference):
        # A search's result as it stands, unchecked: Auto may leave the gain
        # below 0.
        p = object.__new__(cls)
        for name, value in (("gain", gain), ("delay", delay), ("leak", leak), ("reference", reference)):
            object.__setattr__(p, name, value)
        return p

    def _core(self):
        return _core.CoreParams(self.gain, self.delay, self.leak, self.reference)

    def _asdict(self):
        return {"gain": self.gain, "delay": self.delay, "leak": self.leak, "reference": self.reference}


def _params(params, given, what="params"):
    """One Params from params= or the four keywords (unset ones default)."""
    keywords = {k: v for k, v in given.items() if v is not None}
    if params is not None:
        if keywords:
            raise TypeError(f"give {what} or {', '.join(keywords)}, not both")
        if isinstance(params, Params):
            return params
        if isinstance(params, dict):
            return Params(**params)
        raise TypeError(f"{what} must be an olvenk.Params or a dict, not {type(params).__name__}")
    return Params(**keywords)


class Record:
    """A run record as the program's reader loads it.

    handle, target, difference: the three sections' samples (pixels), numpy
    int32 arrays, read-only, each ``samples`` long (the shortest section's
    length, as the reader counts it).
    difficulty, disturbance, path_text: the three description lines.
    name: the path it was read from.
    """

    __slots__ = ("_r",)

    def __init__(self, core):
        self._r = core

    handle = property(lambda self: self._r.handle)
    target = property(lambda self: self._r.target)
    difference = property(lambda self: self._r.difference)
    samples = property(lambda self: self._r.samples)
    name = property(lambda self: self._r.name)
    difficulty = property(lambda self: _text(self._r.difficulty))
    disturbance = property(lambda self: _text(self._r.disturbance))
    path_text = property(lambda self: _text(self._r.path_text))

    def __len__(self):
        return self.samples

    def __repr__(self):
        return f"<olvenk.Record {self.name!r}: {self.samples} samples>"


def _path(path, what="path"):
    if isinstance(path, (bytes, bytearray)):
        path = os.fsdecode(bytes(path))
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{what} must be a file name, not {type(path).__name__}")
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if "\0" in path:
        raise ValueError(f"{what} {path!r} holds a NUL character")
    return path


def read_record(path):
    """Read a run record (.dat) with the program's reader.

    Returns a Record. A file that cannot be opened or read raises OSError
    ("Cannot open NAME: File not found"); a record that breaks the format
    (no "Real Handle" line, a value that is not an integer, more than 3600
    lines in a section, a file over 16 MiB) raises ValueError with the
    reader's message.
    """
    return Record(_core.read_record(_path(path)))


def _samples(name, values):
    a = np.asarray(values)
    if a.dtype == object or a.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold numbers, not {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name} must be a 1-D array, not {a.ndim}-D")
    return a.astype(np.float64, copy=False)


def _record(record=None, person=None, target=None, what="record"):
    if record is None:
        if person is None or target is None:
            raise TypeError(f"give a {what}, or both person= and target=")
        person, target = _samples("person", person), _samples("target", target)
        return Record(_core.record_from_arrays(person, target))
    if person is not None or target is not None:
        raise TypeError(f"give a {what} or person= and target=, not both")
    if isinstance(record, Record):
        return record
    return read_record(record)


@dataclass(frozen=True)
class Simulation:
    """The model run over a record.

    model: the model's trace (pixels), float64, one entry per sample.
    model_minus_person: model minus the person's handle (pixels); the last
        entry, which the model never computes, is 0.
    fit_error_percent: root-mean-square of model_minus_person as a
        percentage of the disturbance range (the results screen's number).
    params: the parameters simulated.
    """

    model: np.ndarray
    model_minus_person: np.ndarray
    fit_error_percent: float
    params: Params


def simulate(record=None, gain=None, delay=None, leak=None, reference=None, *, params=None,
             person=None, target=None):
    """Run the exact model over a record, as ``olvenk-fit --trace`` does.

    record: a Record or a record's path; or, instead, ``person=`` and
        ``target=``: arrays (pixels) of 1 to 3600 samples of equal length.
    gain, delay, leak, reference (or ``params=``, an olvenk.Params): the
        model's parameters in spin-edit units (see olvenk.Params); unset
        ones take the window's initial values.

    Returns a Simulation (model, model_minus_person, fit_error_percent),
    bit for bit the program's.
    """
    r = _record(record, person, target)
    p = _params(params, {"gain": gain, "delay": delay, "leak": leak, "reference": reference})
    model, diff, error = _core.simulate(r._r, p._core())
    return Simulation(model, diff, error, p)


_ROW_COLUMNS = _core.ROW_HEADER.split(",")
_INT_COLUMNS = {"samples", "delay", "reference"}
_TEXT_COLUMNS = {"record", "difficulty", "disturbance", "at_limit"}


def _typed(column, field):
    field = _text(field)
    if column in _TEXT_COLUMNS:
        # at_limit's empty field means "none"; the texts keep theirs.
        return None if (column == "at_limit" and field == "") else field
    if field == "":
        return math.nan
    return int(field) if column in _INT_COLUMNS else float(field)


def _row(fields):
    return {c: _typed(c, f) for c, f in zip(_ROW_COLUMNS, fields)}


@dataclass(frozen=True)
class Fit:
    """A search's result, as a row of ``olvenk-fit`` reports it.

    params: the parameters found (Auto may leave the gain below 0).
    fit_error_percent: the exact model's fit error there.
    at_limit: the searched parameters that ended on an edge of their range,
        e.g. ("gain", "leak"); empty when none.
    row: the whole row, keyed by fits.csv's columns (NaN where the CSV
        leaves a field empty), including the tracking measures, stability,
        gain_se and leak_se (the last two from fit() only).
    """

    params: Params
    fit_error_percent: float
    at_limit: tuple
    row: dict

    @property
    def gain_se(self):
        """Standard error of the gain (gain*10 units); NaN where undefined."""
        return self.row["gain_se"]

    @property
    def leak_se(self):
        """Standard error of the leak (leak*100 units); NaN where undefined."""
        return self.row["leak_se"]

    @property
    def stability(self):
        """Stability of control, 1 - sqrt(V_expected / V_observed)."""
        return self.row["stability"]


def _fit_of(fields):
    row = _row(fields)
    p = Params._of(row["gain"], row["delay"], row["leak"], row["reference"])
    limits = tuple(row["at_limit"].split()) if row["at_limit"] else ()
    return Fit(p, row["fit_error_percent"], limits, row)


def auto(record, gain=None, delay=None, leak=None, reference=None, *, params=None):
    """The window's Auto button: the gain search from a spin value.

    record: a Record or a record's path.
    gain: the gain spin edit's value the search starts from (whole, 0..200);
        delay, leak, reference (or ``params=``): the other spin edits (whole
        numbers; defaults the window's).

    Returns a Fit as ``olvenk-fit --auto`` reports it.
    """
    r = _record(record)
    p = _params(params, {"gain": gain, "delay": delay, "leak": leak, "reference": reference})
    return _fit_of(_core.row(r._r, "auto", p._core(), 1))


def fit(record, start=None, threads=1):
    """Fit all four parameters, as the Fit button and ``olvenk-fit --fit-all``.

    record: a Record or a record's path.
    start: the spin values the search starts from (an olvenk.Params or dict
        of whole numbers; default the window's).
    threads: threads the search uses inside the record; the result does not
        depend on it.

    Returns a Fit with the parameters, the fit error, at_limit, the
    stability and the standard errors of gain and leak.
    """
    r = _record(record)
    p = _params(start, {}, "start")
    threads = _count("threads", threads)
    return _fit_of(_core.row(r._r, "fit-all", p._core(), threads))


def _count(name, value):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if not 1 <= value <= 4096:
        raise ValueError(f"{name} {value} is out of range 1..4096")
    return int(value)


def measures(record=None, params=None, *, person=None, target=None, **keywords):
    """The tracking measures of a record with the model at ``params``.

    Returns a dict: tracking_rms_px (pixels), tracking_rms_percent (of the
    target's range), model_person_r (Pearson's r of model and person),
    lag_ms (the person's lag behind the target, ms), stability, gain_se
    (gain*10 units), leak_se (leak*100 units) and fit_error_percent. A
    measure that is undefined for the record (a flat trace) is None.
    """
    r = _record(record, person, target)
    p = _params(params, {k: keywords.pop(k, None) for k in ("gain", "delay", "leak", "reference")})
    if keywords:
        raise TypeError(f"measures() got an unexpected keyword argument {next(iter(keywords))!r}")
    return dict(_core.measures(r._r, p._core()))


_MODES = ("plain", "auto", "fit-all")


def _rows_frame(rows):
    frame = pd.DataFrame.from_records([_row(f) for f in rows], columns=_ROW_COLUMNS)
    for c in _ROW_COLUMNS:
        if c in _INT_COLUMNS:
            frame[c] = frame[c].astype(np.int64)
        elif c not in _TEXT_COLUMNS:
            frame[c] = frame[c].astype(np.float64)
    return frame


_ERRORS = {1: OSError, 2: ValueError, 3: FloatingPointError, 4: RuntimeError}


def _tqdm_progress(total):
    try:
        from tqdm import tqdm
    except ImportError:
        return None, None
    bar = tqdm(total=total, unit="record")
    return (lambda done, _total: bar.update(done - bar.n)), bar


def fit_all(paths, jobs=None, mode="fit-all", start=None, progress=None, errors="raise"):
    """Analyse many records as ``olvenk-fit`` does; one row per record.

    paths: record paths (str or os.PathLike), analysed in this order.
    jobs: records analysed in parallel; the cores left over go to the fit
        inside each record, as olvenk-fit splits them (default: the number
        of cores, olvenk-fit's default). The result does not depend on it.
    mode: "fit-all" (--fit-all), "auto" (--auto) or "plain" (the model at
        the start values).
    start: the spin values to start from (olvenk.Params of whole numbers).
    progress: called as progress(done, total) on the calling thread while
        the workers run; None shows a tqdm bar where tqdm is installed,
        False shows nothing.
    errors: "raise" raises the first failed record's error (after all are
        done), naming the record; "skip" leaves it out, as olvenk-fit does,
        and lists it in ``frame.attrs["errors"]``.

    Returns a DataFrame with fits.csv's columns and values: delay, reference
    and samples as int64, the measures as float64 (NaN where fits.csv leaves
    the field empty), at_limit a string or None. The GIL is released while
    the records are analysed.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a list of record paths, not a single path")
    paths = [_path(p, "record") for p in paths]
    if mode not in _MODES:
        raise ValueError(f"mode {mode!r} is not one of {', '.join(map(repr, _MODES))}")
    if errors not in ("raise", "skip"):
        raise ValueError(f"errors {errors!r} is not 'raise' or 'skip'")
    jobs = _core.default_jobs() if jobs is None else _count("jobs", jobs)
    p = _params(start, {}, "start")
    bar = None
    if progress is None and len(paths) > 1:
        progress, bar = _tqdm_progress(len(paths))
    elif progress is False:
        progress = None
    elif progress is not None and not callable(progress):
        raise TypeError("progress must be callable")
    try:
        results = _core.fit_rows(paths, mode, p._core(), jobs, progress)
    finally:
        if bar is not None:
            bar.close()
    rows, failed = [], []
    for path, result in zip(paths, results):
        if isinstance(result, tuple):
            failed.append((path, _ERRORS.get(result[0], RuntimeError), result[1]))
        else:
            rows.append(result)
    if failed and errors == "raise":
        path, kind, message = failed[0]
        raise kind(f"{path}: {message}")
    frame = _rows_frame(rows)
    frame.attrs["errors"] = {path: message for path, _, message in failed}
    return frame


def read_frames(path):
    """A run's frame log (NAME.frames.csv) as a DataFrame.

    Columns: frame, start_us, period_us (microseconds from the first
    frame's start), target, cursor (pixels), pointer_y (pixels) and
    pointer_us, NaN before the pointer first moved. The timing line the
    log starts with is in ``frame.attrs["timing"]``.
    """
    text = _read_text(path)
    timing = None
    if text.startswith("# "):
        first, _, text = text.partition("\n")
        timing = first[2:]
    frame = pd.read_csv(io.StringIO(text), dtype={"frame": np.int64, "target": np.int64, "cursor": np.int64,
                                                  "start_us": np.float64, "period_us": np.float64,
                                                  "pointer_y": np.float64, "pointer_us": np.float64},
                        float_precision="round_trip")
    frame.attrs["timing"] = timing
    return frame


_SESSION_INT = ("run", "difficulty", "disturbance")
_SESSION_NUMBERS = ("frames_late", "longest_period_ms", "screen_width", "screen_height", "fit_error_percent")


def read_session(path):
    """A study's session log (ID.session.csv) as a DataFrame.

    One row per protocol row done: run, block, record, difficulty,
    disturbance, outcome ("saved", "skipped: already done", "window closed"
    or the error), start and end (ISO 8601 text), and for tracked runs
    frames_late, longest_period_ms, scheduling, screen_width, screen_height
    and fit_error_percent (NaN for runs not tracked).
    """
    text = _read_text(path)
    frame = pd.read_csv(io.StringIO(text), dtype=str, keep_default_na=False)
    for c in _SESSION_INT:
        frame[c] = frame[c].astype(np.int64)
    for c in _SESSION_NUMBERS:
        frame[c] = np.array([float(v) if v else math.nan for v in frame[c]], dtype=np.float64)
    for c in ("start", "end", "scheduling"):
        frame[c] = frame[c].replace("", None)
    return frame


def _read_text(path):
    path = _path(path)
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="surrogateescape")


def read_protocol(path, participant=None):
    """A study's conditions file, checked as the program checks it.

    Returns a DataFrame: line (of the file), run, difficulty, disturbance,
    name_pattern and block; with ``participant``, also each row's record
    name. A file the program would refuse raises ValueError with its
    message ("FILE:LINE: what is wrong").
    """
    rows = _core.read_protocol(_path(path), participant)
    columns = ["line", "run", "difficulty", "disturbance", "name_pattern", "name", "block"]
    frame = pd.DataFrame.from_records([[_text(v) if isinstance(v, bytes) else v for v in r] for r in rows],
                                      columns=columns)
    for c in columns[:4]:
        frame[c] = frame[c].astype(np.int64)
    if participant is None:
        frame = frame.drop(columns="name")
    return frame


def study(fits, participant=None, jobs=None):
    """The study of many participants' runs, as ``olvenk-fit --study``.

    fits: a DataFrame with fits.csv's record, gain, delay, leak and
        reference columns (fit_all's frame, or pandas.read_csv of a
        fits.csv); each record is read again and simulated with its row's
        parameters.
    participant: a regular expression whose first group is the participant
        in the run name (default: the text before the first "_").
    jobs: threads for the simulations (default: the number of cores).

    Returns study.csv's table as a DataFrame (measure, parameter,
    participant, record, params_from, value; value NaN where study.csv
    leaves it empty); ``frame.attrs["tables"]`` holds it split by measure.
    """
    for c in ("record", "gain", "delay", "leak", "reference"):
        if c not in fits.columns:
            raise ValueError(f"fits has no {c!r} column")
    records = [_path(r, "record") for r in fits["record"]]
    params = [Params(g, d, l, r)._core() for g, d, l, r in
              zip(fits["gain"], fits["delay"], fits["leak"], fits["reference"])]
    jobs = _core.default_jobs() if jobs is None else _count("jobs", jobs)
    text = _core.study_csv(records, params, participant or "", jobs)
    frame = pd.read_csv(io.StringIO(os.fsdecode(text)), dtype=str, keep_default_na=False)
    # float() reads the shortest text back exactly; pandas' own parser may
    # miss the last bit.
    frame["value"] = np.array([float(v) if v else math.nan for v in frame["value"]], dtype=np.float64)
    frame.attrs["tables"] = {m: t.reset_index(drop=True) for m, t in frame.groupby("measure", sort=False)}
    return frame
