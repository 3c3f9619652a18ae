"""Alert feature encoder: learning, the four formats, the dictionaries file."""

import io
import json
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import (
    appAdapterOstrelFeatures as Enc)


def _alert(i, **kw):
    alert = {"id": i, "region": "r1", "datacenter": "dc1", "service": ["svc"], "event": "E%d" % (i % 2),
             "severity": "crit", "timedelta": 5, "resource": "storage.volumes.backup",
             "text": "Disk usage above threshold on host42"}
    alert.update(kw)
    return alert


@pytest.fixture
def master():
    alerts = [_alert(i) for i in range(12)]
    return Enc.generate_lookup_dicts(alerts, encoder_version="v2", count_floor=1, verbose=False)


def test_constructor_rejects_unknown_versions_and_accepts_extra_arguments():
    with pytest.raises(ValueError) as err:
        Enc(feature_version="v5")
    assert str(err.value) == ("ERROR: requested feature version v5 is not supported "
                              "(supported versions: v4,v3,v2,v1)")
    with pytest.raises(ValueError, match="version 2 is not"):
        Enc(feature_version=2)
    enc = Enc("v4", True, None, "extra", featur_version="v1")
    assert enc.feature_version == "v4" and enc.encoder_dicts is None


@pytest.mark.parametrize("values,floor,want", [
    (list("abacba"), 0, {"a": 0, "b": 1, "c": 2}),
    (list("abacba"), 1, {"a": 0, "b": 1}),
    (list("abacba"), 3, {}),
    (list("xyyxz"), 0, {"x": 0, "y": 1, "z": 2}),
    ([], 0, {}),
])
def test_capped_dict_ranks_by_count_then_first_occurrence(values, floor, want, capsys):
    d = Enc.generate_capped_dict(values, floor)
    assert list(d.items()) == list(want.items())
    assert capsys.readouterr().out == "INFO: generate_capped_dict: created a dict with %d entries\n" % len(want)


def test_learning_layout_floors_and_errors(capsys):
    alerts = [_alert(i, region="big" if i < 201 else "small") for i in range(401)]
    master = Enc.generate_lookup_dicts(alerts, encoder_version="v4", verbose=False)
    assert list(master) == ["region", "datacenter", "service", "event", "severity", "timedelta", "resource", "text"]
    assert dict(master["region"]) == {"big": 0}  # 201 alerts pass the floor 200, 200 do not
    assert [list(d) for d in master["resource"]] == [["sto"], ["volumes"], ["vol"], ["backup"], ["bac"]]
    assert list(master["text"]) == ["Disk usage above threshold on "]
    v1 = Enc.generate_lookup_dicts(alerts[:3], encoder_version="v1", verbose=True)
    assert list(v1) == ["service", "event", "resource", "text"]
    assert capsys.readouterr().out.count("INFO: generate_capped_dict") == 8
    with pytest.raises(ValueError, match="^ERROR: unsupported encoder format v5$"):
        Enc.generate_lookup_dicts(alerts, encoder_version="v5")
    first_without = [{k: v for k, v in alerts[0].items() if k != "timedelta"}] + alerts[1:]
    assert "timedelta" not in Enc.generate_lookup_dicts(first_without, "v2", verbose=False)
    with pytest.raises(KeyError):
        Enc.generate_lookup_dicts([alerts[0], first_without[0]], "v2", verbose=False)


def test_tokenizer_replaces_tokens_with_digits():
    assert Enc.my_tokenize("CPU at 95 % on host42 Down") == ["CPU", "at", "$NUM", "%", "on", "$NUM", "Down"]
    assert Enc.my_tokenize("Link down. Port 7 lost.") == ["Link", "down", ".", "Port", "$NUM", "lost", "."]


