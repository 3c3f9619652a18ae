"""Search engine, windowed embedding server and incident-runner helpers.

These modules switch TensorFlow to graph mode and filter warnings for the whole process, so the
checks run together in one child interpreter; each check is reported as its own test here.
"""

import contextlib
import json
import os
import pickle
import subprocess
import sys
import traceback

import numpy as np
import pytest

PKG = "varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline"
CHECKS = {}


def check(func):
    """Register a check that runs in the child interpreter."""
    CHECKS[func.__name__] = func
    return func


def run_checks(tmpdir):
    """Run every check (in the child); name -> "ok" or the traceback."""
    results = {}
    for name, func in CHECKS.items():
        try:
            func(os.path.join(tmpdir, name))
            results[name] = "ok"
        except Exception:  # noqa: BLE001 - reported to the parent
            results[name] = traceback.format_exc()
    return results


@pytest.fixture(scope="module")
def child_results(tmp_path_factory):
    tmpdir = str(tmp_path_factory.mktemp("serving"))
    code = ("import json, runpy; ns = runpy.run_path(%r, run_name='child'); "
            "print('RESULTS=' + json.dumps(ns['run_checks'](%r)))" % (__file__, tmpdir))
    # the limit only catches a hang: the checks take minutes on a loaded machine
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=1800)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULTS=")]
    assert lines, proc.stdout[-3000:] + proc.stderr[-3000:]
    return json.loads(lines[-1][len("RESULTS="):])


# ---------------------------------------------------------------- engine helpers (child side)

def _engine(verbose=False, **attrs):
    import importlib
    tq = importlib.import_module(PKG + ".torquimel")
    eng = object.__new__(tq.SearchAndRankWindowedEmbeddings)
    eng.verbose = verbose
    eng.has_shown_warn = False
    eng.mmd_alphas = [0.1, 0.5]
    eng.mmd_distance_routine = eng._mmd_v2
    eng.win_len_tol = 0.3
    eng.timefield = "updateTime"
    eng.pca = None
    eng.pca_dim = None
    eng.info_db = eng.timeids_db = None
    for k, v in attrs.items():
        setattr(eng, k, v)
    return tq, eng


def _alert(i, t, dc="dc01"):
    return {"id": "a%d" % i, "datacenter": dc, "updateTime": {"epoch_time": t}}


def _fake_encoding(alerts):
    """Rows made from the alert times (two columns), ids, times: a stand-in encoder."""
    t = np.array([a["updateTime"]["epoch_time"] for a in alerts], dtype=float)
    rows = np.stack([np.sin(t / 700.0), np.cos(t / 300.0)], axis=1)
    return rows, np.array([a["id"] for a in alerts]), t


@check
def window_finder_cases(_):
    _, eng = _engine()
    ta = np.arange(100.0, 1001.0, 100.0)
    f = eng._find_window_from_scratch
    assert f(ta, 1000, 300) == (6, 9)
    assert f(ta, 1049, 300) == (6, 9)
    assert f(ta, 950, 300) == (5, 8)          # 950 halfway: earlier element; start 650 -> 600
    assert f(ta, 100, 300) == (None, None)
    assert f(ta, 500, 0) == (None, None)
    assert f(ta, 800, 700 / 0.7) == (0, 7) and f(ta, 800, 700 / 1.3) == (2, 7)
    assert f(ta, 1000, 100 / 1.31) == (None, None)
    assert f(ta, 1000, 60, win_len_tol=None) == (8, 9)
    dup = np.array([100.0, 200.0, 200.0, 200.0, 400.0])
    assert f(dup, 210, 100) == (0, 1)          # equal nearest elements: the first
    try:
        f(np.array([200.0, 100.0, 300.0]), 300, 100)
        raise AssertionError("no ordering error")
    except RuntimeError as e:
        assert str(e) == "ERROR: Alert ordering seems off. time1=100.000000 time0=200.000000"
    assert f(np.array([0.0, 100.0, 300.0]), 300, 200) == (1, 2)
    try:
        f(np.array([5.0]), 5, 1)
        raise AssertionError("no assertion")
    except AssertionError as e:
        assert str(e) == ""


@check
def tolerance_message_once_per_search(_):
    import contextlib
    import io
    _, eng = _engine(verbose=True)
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        ta = np.arange(100.0, 1001.0, 100.0)
        assert eng._find_window_from_scratch(ta, 1500.9, 1000) == (None, None)
        assert eng._find_window_from_scratch(ta, 1500.9, 1000) == (None, None)
    assert buf.getvalue() == ("INFO: failed to find window within tolerance of 30.0% ending at 1500.. continuing "
                              "(will not show repeated warnings).\n")


@check
def mmd_v2_sums_gammas_and_checks_lists(_):
    from sklearn.metrics.pairwise import rbf_kernel
    _, eng = _engine()
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=(6, 3)), rng.normal(size=(8, 3))
    want = sum(rbf_kernel(x, x, gamma=g).mean() + rbf_kernel(y, y, gamma=g).mean()
               - 2 * rbf_kernel(x, y, gamma=g).mean() for g in (0.1, 0.5))
    got = eng._mmd_v2(x=[x], y=[y], alphas=[0.1, 0.5])
    assert got.shape == (1, 1) and abs(got[0, 0] - want) < 1e-10
    for bad in (((x,), [y]), ([], [y]), ([x[0]], [y])):
        try:
            eng._mmd_v2(*bad, alphas=[0.1])
            raise RuntimeError("accepted")
        except AssertionError:
            pass


