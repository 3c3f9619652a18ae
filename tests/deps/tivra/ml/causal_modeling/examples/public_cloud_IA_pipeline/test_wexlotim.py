"""Feature extractor: partition, filter, time reading and whole runs of the command line."""

import calendar
import errno
import json
import os
import pickle
import resource
import subprocess
import sys
import types

import h5py
import numpy as np
import pytest

from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline import wexlotim
from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import (
    PlainDataUnpickler)

from .conftest import UNREADABLE_NAMES, WEXLOTIM, _generator, run


@pytest.mark.parametrize("n,rd,rt,sizes", [
    (25, 0.1, 0.1, (21, 2, 2)),
    (9, 0.1, 0.1, (9, 0, 0)),
    (10, 0.3, 0.0, (7, 3, 0)),
])
def test_partition_blocks(n, rd, rt, sizes, capsys):
    F = np.arange(n * 2 * 3).reshape(n, 2, 3)
    D = wexlotim.partition_features(F, rd, rt)
    r, d, t = sizes
    assert capsys.readouterr().out == "INFO: Partitions: |train| = %d, |dev| = %d, |test| = %d samples.\n" % sizes
    assert list(D) == ["X_train", "Y_train", "X_dev", "Y_dev", "X_test", "Y_test", "trainset_simid",
                       "devset_simid", "testset_simid"]
    assert list(D["trainset_simid"]) + list(D["devset_simid"]) + list(D["testset_simid"]) == list(range(n))
    np.testing.assert_array_equal(D["X_dev"], F[r:r + d])
    np.testing.assert_array_equal(D["Y_test"], F[n - t:])
    F[:] = -1
    assert D["X_train"].min() >= 0 and D["X_train"] is not D["Y_train"]


@pytest.mark.parametrize("rd,rt,error", [(0.6, 0.5, AssertionError), (-0.1, 0.1, ValueError),
                                         (0.1, -0.5, ValueError), (float("nan"), 0.1, ValueError),
                                         (0.1, float("inf"), ValueError)])
def test_partition_rejects_oversized_and_negative_fractions(rd, rt, error):
    with pytest.raises(error):
        wexlotim.partition_features(np.zeros((10, 2, 1)), rd, rt, verbose=False)


def test_filter_alerts(capsys):
    alerts = [{"event": "disk full", "dc": "a"}, {"event": "DISK", "dc": "b"}, {"event": "net disk", "dc": "a"}]
    copy = wexlotim.filter_alerts(alerts, None)
    assert copy == alerts and copy[0] is not alerts[0] and capsys.readouterr().out == ""
    kept = wexlotim.filter_alerts(alerts, {"event": "disk", "dc": "a"})
    assert kept == [alerts[0], alerts[2]] and kept[0] is alerts[0]
    assert capsys.readouterr().out.splitlines() == [
        "INFO: Filtered alerts using constraints={'event': 'disk', 'dc': 'a'}",
        " --> got 2 out of 3",
        "INFO: --> after filtering the field event has unique values disk full, net disk. Check if that is ok.",
        "INFO: --> after filtering the field dc has unique values a. Check if that is ok."]
    with pytest.raises(KeyError):
        wexlotim.filter_alerts(alerts, {"nope": "x", "event": "zzz"}, verbose=False)
    many = [{"host": "h%04d" % i} for i in range(1500)]
    assert len(wexlotim.filter_alerts(many, {"host": "h"})) == 1500
    report = capsys.readouterr().out.splitlines()[-1]
    assert report.count(", ") == 999 and report.startswith("INFO: --> after filtering the field host has unique "
                                                             "values h0000, h0001")


def test_v1_times_ending_in_z_are_utc():
    fmt = "%Y-%m-%dT%H:%M:%SZ"
    for text in ("2021-03-28T00:59:59Z", "2021-03-28T01:00:00Z", "2021-10-31T01:30:00Z"):
        assert wexlotim.parse_v1_time(text, fmt) == calendar.timegm(
            __import__("time").strptime(text, fmt))


def _read_feature_file(fn):
    with h5py.File(fn, "r") as f:
        data = {k: f[k][()] for k in f.keys()}
    info = {k: PlainDataUnpickler.load_file(__import__("io").BytesIO(data[k].tobytes()))
            for k in ("trainset_info", "devset_info", "testset_info")}
    return data, info


