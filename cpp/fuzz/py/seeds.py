"""Seeds of the readers beyond the engine texts (those come from cpp/fuzz/make_seeds.py): stored
pipelines, pickles of plain data, frames and scalers, alert files, encoder dictionaries, network
configurations, the model file's pickled-state form, and the attribute names of the fitted
estimators."""
import collections
import datetime
import io
import json
import os
import pickle

import numpy as np
import pandas as pd
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

import readers as R


def _put(root, target, name, data):
    os.makedirs(os.path.join(root, target), exist_ok=True)
    with open(os.path.join(root, target, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def _pickled(root):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(20, 3))
    objs = {
        "alerts": [{"id": i, "time": "2026-01-0%dT00:00:00Z" % (i + 1), "ts": 1.5 * i, "tags": ["a"], "n": None}
                   for i in range(4)],
        "dicts": {"enc": collections.OrderedDict([("a", 0), ("b", 1)]), "vals": [1.0, 2.5], "set": {1, 2},
                  "b": b"xy", "c": 1 + 2j},
        "arrays": [np.arange(6).reshape(2, 3), np.asfortranarray(X[:3]), np.array([True, False]), np.array(3.5),
                   np.zeros((0, 4)), np.array(["ab", "c"]), np.array([1, 2], dtype=np.int8), np.float64(2.5),
                   np.int32(7), np.array(["2026-01-01", "2026-01-02"], dtype="datetime64[s]"),
                   np.array([1.0, np.nan]), np.array([1, "a", None], dtype=object)],
        "frame": pd.DataFrame({"a": [1, 2, 3], "b": [0.5, np.nan, 1.5], "c": ["x", "y", "z"], "d": [True, False, True]}),
        "frame_time": pd.DataFrame({"v": np.arange(5.0)}, index=pd.date_range("2026-01-01", periods=5, freq="h")),
        "frame_cat": pd.DataFrame({"k": pd.Categorical(["a", "b", "a"]), "v": [1, 2, 3]}),
        "frame_multi": pd.DataFrame(np.arange(8.0).reshape(4, 2),
                                    index=pd.MultiIndex.from_product([["a", "b"], [1, 2]]), columns=["p", "q"]),
        "frame_blocks": pd.DataFrame({**{"a%d" % i: np.arange(4.0) * i for i in range(5)},
                                      **{"i%d" % i: np.arange(4) for i in range(3)}}),
        "series": pd.Series([1.0, 2.0, 3.0], index=["x", "y", "z"], name="s"),
        "series_td": pd.Series(pd.to_timedelta([1, 2], unit="s")),
        "series_period": pd.Series(pd.period_range("2026-01", periods=3, freq="M")),
        "series_tz": pd.Series(pd.date_range("2026-01-01", periods=3, tz="UTC")),
        "series_nullable": pd.Series([1, None, 3], dtype="Int64"),
        "series_string": pd.Series(["a", None, "c"], dtype="string"),
        "pca": PCA(2).fit(X),
        "scaler": StandardScaler().fit(X),
        "datetimes": [datetime.datetime(2026, 1, 2, 3, 4, 5), datetime.date(2026, 1, 2), datetime.timedelta(seconds=5),
                      datetime.datetime(2026, 1, 2, tzinfo=datetime.timezone.utc)],
        "range": {"r": range(10), "s": slice(1, 5)},
    }
    for name, obj in objs.items():
        for proto in (0, 2, 4, 5):
            for target in ("restricted", "plain_data"):
                _put(root, target, "%s_p%d" % (name, proto), pickle.dumps(obj, protocol=proto))


def _stored_pipelines(root):
    from varnex_ts_libs.utils.score import Score
    os.makedirs(os.path.join(root, "score"), exist_ok=True)
    for name in R.SCORE_NAMES:
        blob, _, _ = R._fitted(name)
        Score.save(pickle.loads(blob), os.path.join(root, "score", name))
    keys = {}
    for name in R._protocol()._CASES:
        blob, _, _ = R._fitted(name)
        keys[name] = sorted(pickle.loads(blob).__getstate__())
    _put(root, ".", "estimator_keys.json", json.dumps(keys))


def _application(root):
    E = R._enc_cls()
    for v in ("v1", "v2", "v3", "v4"):
        floor = {} if v == "v1" else {"count_floor": 1}
        enc = E(feature_version=v)
        enc.encoder_dicts = E.generate_lookup_dicts(R.ALERTS, encoder_version=v, verbose=False, **floor)
        s = io.StringIO()
        enc.save(s)
        _put(root, "encoder", v, s.getvalue())
    _put(root, "alerts", "a.json", json.dumps(R.ALERTS))
    _put(root, "alerts", "a.pkl", pickle.dumps(R.ALERTS, protocol=4))
    _put(root, "alerts", "a0.pkl", pickle.dumps(R.ALERTS[:3], protocol=0))
    from varnex_ts_libs.deps.tivra.ml.dl import pokmirad
    _put(root, "dl_config", "default", pokmirad._DEFAULT_CONFIG)
    _put(root, "dl_config", "dist", json.dumps({
        "layers": [{"type": "BidirectionalLSTM", "units": 8, "dropout": 0.1, "recurrent_dropout": 0.2}],
        "prediction_type": "distribution", "num_features": 2, "prediction_length": 3}))


def _model_files(root):
    for name in ("arima_walk_25", "hws_season_60", "bats_positive_60", "auto_walk_60", "arma_untrained"):
        with open(os.path.join(root, "model", name)) as f:
            _put(root, "model_wrapped", name, json.dumps({"j_fm": f.read()}))


def write_all(root):
    _pickled(root)
    _stored_pipelines(root)
    _application(root)
    _model_files(root)