@check
def query_pool_sorted_stably_and_restricted(_):
    alerts = [_alert(0, 300, "dc01"), _alert(1, 100, "dc02"), _alert(2, 300, "dc02x"), _alert(3, 200, "dc01")]
    _, eng = _engine(alerts_mastercopy=alerts)
    eng._setup_query_constraints(None)
    assert [a["id"] for a in eng.alerts_for_query] == ["a1", "a3", "a0", "a2"]
    assert eng.alerts_for_query[0] is not alerts[1]
    eng._setup_query_constraints(" datacenter : dc02 ")
    assert [a["id"] for a in eng.alerts_for_query] == ["a1", "a2"]
    assert eng.sorted_query_alert_times.tolist() == [100, 300]
    for bad, err in (("datacenter:", AssertionError), ("a:b:c", ValueError), ("region", ValueError),
                     ("datacenter:dc01,", ValueError)):
        try:
            eng._setup_query_constraints(bad)
            raise RuntimeError("accepted %r" % bad)
        except err:
            pass
    try:
        eng._setup_query_constraints("datacenter:dc09")
        raise RuntimeError("accepted")
    except ValueError as e:
        assert str(e) == "ERROR: no alerts left after filtering! Check constraints?"
        assert eng.alerts_for_query == [] and len(eng.sorted_query_alert_times) == 0


@check
def query_pool_with_a_nan_time_is_refused(_):
    # before, the sort left the pool out of order around the NaN and windows were cut from it
    import random
    alerts = [_alert(i, 1000.0 + 60 * i) for i in range(40)]
    alerts[10]["updateTime"]["epoch_time"] = float("nan")
    random.Random(3).shuffle(alerts)
    _, eng = _engine(alerts_mastercopy=alerts)
    try:
        eng._setup_query_constraints(None)
        raise RuntimeError("accepted")
    except ValueError as e:
        assert str(e) == "ERROR: alert a10 has a NaN time (updateTime.epoch_time); the query pool cannot be put " \
                         "in time order", str(e)


def _db_engine(n=40):
    alerts = [_alert(i, 1000.0 + 60 * i + 0.5, "dc01" if i % 4 else "dc02") for i in range(n)]
    tq, eng = _engine(alerts_mastercopy=alerts, alerts_for_db=list(alerts))
    eng._encoding_func = _fake_encoding
    return tq, eng, alerts


@check
def partitions_names_and_integer_times(_):
    _, eng, alerts = _db_engine()
    amap = eng._filter_stack_embed_alerts("datacenter:dc01, datacenter:dc02,datacenter:nothing", alerts)
    assert list(eng.emb_db) == ["{'datacenter': 'dc01'}", "{'datacenter': 'dc02'}"] == list(amap)
    assert eng.db_time_array["{'datacenter': 'dc02'}"].dtype.kind == "i"
    assert eng.db_time_array["{'datacenter': 'dc02'}"][:2].tolist() == [1000, 1240]
    amap = eng._filter_stack_embed_alerts(None, alerts)
    assert list(amap) == ["{'__ALL__': None}"] and amap["{'__ALL__': None}"] is alerts


@check
def cache_round_trip_and_unsafe_cache_refused(tmp):
    import pickle as pk
    os.makedirs(tmp)
    tq, eng, alerts = _db_engine()
    eng.pca_dim = 1
    eng._init_database("datacenter:dc01")
    assert eng.emb_db["{'datacenter': 'dc01'}"].shape[1] == 1
    fn = os.path.join(tmp, "cache.pkl")
    eng._dump_emb_db(fn)
    raw = open(fn, "rb").read()
    assert raw[:2] == b"\x80\x04"
    _, other = _engine(alerts_for_db=None)
    other._load_emb_db_fom_cache_file(fn)
    assert other.pca_dim == 1 and other.pca is not None
    assert np.array_equal(other.emb_db["{'datacenter': 'dc01'}"], eng.emb_db["{'datacenter': 'dc01'}"])
    bad = os.path.join(tmp, "bad.pkl")
    with open(bad, "wb") as fh:
        pk.dump({"emb_db": {}, "db_alertid_array": {}, "db_time_array": {}, "x": subprocess.Popen}, fh)
    try:
        other._load_emb_db_fom_cache_file(bad)
        raise RuntimeError("accepted")
    except pk.UnpicklingError:
        pass
    _, empty, _ = _db_engine(3)
    empty.pca_dim = 2
    try:
        empty._init_database(None)
        raise RuntimeError("accepted")
    except ValueError:
        pass


@check
def leave_one_out_search_ranks_every_drop(_):
    _, eng, alerts = _db_engine(60)
    eng._setup_query_constraints("datacenter:dc01")
    eng._filter_stack_embed_alerts(None, alerts)
    res = eng.search_drop_each(1000 + 60 * 50, 8 * 60)
    n = len(res["all_window_alerts"])
    assert n >= 4 and list(res)[1:] == ["dropped_alert_%d" % j for j in range(n)]
    for j in range(n):
        d = res["dropped_alert_%d" % j]
        assert d["id"] == res["all_window_alerts"][j]
        s = [r[0] for r in d["scores"]]
        assert s == sorted(s) and len(s) > 0
        assert all(r[1] == "{'__ALL__': None}" for r in d["scores"])
    scores, info = eng.search(1000 + 60 * 50, 8 * 60, None)
    assert scores and info["dropped_alert"] is None
    eng.emb_db, eng.db_time_array = {}, {}
    res = eng.search_drop_each(1000 + 60 * 50, 8 * 60)
    assert all(res["dropped_alert_%d" % j]["scores"] == [] for j in range(n))


