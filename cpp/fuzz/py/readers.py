"""The readers of outside input under test: each takes one case's payload, reads it as the package
would, then uses what it read (a fixed walk of calls whose answers a pickled copy must repeat).

A reader raises what the package raises; `GarbageError` marks a read object that answers
inconsistently, `SkipCase` a case that does not apply.
"""
import functools
import io
import json
import math
import os
import pickle
import sys
import tempfile
import numpy as np

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.data_structures.forecasting.ForecastingModel import ForecastingModel
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Nirbesko import Nirbesko
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Pavrunel import Pavrunel
from varnex_ts_libs.deps.tivra.data_structures.ml.clustering.Nubrosta import Nubrosta

TSC = tivra._get_context()
PK = TSC.packages


class SkipCase(Exception):
    """A case that does not apply."""


class GarbageError(Exception):
    """A read object that gives inconsistent answers."""


def _tryall(calls):
    out = []
    for c in calls:
        try:
            out.append(repr(c()))
        except Exception as e:  # noqa
            out.append("E:" + type(e).__name__)
    return out


def _pred(p):
    return (p.value, p.lower_bound, p.upper_bound, p.error)


def _use_model(m):
    last = m.last_time_updated
    avg = m.average_interval
    step = avg if isinstance(avg, float) and math.isfinite(avg) and 0 < avg < 1e12 else 1.0
    base = 0 if last is None or last < 0 else last
    nxt = min(base + 1, 2**62)
    return _tryall([
        lambda: str(m)[:50], m.is_initialized, lambda: m.forecast_at(base + step),
        lambda: _pred(m.bounds_at(base + step, 0.9)), lambda: m.update_model(nxt, 1.5),
        lambda: m.update_model(list(range(nxt + 1, nxt + 9)), [math.sin(i) * 3 + 2 for i in range(8)]),
        lambda: m.forecast_at(nxt + 20 * step), lambda: _pred(m.bounds_at(nxt + 20 * step, 0.95)),
        m.is_initialized, lambda: m.last_time_updated,
        lambda: list(m._forecasts_at([base, base + step, base + 3 * step])), lambda: m._predictions_at([base + step], 0.5).tolist()])


def _setstate(cls, state):
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


def _roundtrip(cls, obj, use):
    st = obj.__getstate__()
    obj2 = _setstate(cls, st)
    a = use(obj)
    b = use(obj2)
    if a != b:
        raise GarbageError("copy answers differ: %r vs %r" % (a, b))
    st2 = obj.__getstate__()  # after use
    _setstate(cls, st2)


def _readers(cls, state_of, use):
    """The reader of an engine text (`state_of` makes the handle's pickled state of it) and the
    reader of a whole pickled state, for one engine handle class."""

    def text(payload):
        _roundtrip(cls, _setstate(cls, state_of(payload)), use)

    def state(st):
        obj = _setstate(cls, st)
        use(obj)
        _setstate(cls, obj.__getstate__())

    return text, state


model, model_state = _readers(ForecastingModel, lambda p: {"j_fm": p}, _use_model)


def model_file(payload):
    with tempfile.NamedTemporaryFile(suffix=".txt", delete=False) as f:
        f.write(payload)
    try:
        m = forecasters.load(f.name)
        _use_model(m)
    finally:
        os.unlink(f.name)


def _use_detector(d):
    calls = [lambda: str(d)[:40]]
    for t in range(8):
        calls.append(lambda t=t: d.is_anomaly(1000 + t, float(np.sin(t)) * 3))
    calls.append(lambda: d.is_anomaly(1010, 1e300))
    return _tryall(calls)


# The text of a detector case starts with one byte: 1 for a point-wise detector, 0 for a windowed one.
detector, detector_state = _readers(
    Nirbesko, lambda p: {"type": "point_wise" if p[:1] == b"\x01" else "windowed", "j_anomaly_detector": p[1:]},
    _use_detector)


def _use_exo(a):
    return _tryall([a.is_initialized, lambda: a.forecast_ahead(1), lambda: a.forecast_ahead(3, [0.5]),
                    lambda: a.forecast_ahead(2, [0.5, 1.0]),
                    lambda: a.update_model([1.0, 2.0, 1.5], [[0.1], [0.2], [0.3]]),
                    lambda: a.update_model([1.0, 2.0]), lambda: a.forecast_ahead(1), a.is_initialized])