@pytest.mark.parametrize("fmt,version,K,res", [("v1", "v1", 8, 1), ("v2", "v4", 7, 2)])
def test_runs_end_to_end(alert_sets, tmp_path, fmt, version, K, res):
    out = tmp_path / "feat.h5"
    # A time zone with a daylight-saving change inside the synthetic set: UTC texts must not move.
    proc = run([WEXLOTIM, "-i", alert_sets[fmt], "-o", str(out), "-t", "60", "-win", "5", "-v", version,
                "-owin", "7", "-dropz"], cwd=str(tmp_path), env={"TZ": "Europe/Berlin"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "INFO: Setting the output window length to 7" in proc.stdout
    assert "INFO: Read 300 alerts from " in proc.stdout and "INFO: Total alerts: 600" in proc.stdout
    data, info = _read_feature_file(out)
    descr = json.loads(data["X_train_descr"])
    assert len(descr) == K and all(kind == "discrete" for kind, _ in descr)
    pad = np.array([n - 1 for _, n in descr])
    for part, ikey in (("train", "trainset_info"), ("dev", "devset_info"), ("test", "testset_info")):
        X, Y = data["X_" + part], data["Y_" + part]
        assert X.dtype == np.dtype("<i8") and X.shape[1:] == (5, K)
        np.testing.assert_array_equal(X, Y)
        assert (X <= pad).all() and (X >= 0).all()
        ids = info[ikey]
        assert ids.shape == X.shape[:2]
        # Padding slots carry the padding code in every column and the marker instead of an id.
        np.testing.assert_array_equal(ids == "-1", (X == pad).all(axis=2))
    # The dictionaries file beside the feature file encodes the same way when loaded.
    dicts = json.loads((tmp_path / "feat.h5.dicts.json").read_text())
    assert [len(d) + 1 for d in dicts["resource"]] == [n - 1 for _, n in descr][res:res + 5]
    # Windows follow the alerts in time order: slot ids in the first window are time-ordered.
    first = [i for i in info["trainset_info"][0] if i != "-1"]
    folder = os.path.dirname(alert_sets[fmt])
    with open(os.path.join(folder, "alerts_part1.json")) as fh:
        alerts = json.load(fh)
    with open(os.path.join(folder, "alerts_part2.pkl"), "rb") as fh:
        alerts += pickle.load(fh)
    by_id = {a["id"]: a for a in alerts}
    times = [by_id[i]["lastReceiveTime"] for i in first]
    key = (lambda t: t) if fmt == "v1" else (lambda t: t["epoch_time"])
    assert [key(t) for t in times] == sorted(key(t) for t in times)
    # Reusing the stored dictionaries in another time zone gives the same windows (time texts ending in
    # Z are UTC wherever the tool runs) and writes no new dictionaries file.
    out2 = tmp_path / "again.h5"
    proc = run([WEXLOTIM, "-i", alert_sets[fmt], "-o", str(out2), "-t", "60", "-win", "5", "-v", version,
                "-dropz", "-s", "-LD", str(tmp_path / "feat.h5.dicts.json")], cwd=str(tmp_path), env={"TZ": "UTC"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert not (tmp_path / "again.h5.dicts.json").exists()
    np.testing.assert_array_equal(_read_feature_file(out2)[0]["X_train"], data["X_train"])


@pytest.mark.parametrize("extra,error,text", [
    (["-owin", "3"], AssertionError, ""),
    (["-win", "12.5"], ValueError, "invalid literal"),
    (["-r", "0.1,-0.2"], ValueError, "ERROR: dev and test fractions must not be negative"),
    # before, these failed in the partition with the integer conversion's error, after the
    # dictionaries file was written
    (["-r", "nan,0.1"], ValueError, "ERROR: dev and test fractions must not be negative, infinite or NaN (nan,0.1)"),
    (["-r", "0.1,inf"], ValueError, "ERROR: dev and test fractions must not be negative, infinite or NaN"),
    (["-r", "0.2"], ValueError, ""),
    (["-LD", "missing.json"], ValueError, "ERROR: loading dicts requested but file missing.json does not exist."),
    (["-v", "v9"], ValueError, "ERROR: unknown input format..."),
    (["-C", "region"], ValueError, ""),
    # before, these failed after the dictionaries file was written, with unrelated errors of the grid
    (["-t", "0"], ValueError, "ERROR: the time resolution -t must be a positive number of seconds, got 0"),
    (["-t", "-60"], ValueError, "ERROR: the time resolution -t must be a positive number of seconds"),
    (["-t", "nan"], ValueError, "ERROR: the time resolution -t must be a positive number of seconds"),
    (["-t", "inf"], ValueError, "ERROR: the time resolution -t must be a positive number of seconds"),
    (["-win", "0"], ValueError, "ERROR: the window length -win must be 1 or more, got 0"),
])
def test_command_line_errors_write_nothing(alert_sets, tmp_path, monkeypatch, extra, error, text):
    args = {"-i": alert_sets["v2"], "-o": "f.h5", "-t": "60", "-win": "5", "-v": "v4"}
    args.update(zip(extra[::2], extra[1::2]))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as err:
        wexlotim.main([x for pair in args.items() for x in pair])
    assert str(err.value).startswith(text)
    assert os.listdir(tmp_path) == []


def test_file_of_files_must_be_a_regular_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkfifo("fof")
    with pytest.raises(ValueError, match="not a regular file"):
        wexlotim.main(["-i", "fof", "-o", "f.h5", "-t", "1", "-win", "2", "-v", "v4"])
    assert os.listdir(tmp_path) == ["fof"]


def test_unknown_alert_file_type_and_outside_pickles(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    argv = ["-i", "fof", "-o", "f.h5", "-t", "1", "-win", "2", "-v", "v4"]
    (tmp_path / "a.txt").write_text("[]")
    (tmp_path / "fof").write_text("a.txt\n")
    with pytest.raises(ValueError, match="^ERROR: donno how to handle this file type: a.txt$"):
        wexlotim.main(argv)
    (tmp_path / "b.pkl").write_bytes(b"cos\nsystem\n(S'echo pwned'\ntR.")
    (tmp_path / "fof").write_text("b.pkl\n")
    with pytest.raises(pickle.UnpicklingError):
        wexlotim.main(argv)
    assert "pwned" not in capsys.readouterr().out


@UNREADABLE_NAMES
def test_file_of_files_names_files_whose_names_the_locale_cannot_read(tmp_path, locale_env, stem):
    # The file of files was read in the locale's encoding, strictly: a UnicodeDecodeError
    # before any alert file was opened, although the named file exists.
    folder, name = os.fsencode(tmp_path), stem + b".json"
    with open(os.path.join(folder, name), "w") as fh:
        json.dump(_generator().make_alerts(600, 7, "v2"), fh)
    with open(os.path.join(folder, b"alerts.fof"), "wb") as fh:
        fh.write(name + b"\n")
    code = "from %s import main; main(['-i', 'alerts.fof', '-o', 'f.h5', '-t', '60', '-win', '3', '-v', 'v4', '-s'])"
    proc = subprocess.run([sys.executable, "-c", code % wexlotim.__name__], cwd=folder, capture_output=True,
                          timeout=1200, env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2", **locale_env))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert b"INFO: Read 600 alerts from " + name + b"\n" in proc.stdout
    assert "X_train" in _read_feature_file(tmp_path / "f.h5")[0]


@pytest.mark.parametrize("name,write", [
    ("alerts.json", lambda p: p.write_text('{"id": 1, "datacenter": "dc01"}')),
    ("alerts.pkl", lambda p: p.write_bytes(pickle.dumps({"id": 1}))),
    ("alerts.json", lambda p: p.write_text('"one alert"')),
])
def test_alert_file_must_hold_a_list(tmp_path, name, write):
    write(tmp_path / name)
    with pytest.raises(ValueError, match="not a list of alerts"):
        wexlotim.read_alert_file(str(tmp_path / name))
    (tmp_path / name).unlink()
    (tmp_path / "ok.json").write_text('[{"id": 1}]')
    assert wexlotim.read_alert_file(str(tmp_path / "ok.json")) == [{"id": 1}]


@pytest.mark.parametrize("target", ["alerts_part1.json", "alerts.fof"])
def test_output_over_an_input_is_refused_before_anything_is_read(tmp_path, monkeypatch, target):
    # before, the run read the alerts and then created its feature file over the input it was given
    fof = _generator().write_alert_set(str(tmp_path), "v2")
    before = (tmp_path / target).read_bytes()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^ERROR: the output file %s is the input file " % target):
        wexlotim.main(["-i", fof, "-o", target, "-t", "60", "-win", "5", "-v", "v4", "-s"])
    assert (tmp_path / target).read_bytes() == before
    assert not (tmp_path / (target + ".dicts.json")).exists()


class _FullDiskAtLabels(h5py.File):
    """A feature file on a disk that fills up while the training labels are written: the dataset is
    created at its full shape, and writing its values fails, as the HDF5 library leaves it then."""

    def create_dataset(self, name, shape=None, dtype=None, data=None, **kwargs):
        if name != wexlotim.TRAINSET_Y_KEY:
            return super().create_dataset(name, shape=shape, dtype=dtype, data=data, **kwargs)
        data = np.asarray(data)
        super().create_dataset(name, shape=data.shape, dtype=data.dtype)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def test_a_dataset_that_failed_to_be_written_is_not_left_in_the_feature_file(alert_sets, tmp_path, monkeypatch):
    # The file kept the labels at their full shape, holding zeros instead of the labels, and read
    # back as a whole feature file.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(wexlotim, "h5", types.SimpleNamespace(File=_FullDiskAtLabels))
    with pytest.raises(OSError, match="No space left"):
        wexlotim.main(["-i", alert_sets["v2"], "-o", "f.h5", "-t", "60", "-win", "4", "-v", "v4", "-s"])
    with h5py.File(tmp_path / "f.h5", "r") as f:
        assert wexlotim.TRAINSET_X_KEY in f and wexlotim.TRAINSET_Y_KEY not in f


def _limit_address_space():
    """Child set-up: at most 4 GiB of address space, so an oversized allocation fails at once."""
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def test_window_length_beyond_memory_is_refused_before_windowing(alert_sets, tmp_path):
    # -win 1000000000 over the few hundred grid rows of the set first allocated 7.45 GiB of tail-padding
    # positions and then failed for the windows themselves (terabytes)
    proc = subprocess.run([WEXLOTIM, "-i", alert_sets["v2"], "-o", str(tmp_path / "f.h5"), "-t", "60",
                           "-win", "1000000000", "-v", "v4", "-s"], cwd=str(tmp_path), capture_output=True,
                          text=True, timeout=600, preexec_fn=_limit_address_space,
                          env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2"))
    assert proc.returncode != 0
    assert "ValueError: ERROR: a window length of 1000000000 over " in proc.stderr, proc.stderr[-3000:]
    assert "choose a smaller -win" in proc.stderr and "MemoryError" not in proc.stderr
    assert not (tmp_path / "f.h5").exists()


@pytest.mark.parametrize("make_id", [
    lambda i: i if i % 2 else "s%d" % i,  # numbers and texts: numpy made the numbers texts
    lambda i: "a%d\0" % i,  # texts ending in NUL: numpy dropped it
    lambda i: 2**63 + i,  # beyond signed 64 bits: unsigned, and floats beside the marker
], ids=["mixed", "nul", "beyond_int64"])
def test_window_slots_carry_the_alerts_own_ids(tmp_path, make_id):
    alerts = _generator().make_alerts(600, 7, "v2")
    for i, alert in enumerate(alerts):
        alert["id"] = make_id(i)
    with open(tmp_path / "alerts.json", "w") as fh:
        json.dump(alerts, fh)
    (tmp_path / "alerts.fof").write_text(str(tmp_path / "alerts.json") + "\n")
    proc = run([WEXLOTIM, "-i", str(tmp_path / "alerts.fof"), "-o", str(tmp_path / "f.h5"), "-t", "60", "-win", "3",
                "-v", "v4", "-s"], cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr[-3000:]
    ids = {(type(a["id"]), a["id"]) for a in alerts}
    slots = [v for matrix in _read_feature_file(tmp_path / "f.h5")[1].values() for v in matrix.ravel().tolist()]
    found = {(type(v), v) for v in slots if not (type(v) is int and v == -1)}
    assert found <= ids and len(found) > 300