@check
def one_hot_and_static_modes_give_one_id_and_time_per_row(_):
    tq, eng = _engine()

    class FakeWindowed:
        def get_oh_encodings(self, alerts):
            return np.eye(3), np.array([["x", "a"], ["a", "b"], ["b", "c"]]), np.array([[1., 2.], [2., 3.], [3., 4.]])

    class FakeStatic:
        def get_embeddings(self, alerts):
            info = np.empty((2, 2), dtype=object)
            info[0] = ["a", {"epoch_time": 10.7}]
            info[1] = ["b", {"epoch_time": 20.2}]
            return np.ones((2, 4)), info, [0, 1]

    eng.embsrv, eng.static_embsrv = FakeWindowed(), FakeStatic()
    _, ids, times = eng._get_oh_encodings([])
    assert ids.tolist() == ["a", "b", "c"] and times.tolist() == [2., 3., 4.]
    _, ids, times = eng._get_static_embeddings([])
    assert ids.tolist() == ["a", "b"] and times.tolist() == [10, 20]


@check
def constructor_refusals_come_first(_):
    import importlib
    tq = importlib.import_module(PKG + ".torquimel")
    for kw, text in (({"emb_database_output_cache_file": "a", "emb_database_input_cache_file": "b"}, "only one"),
                     ({"mmd_lib_version": "v1"}, "v1"),
                     ({"experimental_operating_mode": tq.EXP_STATIC_EMBEDDINGS}, "static")):
        try:
            tq.SearchAndRankWindowedEmbeddings({}, "/nonexistent.json", verbose=False, **kw)
            raise RuntimeError("accepted")
        except ValueError as e:
            assert text in str(e)


@check
def subsample_step_below_one_is_refused(_):
    # before, 0 ended in a division by zero inside the partition scan and a negative step scanned every row
    _, eng, alerts = _db_engine(60)
    eng._setup_query_constraints("datacenter:dc01")
    eng._filter_stack_embed_alerts(None, alerts)
    for step in (0, -2):
        for search in (lambda: eng.search_drop_each(1000 + 60 * 50, 8 * 60, subsample_search=step),
                       lambda: eng.search(1000 + 60 * 50, 8 * 60, None, subsample_search=step)):
            try:
                search()
                raise RuntimeError("accepted %r" % step)
            except ValueError as e:
                assert "subsample_search must be a positive integer" in str(e), str(e)
    assert eng.search_drop_each(1000 + 60 * 50, 8 * 60, subsample_search=2)["dropped_alert_0"]["scores"]


@check
def record_count_that_is_no_integer_is_refused(_):
    # before, the ranked list was cut after the whole scan: 2.5 failed as a slice index, NaN returned every record
    _, eng, alerts = _db_engine(60)
    eng._setup_query_constraints("datacenter:dc01")
    eng._filter_stack_embed_alerts(None, alerts)
    for topk in (2.5, float("nan"), "3", None):
        try:
            eng.search(1000 + 60 * 50, 8 * 60, None, topk=topk)
            raise RuntimeError("accepted %r" % (topk,))
        except TypeError as e:
            assert "topk must be an integer" in str(e), str(e)
    every, _ = eng.search(1000 + 60 * 50, 8 * 60, None)
    assert len(every) > 2
    assert eng.search(1000 + 60 * 50, 8 * 60, None, topk=np.uint8(2))[0] == every[:2]
    assert eng.search(1000 + 60 * 50, 8 * 60, None, topk=2 ** 63 - 1)[0] == every


# ------------------------------------------------------------------ windowed server (child side)

def _server_alerts(n, seed=0):
    rng = np.random.default_rng(seed)
    alerts = []
    for i in range(n):
        alerts.append({"id": "al%02d" % i, "region": "r1", "datacenter": "dc01", "service": ["svc"],
                       "event": "E%d" % (i % 3), "severity": "crit", "timedelta": 5, "resource": "storage.vol",
                       "text": "Disk usage", "createTime": {"epoch_time": 5000.0 + 60 * i}})
    order = rng.permutation(n)
    return [alerts[k] for k in order]


def _packaged_model(tmp, num_layers):
    import importlib
    os.makedirs(tmp, exist_ok=True)
    fe = importlib.import_module(PKG + ".trezvilan")
    trol = importlib.import_module(PKG + ".trolvanek")
    enc = fe.appAdapterOstrelFeatures(feature_version="v2", verbose=False)
    enc.encoder_dicts = fe.appAdapterOstrelFeatures.generate_lookup_dicts(_server_alerts(12), encoder_version="v2",
                                                                          count_floor=1, verbose=False)
    dicts = os.path.join(tmp, "d.dicts.json")
    enc.save(dicts)
    _, _, descr = enc.encode(alerts=_server_alerts(3))
    model_descr = [["discrete", int(k) + 1] for _, k in descr]
    model = trol.trolvanek(3, model_descr, seq2seq_model="basic_rnn", verbose=False)
    dnn, graph = model.get_model_graph("predict", num_layers=num_layers, cell_size=4,
                                       tensorboard_dir=os.path.join(tmp, "tb"), checkpoint_path="/dev/null")
    base = os.path.join(tmp, "model-1")
    with graph.as_default():
        dnn.save(base)
    return dict(modelfn=base, num_layers=num_layers, cell_size=4, seq_length=3, l2_weight=None,
                fea_dim=len(model_descr), fea_descr=model_descr, dicts_fn=dicts, time_resolution=60,
                verbose=False)