exo, exo_state = _readers(Pavrunel, lambda p: {"j_algorithm": p}, _use_exo)


_ROWS = np.random.default_rng(3).normal(size=(3, 12)).cumsum(axis=1)


def _use_kshape(k):
    def score(sil):
        obs = tivra.lendrova({"s%d" % i: tivra.observations(np.arange(12), r).to_time_series()
                              for i, r in enumerate(_ROWS)})
        return k.score(obs, sil)
    return _tryall([lambda: k.intra_cluster_distances, lambda: k.inter_cluster_distances,
                    lambda: k.silhouette_coefficients, lambda: k.sum_squares, lambda: str(k.centroids)[:80],
                    lambda: score(False), lambda: score(True)])


kshape, kshape_state = _readers(Nubrosta, lambda p: {"j_model": p}, _use_kshape)


BOUND = PK.time_series.core.timeseries.BoundTimeSeries


def collection(payload):
    c = BOUND.deserialize(payload)
    s = c.serialize()
    c2 = BOUND.deserialize(s)
    if c2.serialize() != s:
        raise GarbageError("collection text does not round trip")
    _tryall([lambda: str(c)[:50], lambda: c.size(), lambda: c.isEmpty(), lambda: c.first(), lambda: c.last(),
             lambda: c.getTimeTicks() if hasattr(c, "getTimeTicks") else None])


FMT = PK.java.time.format.DateTimeFormatter.ofPattern("yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]")


def datetime_(payload):
    ZDT = PK.java.time.ZonedDateTime
    try:
        PK.java.time.format.DateTimeFormatter.ofPattern(payload)
    except ValueError:
        pass
    z = ZDT.parse(payload, FMT)
    _tryall([z.toEpochMicros, z.getOffsetSeconds])


READERS = {"model": model, "model_state": model_state, "model_file": model_file, "detector": detector,
           "detector_state": detector_state, "exo": exo, "exo_state": exo_state, "kshape": kshape,
           "kshape_state": kshape_state, "collection": collection, "datetime": datetime_}


# --- pickled states of the estimators -------------------------------------------------------
_EST = {}


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def _protocol():
    """The fitted-estimator table of the test suite (tests/test_estimator_protocol.py)."""
    tests = os.path.join(ROOT, "tests")
    if tests not in sys.path:
        sys.path.append(tests)
    import test_estimator_protocol as P
    return P


def _fitted(name):
    if name not in _EST:
        P = _protocol()
        make, how, gives = P._CASES[name]
        X = P._table(0.0, gaps=how == P._GAPS)
        est = make().fit(*P._fit_arguments(how, X))
        _EST[name] = (pickle.dumps(est), gives, X)
    return _EST[name]


def hostile_values(v, rng_seed):
    import random
    rng = random.Random(rng_seed)
    out = [None, 0, -1, 2**31, 2**63, -2**63, 10**30, float("nan"), float("inf"), 1e308, "", "x", [], {}, True,
           [-1], [10**9], [0, 0, 0], np.array([]), np.full((3, 3), np.nan), np.array(["a", "b"]),
           np.array([None, 1], dtype=object), np.zeros((0, 2)), np.int64(2**62), np.float32(np.nan)]
    if isinstance(v, np.ndarray) and v.size:
        a = v
        out += [a[:0], a[:1], a.ravel(), a.T.copy(), np.asfortranarray(a), a[::-1], np.full_like(a, np.nan, dtype=float),
                a.astype(np.float32), a.astype(object), np.concatenate([a.ravel(), a.ravel()]),
                np.broadcast_to(a.ravel()[:1], (10**6,)) if a.ndim == 1 else a[:, :0]]
        if a.dtype.kind in "iu":
            out += [a * 0 - 1, a * 0 + 2**40, a + 10**6]
        if a.dtype.kind == "f":
            for bad in (np.inf, -1e308):
                b = a.copy()
                b.flat[rng.randrange(b.size)] = bad
                out.append(b)
    elif isinstance(v, (list, tuple)) and v:
        out += [type(v)(list(v)[:-1]), type(v)(list(v) + [list(v)[-1]]), type(v)(list(v)[::-1]), type(v)([None] * len(v))]
        if all(isinstance(x, int) and not isinstance(x, bool) for x in v):
            out += [type(v)([x + 1000 for x in v]), type(v)([-x - 2 for x in v])]
    elif isinstance(v, bool):
        out += [not v, 1, "True"]
    elif isinstance(v, int):
        out += [v + 1, v - 1, -v, v * 1000, float(v), 2**31 - 1]
    elif isinstance(v, float):
        out += [-v, v * 1e6, 0.0, -0.0]
    elif isinstance(v, str):
        out += [v.upper(), v + "x", v[:-1]]
    return out