@pytest.mark.parametrize("resource,lookups", [
    ("storage", ["sto", None, None, None, None]),
    ("storage.volumes", ["sto", "volumes", "vol", None, None]),
    ("storage.volumes.backup.x", ["sto", "volumes", "vol", "backup", "bac"]),
    ("abc.", ["abc", "", "", None, None]),
    ("ab.cd.e", ["ab", "cd", "cd", "e", "e"]),
])
def test_resource_positions_in_all_formats(resource, lookups):
    dicts = [{"sto": 0, "abc": 1, "ab": 2}, {"volumes": 0, "": 1, "cd": 2}, {"vol": 0, "": 1, "cd": 2},
             {"backup": 0, "e": 1}, {"bac": 0, "e": 1}]
    want = [len(d) if v is None else d[v] for v, d in zip(lookups, dicts)]
    master = {"service": {"s": 0}, "event": {"E": 0}, "severity": {"x": 0}, "text": {"t": 0}, "resource": dicts,
              "region": {"r": 0}, "datacenter": {"d": 0}}
    alert = {"service": ["s"], "event": "E", "severity": "x", "text": "t", "resource": resource, "region": "r",
             "datacenter": "d"}
    assert Enc.encode_one_ostrel_alert_v1(alert, master)[1:6] == want
    assert Enc.encode_one_ostrel_alert_v2(alert, master)[5:10] == want
    assert Enc.encode_one_ostrel_alert_v3(alert, master) == [0] + want[:3]
    assert Enc.encode_one_ostrel_alert_v4(alert, master) == [0, 0] + want


def test_formats_agree_and_describe_their_columns(master):
    alert = _alert(3)
    v2, d2 = Enc.encode_one_ostrel_alert_v2(alert, master, generate_descr=1)
    v1, d1 = Enc.encode_one_ostrel_alert_v1(alert, master, generate_descr="yes")
    v3 = Enc.encode_one_ostrel_alert_v3(alert, master, text_preproc_fct=None)
    v4, d4 = Enc.encode_one_ostrel_alert_v4(alert, master, generate_descr=True)
    assert (len(v1), len(v2), len(v3), len(v4)) == (8, 12, 4, 7)
    assert v1 == [v2[2]] + v2[6:11] + [v2[3], v2[11]]
    assert v4 == [v2[3], v2[4]] + v2[6:11] and v3 == [v4[0]] + v4[2:5]
    assert all(x < n for x, (_, n) in zip(v2, d2)) and d1 == [d2[2]] + d2[6:11] + [d2[3], d2[11]]
    no_td = {k: v for k, v in master.items() if k != "timedelta"}
    assert len(Enc.encode_one_ostrel_alert_v2(alert, no_td)) == 11


@pytest.mark.parametrize("func,drop,error", [
    (Enc.encode_one_ostrel_alert_v2, "region", "ERROR: the key 'region' (needed for format v2) not found"),
    (Enc.encode_one_ostrel_alert_v4, "severity", "ERROR: the key 'severity' (needed for format v4) not found"),
    (Enc.encode_one_ostrel_alert_v3, "event", "ERROR: the key 'event' (needed for format v3) not found"),
    (Enc.encode_one_ostrel_alert_v2, "resource", None),
    (Enc.encode_one_ostrel_alert_v1, "text", None),
])
def test_missing_fields(master, func, drop, error):
    alert = {k: v for k, v in _alert(0).items() if k != drop}
    if error is None:
        with pytest.raises(AssertionError):
            func(alert, master)
    else:
        with pytest.raises(RuntimeError) as err:
            func(alert, master)
        assert str(err.value).startswith(error)


def test_encode_rows_ids_descr_and_progress_line(master, capsys):
    class Sub(Enc):
        pass

    enc = Sub(feature_version="v2", encoder_dicts=master)
    alerts = [_alert(i) for i in range(3)]
    F, info, descr = enc.encode(alerts=alerts)
    assert F.shape == (3, 12) and F.dtype == np.int64 and info.tolist() == [0, 1, 2]
    assert descr == Enc.encode_one_ostrel_alert_v2(alerts[0], master, generate_descr=True)[1]
    assert capsys.readouterr().out == "Sub (INFO): Processed 3 original alerts\n"
    assert enc.encode(alerts, id_field="event")[1].tolist() == ["E0", "E1", "E0"]
    for bad in ([], tuple(alerts)):
        with pytest.raises(AssertionError):
            enc.encode(bad)
    with pytest.raises(TypeError):
        Enc(verbose=False).encode(alerts)


@pytest.mark.parametrize("ids", [[["host1", 7], ["host2", 8], ["host1", 9]], [("a", "b"), ("c", "d"), ("e", "f")]])
def test_ids_that_are_sequences_stay_one_id_per_alert(master, ids):
    # before, ids of one length became the rows of a 2-D array, which the feature extractor flattened,
    # so that window slots carried pieces of other alerts' ids
    alerts = [_alert(i, id=v) for i, v in enumerate(ids)]
    F, info, _ = Enc(feature_version="v4", encoder_dicts=master, verbose=False).encode(alerts=alerts)
    assert info.shape == (3,) and list(info) == ids and len(F) == 3