def _examples_conftest():
    """The folder's conftest module (its FIFO helper), loaded by path: the checks run outside pytest."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("examples_conftest", os.path.join(os.path.dirname(__file__),
                                                                                    "conftest.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@check
def windowed_server_refuses_a_checkpoint_file_that_is_a_fifo(tmp):
    # before, the checkpoint reader opened the FIFO by name and the construction waited for ever
    import importlib
    wab = importlib.import_module(PKG + ".wabrintel")
    cfg = _packaged_model(tmp, 1)
    index = cfg["modelfn"] + ".index"
    os.remove(index)
    with _examples_conftest().fifo(index):
        try:
            wab.RuntimeWindowedAEServer(**cfg)
            raise RuntimeError("the FIFO was read")
        except ValueError as e:
            assert str(e) == "%r is not a regular file" % index, str(e)


@check
def windowed_server_embeds_unsorted_alerts_in_time_order(tmp):
    import importlib
    wab = importlib.import_module(PKG + ".wabrintel")
    for layers in (1, 2):
        srv = wab.RuntimeWindowedAEServer(**_packaged_model(os.path.join(tmp, str(layers)), layers))
        alerts = _server_alerts(8)
        E, ids, times = srv.get_embeddings(alerts)
        assert E.shape == (6, 4) and np.all(np.isfinite(E))
        assert ids.tolist() == ["al%02d" % i for i in range(2, 8)]
        assert times.tolist() == [5000.0 + 60 * i for i in range(2, 8)]
        X_oh, info, timeids = srv.get_oh_encodings(alerts)
        assert info.shape == (6, 3) and timeids.shape == (6, 3)
        assert np.all(X_oh.sum(axis=1) == len(srv.X_descr))
        try:
            srv.get_embeddings(alerts[:1])
            raise RuntimeError("accepted")
        except ValueError:
            pass
        probs = srv._get_output_probs(srv._get_feed(srv._json_to_vec(alerts)[0]))
        assert np.allclose(probs.sum(axis=-1), 1.0)
    p = wab.normalised_exp(np.array([[1000.0, 999.0, -5.0]]))
    assert np.all(np.isfinite(p)) and abs(p.sum() - 1) < 1e-12 and p[0, 0] > p[0, 1]


@check
def windowed_server_construction_lines(tmp):
    import contextlib
    import importlib
    import io
    wab = importlib.import_module(PKG + ".wabrintel")
    cfg = _packaged_model(tmp, 1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        wab.RuntimeWindowedAEServer(**dict(cfg, verbose=True))
    lines = [ln for ln in out.getvalue().splitlines() if ln in ("INFO: Feature encoder initialized.",
                                                                "INFO: loading model from %s" % cfg["modelfn"])]
    assert lines == ["INFO: Feature encoder initialized.", "INFO: loading model from %s" % cfg["modelfn"]], \
        out.getvalue()
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            wab.RuntimeWindowedAEServer(**dict(cfg, verbose=True, dicts_fn=os.path.join(tmp, "missing.dicts.json")))
            raise RuntimeError("accepted")
        except FileNotFoundError:
            pass
    assert "loading model" not in out.getvalue().lower(), out.getvalue()


@check
def static_server_orders_alerts_and_checks_descriptor(tmp):
    import importlib
    os.makedirs(tmp)
    fe = importlib.import_module(PKG + ".trezvilan")
    tul = importlib.import_module(PKG + ".tulmarend")
    tob = importlib.import_module(PKG + ".tobraskel")
    alerts = _server_alerts(6)
    for a in alerts:
        a["updateTime"] = a["createTime"]
    master = fe.appAdapterOstrelFeatures.generate_lookup_dicts(alerts, encoder_version="v4", count_floor=1,
                                                               verbose=False)
    _, descr = fe.appAdapterOstrelFeatures.encode_one_ostrel_alert_v4(alerts[0], master, generate_descr=True)
    descr = [list(p) for p in descr]
    dicts = os.path.join(tmp, "dicts.pkl")
    with open(dicts, "wb") as fh:
        pickle.dump(master, fh, protocol=4)
    model, graph = tul.static_autoencoder_oh(descr).get_model_graph([6, 3, 6], tensorboard_dir=tmp,
                                                                     checkpoint_path="/dev/null")
    base = os.path.join(tmp, "static-1")
    with graph.as_default():
        model.save(base)
    srv = tob.RuntimeStaticAEServer(base, [6, 3, 6], None, 0.0, dicts, descr, verbose=False)
    E, info, timeids = srv.get_embeddings(alerts)
    assert E.shape == (6, 3) and timeids == list(range(6))
    assert [row[0] for row in info] == ["al%02d" % i for i in range(6)]
    assert info[0, 1] == {"epoch_time": 5000.0}
    bad = [list(p) for p in descr]
    bad[0][1] += 1
    srv.X_descr = bad
    try:
        srv.get_embeddings(alerts)
        raise RuntimeError("accepted")
    except AssertionError as e:
        assert str(e) == "ERROR: feature encoder discrepancy?"
    feed = tul.static_autoencoder_oh.create_input_feed_list([("discrete", 3), ("discrete", 5)], [[2, 0], [0, 4]])
    assert feed[0].tolist() == [[0, 0, 1], [1, 0, 0]] and feed[1].tolist() == [[1, 0, 0, 0, 0], [0, 0, 0, 0, 1]]
    evil = os.path.join(tmp, "evil.pkl")
    with open(evil, "wb") as fh:
        pickle.dump({"x": subprocess.Popen}, fh)
    try:
        tob.RuntimeStaticAEServer(base, [6, 3, 6], None, 0.0, evil, descr, verbose=False)
        raise RuntimeError("accepted")
    except pickle.UnpicklingError:
        pass


@check
def static_feed_refuses_ids_beyond_32_bits(_):
    # before, 2**32 + 2 was read as the 32-bit id 2 and encoded as that symbol
    import importlib
    tul = importlib.import_module(PKG + ".tulmarend")
    try:
        tul.static_autoencoder_oh.create_input_feed_list([("discrete", 3)], np.array([[2 ** 32 + 2], [0]]))
        raise RuntimeError("accepted")
    except RuntimeError as e:
        assert str(e) == ("ERROR: interpreting input data segment (dims 0:1) as discrete symbol "
                          "seq.(range=0:4294967298, but vocab is [0,2])"), str(e)


@check
def static_ids_that_are_sequences_stay_one_id_per_row(_):
    # before, ids of one length became the rows of a 2-D id array: no longer one id per row
    import importlib
    tob = importlib.import_module(PKG + ".tobraskel")
    for ids in ([["host1", 7], ["host2", 8]], [("a", "b"), ("c", "d")], ["a0", "a1"]):
        info = np.empty((2, 2), dtype=object)
        for k, v in enumerate(ids):
            info[k, 0], info[k, 1] = v, {"epoch_time": 100.5 + k}
        got, times = tob.RuntimeStaticAEServer.ids_and_times(info)
        assert got.shape == (2,) and list(got) == ids, got
        assert times.tolist() == [100, 101]


@check
def cache_partitions_that_disagree_are_refused(tmp):
    import pickle as pk
    os.makedirs(tmp)
    rows = np.zeros((6, 2))
    times = np.arange(6) * 60
    ids = np.array(["a%d" % i for i in range(6)])
    for emb, tms, aids, text in (
            ({"p": rows}, {"p": times[:3]}, {"p": ids}, "partition p holds 6 vectors, 3 times and 6 alert ids"),
            ({"p": rows[:2]}, {"p": times}, {"p": ids}, "partition p holds 2 vectors, 6 times and 6 alert ids"),
            ({"p": rows}, {"p": times}, {"p": ids[:5]}, "partition p holds 6 vectors, 6 times and 5 alert ids"),
            ({"p": rows, "q": rows}, {"p": times}, {"p": ids}, "does not hold the same partitions"),
            ({"p": rows}, {"p": times[::-1]}, {"p": ids}, "times of partition p are not in ascending order")):
        fn = os.path.join(tmp, "cache.pkl")
        with open(fn, "wb") as fh:
            pk.dump({"emb_db": emb, "db_time_array": tms, "db_alertid_array": aids}, fh, protocol=4)
        _, eng = _engine()
        try:
            eng._load_emb_db_fom_cache_file(fn)
            raise RuntimeError("accepted: " + text)
        except ValueError as e:
            assert text in str(e), str(e)


@check
def cache_file_over_an_input_is_refused(tmp):
    # before, the cache builder read the alert file and then wrote the cache over it (or over the
    # package configuration)
    import importlib
    os.makedirs(tmp)
    tq = importlib.import_module(PKG + ".torquimel")
    alerts, config = os.path.join(tmp, "alerts.json"), os.path.join(tmp, "config.json")
    for fn, text in ((alerts, "[]"), (config, "{}")):
        with open(fn, "w") as fh:
            fh.write(text)
    for out in (alerts, config, os.path.join(tmp, ".", "alerts.json")):
        try:
            tq.main(["-i", alerts, "-o", out, "-config", config, "-filters", "datacenter:dc01", "-s"])
            raise RuntimeError("accepted " + out)
        except ValueError as e:
            assert "is the input file" in str(e), str(e)
    assert open(alerts).read() == "[]" and open(config).read() == "{}"


@check
def alert_and_cache_files_must_be_regular_and_hold_a_list(tmp):
    import importlib
    os.makedirs(tmp)
    tq = importlib.import_module(PKG + ".torquimel")
    fn = os.path.join(tmp, "alerts.json")
    with open(fn, "w") as fh:
        json.dump([{"id": 1}], fh)
    assert tq.SearchAndRankWindowedEmbeddings._load_alerts(fn) == [{"id": 1}]
    with open(fn, "w") as fh:
        json.dump({"id": 1}, fh)
    try:
        tq.SearchAndRankWindowedEmbeddings._load_alerts(fn)
        raise RuntimeError("accepted an object")
    except ValueError as e:
        assert "not a list of alerts" in str(e)
    fifo = os.path.join(tmp, "alerts.fifo")
    os.mkfifo(fifo)
    _, eng = _engine()
    for load in (tq.SearchAndRankWindowedEmbeddings._load_alerts, eng._load_emb_db_fom_cache_file):
        try:
            load(fifo)
            raise RuntimeError("read a FIFO")
        except ValueError as e:
            assert "not a regular file" in str(e)
    tv = _runner()
    try:
        tv.read_task_file(fifo)
        raise RuntimeError("read a FIFO")
    except ValueError as e:
        assert "not a regular file" in str(e)


@check
def command_line_configurations_must_be_regular_files(tmp):
    # a FIFO named as a configuration file blocked the cache builder and the runner for good
    import argparse
    import importlib
    os.makedirs(tmp)
    tq = importlib.import_module(PKG + ".torquimel")
    tv = _runner()
    fifo = os.path.join(tmp, "config.fifo")
    os.mkfifo(fifo)
    alerts, config = os.path.join(tmp, "alerts.json"), os.path.join(tmp, "config.json")
    for fn, text in ((alerts, "[]"), (config, "{}")):
        with open(fn, "w") as fh:
            fh.write(text)
    runs = [lambda: tq.main(["-i", alerts, "-o", os.path.join(tmp, "c.pkl"), "-config", fifo, "-filters", "d:x", "-s"])]
    for packfn, static in ((fifo, None), (config, fifo)):
        def run(packfn=packfn, static=static):
            tv.args = argparse.Namespace(experimental_static_emb_config=static)
            tv.packfn, tv.alert_winlen_hours, tv.incident_hours_before, tv.incident_hours_after = packfn, 1.0, 1.0, 8.0
            tv._run_tasks()
        runs.append(run)
    for run in runs:
        try:
            run()
            raise RuntimeError("read a FIFO")
        except ValueError as e:
            assert "not a regular file" in str(e), str(e)
    assert sorted(os.listdir(tmp)) == ["alerts.json", "config.fifo", "config.json"]


# ------------------------------------------------------------------ runner helpers (child side)

def _runner():
    import importlib
    return importlib.import_module(PKG + ".tenvoraks")


def _task_file(tmp, text):
    """A task file of ``text`` in the new folder ``tmp``."""
    os.makedirs(tmp)
    fn = os.path.join(tmp, "tasks.txt")
    with open(fn, "w") as fh:
        fh.write(text)
    return fn


@check
def task_file_rules(tmp):
    tv = _runner()
    fn = _task_file(tmp, "INC1 dc01\r\n   \t \n# x\nINC2\tdc02  \nINC1 dc01\n")
    assert tv.read_task_file(fn) == [["INC1", "dc01"], ["#", "x"], ["INC2", "dc02"], ["INC1", "dc01"]]
    with open(fn, "w") as fh:
        fh.write("a b\n\nc d\ne f g\n")
    try:
        tv.read_task_file(fn)
        raise RuntimeError("accepted")
    except RuntimeError as e:
        assert str(e) == "ERROR: expecting 2 entries on line 4 of file %s (but found 3)" % fn
    for bad in ("..", ".", "a/b", "../x"):
        try:
            tv.check_task_field(bad, "datacenter")
            raise RuntimeError("accepted %r" % bad)
        except ValueError:
            pass
    tv.check_task_field("dc01", "datacenter")


@check
def task_datacenter_is_matched_as_a_value_only(tmp):
    # The constraint was "datacenter:" + the task's field: a comma in it added constraints of the
    # task file's own, and a colon broke the text, reported as a task without alerts.
    import contextlib
    import importlib
    import io
    import types
    import pandas as pd
    tq = importlib.import_module(PKG + ".torquimel")
    tv = _runner()
    os.makedirs(tmp)
    packfn = os.path.join(tmp, "config.json")
    with open(packfn, "w") as fh:
        json.dump({}, fh)
    pools = []

    class Engine(tq.SearchAndRankWindowedEmbeddings):
        def __init__(self, **_):
            self.verbose = False
            self.timefield = "updateTime"
            self.alerts_mastercopy = [_alert(0, 100.0), _alert(1, 200.0, dc="dc02"), _alert(2, 300.0)]

        def search_drop_each(self, *_, **__):
            pools.append([a["id"] for a in self.alerts_for_query])

    settings = dict(
        SearchAndRankWindowedEmbeddings=Engine, packfn=packfn, cachefn="c.pkl", alertfn="a.json", outdir=tmp,
        incidents_fn="inc.xlsx", args=types.SimpleNamespace(experimental_static_emb_config=None, mmdlibv="v2"),
        alert_winlen_hours=1.0, incident_hours_before=1.0, incident_hours_after=1.0, mmd_alphas=[0.1],
        pca_dim=None, experimental_baseline_mode=None, gt_dict=None, profiler=None, subsample_search=1,
        df_select=pd.DataFrame({"Incident Number": ["INC1"], "Opened Date": [pd.Timestamp("2020-01-01")],
                                "hostnames": [[]]}),
        tasks=[["INC1", "dc01,id:a0"], ["INC1", "dc:01"], ["INC1", "dc01"]])
    saved = {k: getattr(tv, k, None) for k in settings}
    out = io.StringIO()
    try:
        for k, v in settings.items():
            setattr(tv, k, v)
        with contextlib.redirect_stdout(out):
            tv._run_tasks()
    finally:
        for k, v in saved.items():
            setattr(tv, k, v)
    assert pools == [["a0", "a2"]], pools   # only the well-formed task searched, over its datacenter
    text = out.getvalue()
    for dc in ("dc01,id:a0", "dc:01"):
        line = "INFO:   skipped INCID=INC1, DC=%s: ERROR: datacenter %r of a task must not hold ',' or ':'" % (dc, dc)
        assert line in text.splitlines(), text[-2000:]


@check
def runner_refuses_bad_settings_before_any_task(tmp):
    # Inside the task loop the search's value error was reported as a task without alerts, for
    # every task, and the run ended as a success; a step of 0 divided by zero at the first task.
    tv = _runner()
    taskfn = _task_file(tmp, "INC1 dc01\n")
    out = os.path.join(tmp, "out")
    base = ["-taskfn", taskfn, "-outdir", out, "-incfn", os.path.join(tmp, "none.xlsx"), "-alertfn", "a.json",
            "-cachefn", "c.pkl", "-packdir", "pkg", "-alert_winlen", "1"]
    for extra, text in ((["-subsample_search", "0"], "-subsample_search must be a positive integer"),
                        (["-subsample_search", "-3"], "-subsample_search must be a positive integer"),
                        (["-mmd_alphas", "0.1,nan"], "-mmd_alphas must hold finite numbers of 0 or more"),
                        (["-mmd_alphas", "-0.5"], "-mmd_alphas must hold finite numbers of 0 or more"),
                        # no query window: every task was skipped as one without alerts
                        (["-alert_winlen", "0"], "-alert_winlen must be a positive number of hours, got 0"),
                        (["-alert_winlen", "-2"], "-alert_winlen must be a positive number of hours"),
                        (["-alert_winlen", "nan"], "-alert_winlen must be a positive number of hours"),
                        (["-alert_winlen", "inf"], "-alert_winlen must be a positive number of hours"),
                        # no incident in a NaN interval: every alert was scored 0
                        (["-incident_hr_before", "nan"], "-incident_hr_before must be a number of hours"),
                        (["-incident_hr_after", "nan"], "-incident_hr_after must be a number of hours"),
                        # the profile statistics were dumped over the named input at the end of the run
                        (["-profile", taskfn], "ERROR: the output file %s is the input file " % taskfn)):
        try:
            tv._setup(base + extra)
            raise RuntimeError("accepted %r" % extra)
        except ValueError as e:
            assert text in str(e), str(e)
    assert not os.path.exists(out) or os.listdir(out) == []


@check
def runner_reads_the_incident_sheet_from_a_regular_file_only(tmp):
    # before, the spreadsheet reader opened a FIFO by name and the set-up waited for a writer for ever
    tv = _runner()
    taskfn = _task_file(tmp, "INC1 dc01\n")
    with _examples_conftest().fifo(os.path.join(tmp, "incidents.xlsx")) as sheet:
        try:
            tv._setup(["-taskfn", taskfn, "-outdir", os.path.join(tmp, "out"), "-incfn", sheet, "-alertfn", "a.json",
                       "-cachefn", "c.pkl", "-packdir", "pkg", "-alert_winlen", "1"])
            raise RuntimeError("the FIFO was read")
        except ValueError as e:
            assert str(e) == "%r is not a regular file" % sheet, str(e)


@check
def runner_ends_a_failed_run_unprofiled_and_without_a_partial_result_file(tmp):
    # before, an interrupted search left the process profiled, and a result that failed to be written
    # stayed as a results file of half a record
    import cProfile
    import types
    import pandas as pd
    tv = _runner()
    os.makedirs(os.path.join(tmp, "out"))
    packfn = os.path.join(tmp, "config.json")
    with open(packfn, "w") as fh:
        fh.write("{}")

    class Engine:
        def __init__(self, **settings):
            pass

        def _setup_query_constraints(self, constraint):
            pass

        def search_drop_each(self, *args, **kwargs):
            if failing == "search":
                raise KeyboardInterrupt
            return {"all_window_alerts": [{}], "dropped_alert_0": {"id": "a1", "scores": [1.0]}}

    settings = dict(
        args=types.SimpleNamespace(experimental_static_emb_config=None, mmdlibv="v2"), packfn=packfn,
        alertfn="a.json", cachefn="c.pkl", mmd_alphas=[0.1], pca_dim=None, experimental_baseline_mode=None,
        df_select=pd.DataFrame({"Incident Number": ["INC1"], "Opened Date": [pd.Timestamp("2020-01-01")]}),
        tasks=[("INC1", "dc01")], outdir=os.path.join(tmp, "out"), gt_dict=None, alert_winlen_hours=1,
        incident_hours_before=1, incident_hours_after=1, subsample_search=None, incidents_fn="incidents.xlsx",
        profiler_dumpfn=os.path.join(tmp, "runner.prof"), SearchAndRankWindowedEmbeddings=Engine,
        obtain_datacenter=lambda *args, **kwargs: [], compute_dropped_score=lambda *args, **kwargs: object(),
        _setup=lambda argv: None)
    previous = {name: getattr(tv, name, None) for name in list(settings) + ["profiler"]}
    try:
        for name, value in settings.items():
            setattr(tv, name, value)
        for failing, error in (("search", KeyboardInterrupt), ("result", TypeError)):
            tv.profiler = cProfile.Profile()
            try:
                tv.main([])
                raise RuntimeError("the run did not fail")
            except error:
                pass
            finally:
                profiled = sys.getprofile()
                tv.profiler.disable()
            assert profiled is None, (failing, profiled)
            assert os.listdir(os.path.join(tmp, "out")) == [], failing
    finally:
        for name, value in previous.items():
            setattr(tv, name, value)


@check
def run_summary_lines(_):
    tv = _runner()
    lines = tv.run_summary(3, ["out/results_INC1_dc01.json"],
                           [("INC2", "dc02", "no alerts within the 2 hrs window (ERROR: no alerts left)"),
                            ("INC3", "dc01", "the search returned no result")], "out")
    assert lines[1] == "INFO: Summary: 3 tasks, 1 finished, 2 skipped", lines
    assert lines[2] == "INFO:   skipped INCID=INC2, DC=dc02: no alerts within the 2 hrs window (ERROR: no alerts left)"
    assert lines[3].startswith("INFO:   skipped INCID=INC3, DC=dc01: ")
    assert lines[4].startswith("INFO: Results") and lines[4].endswith('"out"'), lines
    empty = tv.run_summary(0, [], [], "out")
    assert empty[1:] == ["INFO: Summary: 0 tasks, 0 finished, 0 skipped", 'INFO: No result files were written to "out"']
    assert len(lines) < 25   # one screen


@check
def hostname_parts_and_similarities(_):
    import pandas as pd
    tv = _runner()
    assert tv.listify_hostname(0, [["web.xyz07.pq3r"]]) == ["xyz", "07", "pq", "3r"]
    assert tv.listify_hostname(0, [["host01", "ab12cd34", "a-b1", "srv", ""]]) == ["ost", "01", "a-", "b1"]
    assert tv.distance_hostnames(0, 1, [["ab", "cd", "ab"], ["ab"]]) == 0.0  # no 4-char or code parts
    assert tv.distance_hostnames(0, 1, [["abcd.xyz07"], ["abcd"]]) == 2 / 4
    assert tv.distance_hostnames(0, 1, [[], []]) == 0.0
    assert tv.incident_descandhostnames_pairwise_bleu([], 0, ["disk full"], [[]]) == 0
    assert tv.incident_desconly_pairwise_bleu([], 0, ["disk full"]) == 0
    desc = ["Disk FULL on node-7 , 10GB left", "disk full on server left"]
    assert tv.incident_descandhostnames_pairwise_bleu([0], 0, desc, [[], []], verbose=False) == 1.0
    df = pd.DataFrame({"hostnames": [["web01.abc12.net", "db.abc12", "x.wxyz99q", "noDot"]]})
    assert tv.obtain_datacenter(0, df, verbose=False) == ["abc12", "xyz99"]
    assert tv.sub_select("NaT", pd.Series([1, pd.NaT, 3], index=[5, 7, 9])) == [0, 2]


@contextlib.contextmanager
def _time_zone(name):
    """The process's local time zone set to ``name`` for the block."""
    import time
    before = os.environ.get("TZ")
    os.environ["TZ"] = name
    time.tzset()
    try:
        yield
    finally:
        if before is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = before
        time.tzset()