def _output(est, gives, X):
    P = _protocol()
    r = P._output(est, gives, X)
    return [np.asarray(x, dtype=float).tolist() for x in r]


def estimator_state(payload):
    name, key, variant = payload
    blob, gives, X = _fitted(name)
    est = pickle.loads(blob)
    state = est.__getstate__() if hasattr(est, "__getstate__") else dict(est.__dict__)
    state = dict(state)
    if key is not None:
        vals = hostile_values(state.get(key), hash((name, key)) & 0xFFFF)
        if variant == "delete":
            state.pop(key, None)
        elif variant >= len(vals):
            raise SkipCase()
        else:
            state[key] = vals[variant]
    fresh = type(est).__new__(type(est))
    fresh.__setstate__(state)
    out = _output(fresh, gives, X)
    # a second pickle round trip of what loaded gives the same answers
    again = pickle.loads(pickle.dumps(fresh))
    if "RowMeanCenter" not in name and repr(_output(again, gives, X)) != repr(out):
        raise GarbageError("pickled copy answers differently")


READERS["estimator_state"] = estimator_state


# --- stored pipelines ------------------------------------------------------------------------
SCORE_NAMES = ["BristelForecaster", "VESKTimeSeriesEstimator-history", "VarnexTSPipeline", "Fravlund", "Dosparel",
               "BristelInterpolator", "LinearImputer"]


def score(payload):
    from varnex_ts_libs.utils.score import Score
    name, data = payload
    _, gives, X = _fitted(name)
    with tempfile.NamedTemporaryFile(suffix=".gz", delete=False) as f:
        f.write(data)
    try:
        obj = Score.load(f.name)
    finally:
        os.unlink(f.name)
    try:
        _output(obj, gives, X)
    except Exception:
        pass


READERS["score"] = score


# --- restricted unpicklers ----------------------------------------------------------------------
def _use_plain(obj, depth=0):
    import pandas as pd
    if depth > 50:
        return
    r = repr(obj)[:100]
    if isinstance(obj, pd.DataFrame):
        _tryall([lambda: obj.shape, lambda: obj.to_numpy().tolist()[:3], lambda: obj.sum(numeric_only=True),
                 lambda: obj.iloc[0] if len(obj) else None, lambda: obj.iloc[-1] if len(obj) else None,
                 lambda: obj.copy().describe(), lambda: obj.sort_index(), lambda: list(obj.columns),
                 lambda: obj.memory_usage(deep=True), lambda: obj.isna().sum(), lambda: pickle.dumps(obj)])
        for c in list(obj.columns)[:20]:
            _tryall([lambda c=c: obj[c].tolist()[:5], lambda c=c: obj[c].value_counts()])
    elif isinstance(obj, pd.Series):
        _tryall([lambda: obj.tolist()[:5], lambda: obj.sum(), lambda: obj.iloc[-1] if len(obj) else None,
                 lambda: obj.value_counts(), lambda: obj.index.tolist()[:5], lambda: obj.sort_values()])
    elif isinstance(obj, pd.Index):
        _tryall([lambda: obj.tolist()[:5], lambda: obj.is_unique, lambda: obj.get_loc(obj[0]) if len(obj) else None,
                 lambda: obj.sort_values()])
    elif isinstance(obj, np.ndarray):
        _tryall([lambda: obj.tolist() if obj.size < 10000 else obj.ravel()[:5].tolist(), lambda: obj.tobytes()[:10],
                 lambda: obj.sum(), lambda: obj.copy(), lambda: np.sort(obj, axis=None)[:3], lambda: pickle.dumps(obj)])
    elif isinstance(obj, dict):
        for k, v in list(obj.items())[:200]:
            _use_plain(k, depth + 1)
            _use_plain(v, depth + 1)
    elif isinstance(obj, (list, tuple, set, frozenset)):
        for v in list(obj)[:200]:
            _use_plain(v, depth + 1)
    elif hasattr(obj, "transform") and hasattr(obj, "n_features_in_"):
        _tryall([lambda: obj.transform(np.ones((2, int(obj.n_features_in_)))), lambda: obj.get_params()])
    return r