@pytest.mark.parametrize("ids", [
    [1, "1"],  # numpy made both the text "1"
    ["a\0", "a"],  # numpy dropped the NUL: two alerts of the id "a"
    [True, 2],  # numpy made True the number 1
    [b"a\0", b"a"],
    [2**63, 2**63 + 1],  # unsigned: beside the padding marker -1, one float for both
])
def test_ids_that_numpy_would_change_are_kept_as_they_are(master, ids):
    alerts = [_alert(i, id=v) for i, v in enumerate(ids)]
    _, info, _ = Enc(feature_version="v4", encoder_dicts=master, verbose=False).encode(alerts=alerts)
    assert [(type(v), v) for v in info] == [(type(v), v) for v in ids]
    assert [(type(v), v) for v in np.append(info, -1)[:-1]] == [(type(v), v) for v in ids]


@pytest.mark.parametrize("ids,dtype", [(["x", "yy"], "<U2"), ([3, 4], "int64"), ([1.5, 2.0], "float64")])
def test_ids_of_one_plain_kind_stay_a_numpy_array_of_that_kind(master, ids, dtype):
    alerts = [_alert(i, id=v) for i, v in enumerate(ids)]
    _, info, _ = Enc(feature_version="v4", encoder_dicts=master, verbose=False).encode(alerts=alerts)
    assert info.dtype == np.dtype(dtype) and info.tolist() == ids


def test_encode_via_dict_finds_json_text_keys_of_non_text_values():
    assert Enc.encode_via_dict("b", {"a": 0, "b": 1}) == 1
    assert Enc.encode_via_dict("c", {"a": 0, "b": 1}) == 2
    assert Enc.encode_via_dict("x", {}) == 0
    loaded = {"5": 0, "true": 1, "null": 2}
    assert [Enc.encode_via_dict(v, loaded) for v in (5, True, None, "5", 6)] == [0, 1, 2, 0, 3]


@pytest.mark.parametrize("learned, value", [(30, 30.0), (30.0, 30), (2 ** 60, float(2 ** 60))])
def test_equal_numbers_encode_alike_before_and_after_the_json_round_trip(learned, value):
    in_memory = {learned: 0, "other": 1}
    loaded = json.loads(json.dumps(in_memory))
    assert Enc.encode_via_dict(value, in_memory) == 0
    assert Enc.encode_via_dict(value, loaded) == 0
    assert Enc.encode_via_dict(value * 2, loaded) == 2


def test_save_load_roundtrip_keeps_order_and_numeric_keys(master, tmp_path, capsys):
    master["text"]["Ünïcode tëxt"] = len(master["text"])
    enc = Enc(feature_version="v2", verbose=True, encoder_dicts=master)
    fn = str(tmp_path / "d.dicts.json")
    enc.save(fn)
    with open(fn, "rb") as fh:
        raw = fh.read()
    assert raw.endswith(b"}") and raw.isascii() and b'\n    "region": {\n        "r1": 0\n    },' in raw
    other = Enc(feature_version="v2")
    other.load(fn)
    assert json.dumps(other.encoder_dicts) == json.dumps(master)
    assert list(other.encoder_dicts["timedelta"]) == ["5"]
    # Numbers learned as keys still encode after the JSON round trip.
    alert = _alert(1)
    assert other.encode([alert])[0].tolist() == enc.encode([alert])[0].tolist()
    capsys.readouterr()
    buf = io.StringIO()
    enc.save(buf)
    buf.write("tail")
    assert buf.getvalue().endswith("}tail") and not buf.closed
    noext = str(tmp_path / "plainjson")
    enc.save(noext)
    other.load(noext)  # ends in "json" without a dot: read as JSON
    assert capsys.readouterr().out == ""


def test_save_and_load_errors(tmp_path):
    enc = Enc()
    fn = tmp_path / "never.json"
    for arg in (str(fn), 3):
        with pytest.raises(RuntimeError, match=r"^appAdapterOstrelFeatures \(ERROR\): Save request failed"):
            enc.save(arg)
    assert not fn.exists()
    enc.encoder_dicts = {"a": {}}
    with pytest.raises(ValueError, match=r"unsupported handle type <class 'int'>"):
        enc.save(3)
    with pytest.raises(ValueError, match="PosixPath"):
        enc.load(fn)
    enc.save(str(fn))
    upper = tmp_path / "d.JSON"
    upper.write_text(fn.read_text())
    with pytest.raises(pickle.UnpicklingError):
        enc.load(str(upper))
    assert enc.encoder_dicts == {"a": {}}