@check
def outage_starts_are_read_as_local_time_less_five_hours(_):
    import pandas as pd
    tv = _runner()
    start = pd.Timestamp("2020-01-01 10:00:00")
    # before, the fields were read as universal time whatever the process's time zone
    for zone, utc in (("UTC", "2020-01-01 05:00:00"), ("America/New_York", "2020-01-01 10:00:00"),
                      ("Europe/Berlin", "2020-01-01 04:00:00")):
        with _time_zone(zone):
            assert tv._outage_start_secs(start) == pd.Timestamp(utc, tz="UTC").timestamp(), zone
            series = pd.Series([start, pd.NaT, pd.Timestamp("2020-01-01 12:00:00")])
            t0 = pd.Timestamp(utc, tz="UTC").timestamp()
            assert tv.find_incident_indices(series, t0, t0 + 7200) == [0, 2], zone


@check
def similarity_scores_convert_each_outage_start_once(_):
    import pandas as pd
    tv = _runner()
    n = 60
    starts = pd.Series(pd.date_range("2020-01-01 10:00:00", periods=n, freq="10min"))
    starts[3] = pd.NaT
    hosts = pd.Series([["h%d.dc1" % (i % 4)] for i in range(n)])
    descriptions = pd.Series(["disk full on node %d" % (i % 5) for i in range(n)])
    convert = tv._outage_start_secs
    calls = []
    tv._outage_start_secs = lambda value: calls.append(value) or convert(value)
    try:
        with _time_zone("UTC"):
            t0 = convert(starts[0])
            ends = [t0 + 600 * k for k in range(0, n, 3)]
            scores = tv.return_similarity_scores(7, ends, 900, 300, starts, hosts, descriptions, False)
            # Each window compares the incident with the others that started from 15 min before
            # to 5 min after its time; converted again for every window, n windows cost n² conversions.
            assert len(calls) == n - 1
            want = [tv.incident_descandhostnames_pairwise_bleu(
                [p for p in range(n) if p != 3 and p != 7 and t - 900 <= t0 + 600 * p <= t + 300], 7,
                descriptions.tolist(), hosts.tolist(), False) for t in ends]
            assert scores == want
    finally:
        tv._outage_start_secs = convert