def restricted(payload):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.util import RestrictedUnpickler
    obj = RestrictedUnpickler(io.BytesIO(payload)).load()
    _use_plain(obj)


def plain_data(payload):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.util import PlainDataUnpickler
    obj = PlainDataUnpickler(io.BytesIO(payload)).load()
    _use_plain(obj)


READERS["restricted"] = restricted
READERS["plain_data"] = plain_data


# --- alert application: encoder dictionaries and alert files ----------------------------------
@functools.lru_cache(maxsize=None)
def _encoder_tests():
    """The encoder's test module, whose alerts the encoder cases use."""
    import importlib.util
    path = os.path.join(ROOT, "tests/deps/tivra/ml/causal_modeling/examples/public_cloud_IA_pipeline/test_trezvilan.py")
    spec = importlib.util.spec_from_file_location("_encoder_tests", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


ALERTS = [_encoder_tests()._alert(i, region="r%d" % (i % 3)) for i in range(12)]


def _enc_cls():
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.trezvilan import (
        appAdapterOstrelFeatures)
    return appAdapterOstrelFeatures


def encoder(payload):
    version, data = payload
    enc = _enc_cls()(feature_version=version)
    enc.load(io.BytesIO(data))
    out = enc.encode(ALERTS)
    repr(out)[:100]


def alerts(payload):
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline.wexlotim import read_alert_file
    suffix, data = payload
    with tempfile.NamedTemporaryFile(suffix=suffix, delete=False) as f:
        f.write(data)
    try:
        got = read_alert_file(f.name)
    finally:
        os.unlink(f.name)
    for version in ("v1", "v2", "v3", "v4"):
        E = _enc_cls()
        enc = E(feature_version=version)
        enc.encoder_dicts = E.generate_lookup_dicts(ALERTS, encoder_version=version, count_floor=1, verbose=False) \
            if version != "v1" else E.generate_lookup_dicts(ALERTS, encoder_version=version, verbose=False)
        try:
            enc.encode(got)
        except Exception:
            pass


def dl_config(payload):
    from varnex_ts_libs.deps.tivra.ml.dl.config import Config
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(payload)
    try:
        c = Config()
        c.from_json(f.name)
        [str(l) for l in c.layers]
    finally:
        os.unlink(f.name)


READERS.update(encoder=encoder, alerts=alerts, dl_config=dl_config)


# --- stream input messages --------------------------------------------------------------------
def _stream_stages():
    from varnex_ts_libs.deps.tivra.functions import expressions as e
    from varnex_ts_libs.deps.tivra.functions import interpolators as ip
    return {
        "identity": lambda s, r: s,
        "map_function": lambda s, r: s.map(lambda v: v * 2),
        "map_expression": lambda s, r: s.map(e.add(e.id(), 1)),
        "filter": lambda s, r: s.filter(lambda v: v > 4),
        "fillna": lambda s, r: s.fillna(ip.linear()),
        "resample": lambda s, r: s.resample(2, ip.linear()),
        "resample_big": lambda s, r: s.resample(2**40, ip.prev()),
        "segment": lambda s, r: s.segment(3, 2),
        "segment_by_time": lambda s, r: s.segment_by_time(4, 3),
        "segment_by_anchor": lambda s, r: s.segment_by_anchor(lambda v: v > 5, 2, 3),
        "inner_join": lambda s, r: s.inner_join(r),
        "left_join": lambda s, r: s.left_join(r, interp_func=ip.linear()),
        "full_join": lambda s, r: s.full_join(r, None, ip.linear(), ip.next()),
        "interval_join": lambda s, r: s.interval_join(r, lambda a: True, 2, 2),
        "with_trs": lambda s, r: s.with_trs(),
    }


def _message(m):
    import varnex_ts_libs.deps.tivra as T
    kind, a, b = m
    if kind == "obs":
        return T.observation(a, b)
    return a  # a raw message that is no observation


def _rows(result):
    if hasattr(result, "materialize"):
        result = result.materialize()
    if hasattr(result, "_raw_iter"):
        return [(t, repr(v)[:40]) for t, v in result._raw_iter()]
    return repr(result)[:80]


def stream(payload):
    import queue as Q
    import threading
    from varnex_ts_libs.deps.tivra import stream_time_series
    stage, left, right = payload
    qs = []
    for items in (left, right):
        q = Q.Queue()
        for m in items:
            try:
                q.put_nowait(_message(m))
            except (TypeError, ValueError, OverflowError):
                pass
        q.put_nowait(stream_time_series.END)
        qs.append(q)
    box = {}

    def run():
        try:
            s = _stream_stages()[stage](stream_time_series.queue(qs[0]), stream_time_series.queue(qs[1]))
            box["out"] = [_rows(x) for x in s]
        except BaseException as e:  # noqa
            box["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(60)
    if t.is_alive():
        raise GarbageError("the stream did not end within 60 s")
    if "error" in box:
        raise box["error"]


READERS["stream"] = stream


# --- engine models inside a stored statistical forecaster --------------------------------------
def bristel_models(payload):
    """The fitted statistical forecaster with the engine model text `payload` in place of each of its
    models: it forecasts, gives bounds, goes on learning from new rows and pickles again."""
    blob, _, X = _fitted("BristelForecaster")
    est = pickle.loads(blob)
    state = dict(est.__getstate__())
    model = _setstate(ForecastingModel, {"j_fm": payload})
    state["model_dumps"] = [pickle.dumps(model)] * len(state["model_dumps"])
    fresh = type(est).__new__(type(est))
    fresh.__setstate__(state)
    _tryall([lambda: np.asarray(fresh.predict(), float).tolist(), lambda: np.asarray(fresh.predict_proba()).tolist(),
             lambda: np.asarray(fresh.predict(prediction_horizon=50), float).tolist(),
             lambda: fresh.fit(X[-10:] + 1.0), lambda: np.asarray(fresh.predict(), float).tolist(),
             lambda: pickle.loads(pickle.dumps(fresh)).predict()])


READERS["bristel_models"] = bristel_models


# --- the microservice-log data set: JSON-lines logs and a CSV error log --------------------------
SOCKSHOP_SERVICES = ["user", "carts", "front-end", "orders", "orders-db", "payment", "queue-master", "shipping",
                     "user-db", "carts-db", "catalogue"]


def sockshop_files():
    """The files of a small valid data set, by their place under its root."""
    files = {}
    for s, name in enumerate(SOCKSHOP_SERVICES):
        records = [{"timestamp": 1000 * (60 + t) + (s if t == 2 else 0), "app": name, "embeddings": [s, t, s + t]}
                   for t in range(3)]
        files["training_cv/%s/logs.json" % name] = "\n".join(json.dumps(r) for r in records) + "\n"
    records = [{"timestamp": 5, "instance_id": "carts", "embeddings": list(range(1, 22))},
               {"timestamp": 2, "instance_id": "user", "embeddings": list(range(100, 121))}]
    files["test/sockshop-combined-windowed-logs.json"] = "\n".join(json.dumps(r) for r in records)
    files["test/sock_shop_abnormal_error_logs.csv"] = "_ts,_app\n3,user\n1,carts\n"
    return files


def sockshop(payload):
    """The data set with the file `place` holding `data`: every frame, tensor and the graph."""
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.datasets import SockShopDataset
    place, data = payload
    with tempfile.TemporaryDirectory() as root:
        for rel, text in sockshop_files().items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data if rel == place else text.encode())
        ds = SockShopDataset(root)
        ds.create_train_dataframe((1970, 1, 1, 0, 1), (1970, 1, 1, 0, 2))
        ds.generate_train_data()
        ds.compute_gt_graph()
        ds.create_test_dataframe()
        ds.generate_test_data()
        ds.create_error_dataframe()


READERS["sockshop"] = sockshop
