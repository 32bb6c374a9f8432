# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Bad input: the program's message as the right Python exception, never a
crash, and nothing of a loaded record changed."""
import os
import subprocess
import sys

import numpy as np
import pytest

import olvenk
from make_record import write_record


@pytest.fixture(scope="module")
def bad(tmp_path_factory):
    d = tmp_path_factory.mktemp("bad")
    files = {
        "no_handle.dat": b"Target\r\n0.000000       1\r\n",
        "not_integer.dat": b"Real Handle\r\n0.000000     1.5\r\nTarget\r\n",
        "empty_file.dat": b"",
        "no_samples.dat": b"Real Handle\r\nTarget\r\nReal Qc\r\nEnd\r\n1\r\n5\r\nx\r\n",
        "too_long.dat": b"Real Handle\r\n" + b"0.000000       1\r\n" * 3601 + b"Target\r\n",
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
    with open(d / "too_large.dat", "wb") as f:
        f.truncate(17 * 1024 * 1024)
    good = str(d / "good.dat")
    write_record(good, [1, 2, 3, 4], [5, 6, 7, 8])
    return d, good


READ_CASES = [
    ("missing.dat", OSError, r"Cannot open .*missing\.dat: File not found"),
    (".", OSError, r"Cannot open .*: "),  # a folder
    ("no_handle.dat", ValueError, r'no_handle\.dat has no "Real Handle" line'),
    ("not_integer.dat", ValueError, r"'    1\.5' is not a valid integer value"),
    ("empty_file.dat", ValueError, r'has no "Real Handle" line'),
    ("too_long.dat", ValueError, r'section "Real Handle" has more than 3600 values'),
    ("too_large.dat", ValueError, r"larger than 16 MiB"),
]


@pytest.mark.parametrize("name,kind,message", READ_CASES)
def test_reader_errors(bad, name, kind, message):
    d, _ = bad
    with pytest.raises(kind, match=message):
        olvenk.read_record(str(d / name))
    # The batch run names the record and the same error, or skips it.
    with pytest.raises(kind, match=message):
        olvenk.fit_all([str(d / name)], mode="plain", jobs=1)
    frame = olvenk.fit_all([bad[1], str(d / name)], mode="plain", jobs=2, errors="skip")
    assert list(frame["record"]) == [bad[1]]
    assert list(frame.attrs["errors"]) == [str(d / name)]


def test_a_record_without_samples_reads_but_does_not_analyse(bad):
    d, _ = bad
    r = olvenk.read_record(str(d / "no_samples.dat"))
    assert r.samples == 0 and r.handle.shape == (0,) and r.disturbance == "5"
    for call in (lambda: olvenk.simulate(r), lambda: olvenk.fit(r), lambda: olvenk.auto(r, gain=20),
                 lambda: olvenk.measures(r, olvenk.Params())):
        with pytest.raises(ValueError, match="holds no samples, so there is nothing to analyse"):
            call()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to nobody")
def test_access_denied_as_an_unprivileged_user(bad, tmp_path):
    _, good = bad
    locked = tmp_path / "locked.dat"
    locked.write_bytes(open(good, "rb").read())
    locked.chmod(0o600)
    tmp_path.chmod(0o755)
    code = ("import olvenk\ntry:\n    olvenk.read_record(%r)\nexcept OSError as e:\n    print(e)\n" % str(locked))
    done = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
                           "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"Cannot open {locked}: File access denied"


PARAM_CASES = [
    (dict(gain=200.5), ValueError, r"^gain 200\.5 is out of range 0\.\.200$"),
    (dict(gain=-1), ValueError, r"^gain -1 is out of range 0\.\.200$"),
    (dict(delay=17), ValueError, r"^delay 17 is out of range 0\.\.16$"),
    (dict(delay=2.5), ValueError, r"^delay 2\.5 is not a whole number$"),
    (dict(leak=float("nan")), ValueError, r"^leak is NaN$"),
    (dict(leak=float("inf")), ValueError, r"^leak inf is out of range 0\.\.100$"),
    (dict(reference=-101), ValueError, r"^reference -101 is out of range -100\.\.100$"),
    (dict(reference=10**30), ValueError, r"^reference 1000000000000000019884624838656 is out of range"),
    (dict(gain="20"), TypeError, r"gain must be a number, not str"),
    (dict(delay=True), TypeError, r"delay must be a number, not bool"),
    (dict(gain=1j), TypeError, r"gain must be a number, not complex"),
]


@pytest.mark.parametrize("given,kind,message", PARAM_CASES)
def test_parameters_out_of_range_are_named(bad, given, kind, message):
    with pytest.raises(kind, match=message):
        olvenk.Params(**given)
    with pytest.raises(kind, match=message):
        olvenk.simulate(bad[1], **given)


def test_whole_numbers_of_any_kind_are_parameters(bad):
    a = olvenk.simulate(bad[1], gain=np.float32(30), delay=np.int64(3), leak=np.uint8(5), reference=4.0)
    b = olvenk.simulate(bad[1], 30, 3, 5, 4)
    assert a.model.tobytes() == b.model.tobytes() and type(a.params.delay) is int


ARRAY_CASES = [
    (dict(person=np.zeros(3601), target=np.zeros(3601)), ValueError, "3601 samples; a record has 1 to 3600"),
    (dict(person=[], target=[]), ValueError, "0 samples; a record has 1 to 3600"),
    (dict(person=[1, 2], target=[1, 2, 3]), ValueError, "person has 2 samples and target 3"),
    (dict(person=np.zeros((2, 2)), target=np.zeros(4)), ValueError, "person must be a 1-D array, not 2-D"),
    (dict(person=[1, np.nan], target=[0, 0]), ValueError, "person sample 1 is nan, not a number of pixels"),
    (dict(person=[0, 0], target=[np.inf, 0]), ValueError, "target sample 0 is inf"),
    (dict(person=["a", "b"], target=[0, 0]), TypeError, "person must hold numbers"),
    (dict(person=[1 + 1j], target=[0]), TypeError, "person must hold numbers"),
    (dict(person=[object()], target=[0]), TypeError, "person must hold numbers"),
    (dict(person=[1, 2]), TypeError, "give a record, or both person= and target="),
]


@pytest.mark.parametrize("given,kind,message", ARRAY_CASES)
def test_bad_arrays(given, kind, message):
    with pytest.raises(kind, match=message):
        olvenk.simulate(**given)


def test_a_model_that_overflows_is_the_programs_error():
    with pytest.raises(FloatingPointError, match="^Floating point overflow$"):
        olvenk.simulate(person=[0, 1e308, 0], target=[0, 0, 0])


def test_bad_arguments_to_the_searches(bad):
    d, good = bad
    closed = open(good)
    closed.close()
    cases = [
        (lambda: olvenk.simulate(closed), TypeError, "path must be a file name, not TextIOWrapper"),
        (lambda: olvenk.read_record("a\0b"), ValueError, "holds a NUL character"),
        (lambda: olvenk.fit(good, start=olvenk.Params(gain=2.5)), ValueError,
         r"start gain 2\.5 is not a whole number"),
        (lambda: olvenk.fit(good, threads=0), ValueError, r"threads 0 is out of range 1\.\.4096"),
        (lambda: olvenk.fit(good, threads=1.5), TypeError, "threads must be a whole number"),
        (lambda: olvenk.fit_all(good), TypeError, "not a single path"),
        (lambda: olvenk.fit_all([good], mode="fast"), ValueError, "mode 'fast' is not one of"),
        (lambda: olvenk.fit_all([good], jobs=0), ValueError, r"jobs 0 is out of range"),
        (lambda: olvenk.fit_all([good], errors="ignore"), ValueError, "errors 'ignore'"),
        (lambda: olvenk.fit_all([good, 7]), TypeError, "record must be a file name, not int"),
        (lambda: olvenk.fit_all([good], progress=3), TypeError, "progress must be callable"),
        (lambda: olvenk.simulate(good, params=olvenk.Params(), gain=3), TypeError, "not both"),
        (lambda: olvenk.simulate(good, params=(1, 2, 3, 4)), TypeError, "must be an olvenk.Params"),
        (lambda: olvenk.study(olvenk.fit_all([good], mode="plain").drop(columns="leak")), ValueError,
         "fits has no 'leak' column"),
        (lambda: olvenk.study(olvenk.fit_all([good], mode="plain")), ValueError, "no participant in the name"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind, match=message):
            call()


def test_arrays_stay_as_read(bad, tmp_path):
    # The differences are the file's own section, not target minus handle.
    lines = ["Real Handle"] + ["%8s%8d" % ("0.000000", v) for v in (1, 2, 3, 4)]
    lines += ["Target"] + ["%8s%8d" % ("0.016667", v) for v in (5, 6, 7, 8)]
    lines += ["Real Qc"] + ["%8s%8d" % ("0.033333", v) for v in (-9, 0, 12, 4)]
    lines += ["End", "2", "7", "D:\\runs\\a.dat"]
    (tmp_path / "own.dat").write_bytes(("\r\n".join(lines) + "\r\n").encode())
    assert list(olvenk.read_record(tmp_path / "own.dat").difference) == [-9, 0, 12, 4]
    r = olvenk.read_record(bad[1])
    with pytest.raises(ValueError, match="read-only"):
        r.handle[0] = 99
    sim = olvenk.simulate(r)
    with pytest.raises(ValueError, match="read-only"):
        sim.model[0] = 1
    assert list(r.handle) == [1, 2, 3, 4] and list(r.target) == [5, 6, 7, 8]
    assert list(r.difference) == [4, 4, 4, 4] and r.difference.dtype == np.int32
    assert r.samples == 4 and r.name == bad[1] and r.path_text == "C:\\experiments\\fixture.dat"