@check
def opened_dates_count_from_their_instant(_):
    import datetime
    import pandas as pd
    tv = _runner()
    want = pd.Timestamp("2021-03-28 00:30:00.25", tz="UTC").timestamp()
    # A date-time without zone is universal time in any process zone; one with a zone (a text
    # cell with an offset, either side of a daylight-saving change) was read by its wall clock.
    for zone in ("UTC", "Europe/Berlin"):
        with _time_zone(zone):
            for opened in (pd.Timestamp("2021-03-28 00:30:00.25"), pd.Timestamp("2021-03-28 01:30:00.25+01:00"),
                           pd.Timestamp("2021-03-28 00:30:00.25", tz="UTC").tz_convert("Asia/Kolkata"),
                           datetime.datetime(2021, 3, 28, 3, 30, 0, 250000,
                                             tzinfo=datetime.timezone(datetime.timedelta(hours=3)))):
                assert tv._utc_seconds(opened) == want, (zone, opened)


@check
def dropped_score_weights(_):
    import pandas as pd
    tv = _runner()
    t0 = pd.Timestamp("2020-01-01 05:00:00", tz="UTC").timestamp()
    df = pd.DataFrame({"Outage Start": [pd.Timestamp("2020-01-01 10:00:00"), pd.Timestamp("2020-01-01 10:10:00")],
                       "hostnames": [[], []], "Description w/o hostnames": ["disk full", "disk full"]})
    with _time_zone("UTC"):
        assert tv.find_incident_indices(df["Outage Start"], t0 + 1, t0 + 599) == []
        r = [(0.2, "p", t0, t0), (-0.6, "p", t0 + 10 ** 6, t0)]
        assert abs(tv.compute_dropped_score(r, 0, 3600, 3600, df, verbose=False) - 0.8 / 1.2) < 1e-12
        assert np.isnan(tv.compute_dropped_score([(1.0, "p", t0, t0)], 0, 3600, 3600, df, verbose=False))
        assert np.isnan(tv.compute_dropped_score([(1.5, "p", t0, t0), (-0.5, "p", t0, t0)], 0, 3600, 3600, df,
                                                 verbose=False))
        # Weights of total 0 beside a weighted sum that is not 0: an infinite score of the sum's sign.
        assert tv.compute_dropped_score([(1.5, "p", t0, t0), (-0.5, "p", t0 + 10 ** 6, t0)], 0, 3600, 3600, df,
                                        verbose=False) == -np.inf


@check
def process_wide_modules_are_compiled_and_documented(_):
    import importlib
    import importlib.machinery
    import inspect
    for short in ("tulmarend", "tobraskel", "torquimel", "tenvoraks", "wabrintel", "tesvorin"):
        module = importlib.import_module(PKG + "." + short)
        assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), module.__file__
        assert module.__doc__, short
        assert importlib.import_module(short) is module   # short name and dotted path: one module
        for name, obj in vars(module).items():
            if not name.startswith("_") and (inspect.isclass(obj) or callable(obj)) and \
                    getattr(obj, "__module__", None) == module.__name__:
                assert obj.__doc__, "%s.%s" % (short, name)
    assert sys.modules[PKG + ".tenvoraks"].__doc__ == (
        "\nCmdline runnable Incident-Alert pipeline, includes search and ranking.\n"
        "User provides the embedding model (trained separately).\n")


@pytest.mark.parametrize("name", list(CHECKS))
def test_serving(name, child_results):
    assert child_results[name] == "ok", child_results[name]