@pytest.mark.parametrize("values", [[5, 5, 5, "5", "5", 7], [True, "true", "x"], [None, None, "null"]])
def test_keys_that_json_writes_alike_are_refused_on_save(tmp_path, values):
    # before, the file held the key twice and was read back as one entry: the ids shifted and the
    # unseen symbol took the id of a learned value
    learned = Enc.generate_capped_dict(values, 0, verbose=False)
    enc = Enc(verbose=False, encoder_dicts={"event": {"e": 0}, "resource": [{}, {}, learned, {}, {}]})
    fn = tmp_path / "d.dicts.json"
    buf = io.StringIO()
    for target in (str(fn), buf):
        with pytest.raises(ValueError, match=r"^appAdapterOstrelFeatures \(ERROR\): Save request failed. Two keys "
                                             r"of one dictionary are both written as the JSON text "):
            enc.save(target)
    assert not fn.exists() and buf.getvalue() == ""
    enc.encoder_dicts["resource"][2] = {5: 0, 5.5: 1, "7": 2}
    enc.save(str(fn))
    assert json.loads(fn.read_text())["resource"][2] == {"5": 0, "5.5": 1, "7": 2}


_NESTED_SAVE = """
import sys
from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import (
    appAdapterOstrelFeatures as Enc)
kind, path = sys.argv[1], sys.argv[2]
if kind == "deep":
    dicts = {}
    for _ in range(200_000):
        dicts = {"e": [dicts]}
else:
    dicts = {"event": {"e": 0}}
    dicts["event"]["self"] = dicts
try:
    Enc(verbose=False, encoder_dicts=dicts).save(path)
except (RecursionError, ValueError) as e:
    print(type(e).__name__)
"""


@pytest.mark.parametrize("kind,error", [("deep", "RecursionError"), ("self", "ValueError")])
def test_dictionaries_nested_deep_or_holding_themselves_are_refused_on_save(tmp_path, kind, error):
    # before, the look for keys that JSON writes alike recursed in compiled code, which has no
    # recursion limit: the process died of a stack overflow
    fn = tmp_path / "d.dicts.json"
    child = subprocess.run([sys.executable, "-c", _NESTED_SAVE, kind, str(fn)], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [error]
    assert not fn.exists()


class _Evil:
    def __reduce__(self):
        return (print, ("pwned",))


@pytest.mark.parametrize("verbose", [True, False])
def test_pickled_dictionaries_are_read_as_plain_data_only(tmp_path, capsys, verbose):
    master = {"service": {"s": 0}, "resource": [{}] * 5, "ids": np.arange(3)}
    good = tmp_path / "d.pkl"
    good.write_bytes(pickle.dumps(master))
    enc = Enc(verbose=verbose)
    enc.load(str(good))
    assert enc.encoder_dicts["service"] == {"s": 0} and enc.encoder_dicts["ids"].tolist() == [0, 1, 2]
    assert capsys.readouterr().out == ("WARN: Pickle encoder dict format is obsolete!\n" if verbose else "")
    evil = tmp_path / "e.pkl"
    evil.write_bytes(pickle.dumps({"x": _Evil()}))
    with pytest.raises(pickle.UnpicklingError):
        enc.load(str(evil))
    assert "pwned" not in capsys.readouterr().out


_ROOT_LOGGER_AFTER_IMPORT = """
    import logging, sys
    if sys.argv[1] == "configured":
        logging.basicConfig(level=logging.ERROR, format="before: %(message)s")
    import varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan  # noqa: F401
    assert "lazy_import" in sys.modules
    root = logging.getLogger()
    print(logging.getLevelName(root.level), [h.formatter._fmt for h in root.handlers])
    logging.basicConfig(level=logging.DEBUG, format="caller: %(message)s")
    logging.getLogger("x").debug("seen")
"""


@pytest.mark.parametrize("setup, level, formats, line", [
    ("none", "WARNING", "[]", "caller: seen"),
    ("configured", "ERROR", "['before: %(message)s']", None),
])
def test_import_leaves_the_root_logger_as_the_caller_had_it(setup, level, formats, line):
    # lazy_import calls logging.basicConfig(level=INFO) when it is first imported
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(_ROOT_LOGGER_AFTER_IMPORT), setup],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == level + " " + formats
    assert (line in child.stderr) if line else ("seen" not in child.stderr)
