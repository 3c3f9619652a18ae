"""Seeds of the fuzz targets: engine texts that the installed package writes, and a dictionary.

Run with the package's interpreter from outside the repository::

    .venv/bin/python cpp/fuzz/make_seeds.py OUT

OUT/<target>/ then holds the seeds of each target and OUT/json.dict the field names and texts found
in them. Nothing here belongs in the repository.
"""

import json
import os
import sys

import numpy as np

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.data_structures.cross_language.PythonObservationCollection import (
    PythonObservationCollection,
)
from varnex_ts_libs.deps.tivra.ml.clustering import pivunak

OUT = sys.argv[1]
N = 60
RNG = np.random.default_rng(1)
SERIES = {
    "walk": np.cumsum(RNG.normal(size=N)),
    "season": 10 + 3 * np.sin(2 * np.pi * np.arange(N) / 7) + 0.3 * RNG.normal(size=N),
    "positive": 5 + np.abs(RNG.normal(size=N)),
}
MODELS = {
    "arima": forecasters.arima,
    "arima_forced": lambda: forecasters.arima(force_model=True, min_training_data=20, p_max=0, q_max=0, d=1),
    "arima_recent": lambda: forecasters.arima(error_horizon_length=5, use_full_error_history=False),
    "arma": forecasters.arma,
    "hws": lambda: forecasters.hws(samples_per_season=7, initial_training_seasons=3),
    "hws_mult": lambda: forecasters.hws(samples_per_season=7, initial_training_seasons=3, is_multiplicative=True),
    "bats": lambda: forecasters.bats(30),
    "bats_box_cox": lambda: forecasters.bats(30, True),
    "auto": lambda: forecasters.auto(20),
}


def put(target, name, text, prefix=b""):
    """Writes one seed of `target`."""
    os.makedirs(os.path.join(OUT, target), exist_ok=True)
    with open(os.path.join(OUT, target, name), "wb") as f:
        f.write(prefix + text.encode())


def feed(thing, values, step=1):
    """Feeds a detector `values` at ticks `step` apart, leaving a few out."""
    for t, v in enumerate(values):
        if t % 9 != 4:
            thing.is_anomaly(t * step, float(v))


def models():
    """Untrained, partly trained and trained models of every kind."""
    for name, make in MODELS.items():
        put("model", name + "_untrained", make().__getstate__()["j_fm"])
        for series, y in SERIES.items():
            for n in (25, N):
                model = make()
                model.update_model(list(range(n)), [float(v) for v in y[:n]])
                put("model", f"{name}_{series}_{n}", model.__getstate__()["j_fm"])


def detectors():
    """Point-wise and windowed detectors (first byte 1 and 0)."""
    for name, model in [("arima", forecasters.arima()), ("hws", MODELS["hws"]())]:
        detector = forecasters.updatable_anomaly_detector(model, 0.9)
        put("detector", "point_" + name + "_untrained", detector.__getstate__()["j_anomaly_detector"], b"\x01")
        feed(detector, SERIES["season"])
        put("detector", "point_" + name, detector.__getstate__()["j_anomaly_detector"], b"\x01")
    knn = [(0.99, 2, 20, 1, 5, 60, None), (0.95, 1, 10, 2, 4, 40, forecasters.interpolators.linear())]
    for i, args in enumerate(knn):
        detector = forecasters.windowed_knn_anomaly_detector(*args)
        put("detector", f"knn{i}_untrained", detector.__getstate__()["j_anomaly_detector"], b"\x00")
        feed(detector, SERIES["season"], args[3])
        put("detector", f"knn{i}", detector.__getstate__()["j_anomaly_detector"], b"\x00")
    inner = forecasters.updatable_anomaly_detector(forecasters.arima(), 0.9)
    for name, judge in [("bound", forecasters.anomaly_detector(0.99)), ("nested", inner)]:
        detector = forecasters.windowed_residual_anomaly_detector(1, 3, None, MODELS["arima_forced"](), judge)
        feed(detector, SERIES["walk"])
        put("detector", "residual_" + name, detector.__getstate__()["j_anomaly_detector"], b"\x00")


def exogenous():
    """The exogenous family, with and without exogenous columns."""
    y = [float(v) for v in SERIES["walk"]]
    x = [[float(v)] for v in RNG.normal(size=N)]
    for family in ["arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"]:
        for disable in (False, True):
            name = f"{family}_{disable}"
            put("exo", name + "_untrained", getattr(forecasters, family)(disable_difference=disable).__getstate__()["j_algorithm"])
            for suffix, args in (("", (y, x)), ("_no_x", (y,))):
                algorithm = getattr(forecasters, family)(disable_difference=disable)
                algorithm.update_model(*args)
                put("exo", name + suffix, algorithm.__getstate__()["j_algorithm"])


def clusterings():
    """k-Shape models of one and three clusters, keyed by texts and by numbers."""
    rows = RNG.normal(size=(8, 12)).cumsum(axis=1)
    for keys in (["s%d" % i for i in range(8)], list(range(8))):
        lendrova = tivra.lendrova(
            {k: tivra.observations(np.arange(12), r).to_time_series() for k, r in zip(keys, rows)})
        for k in (1, 3):
            model = pivunak.fit(lendrova, k, 2, use_eigen=k == 3)
            put("kshape", f"k{k}_{type(keys[0]).__name__}", model.__getstate__()["j_model"])


def collections():
    """Collections of numbers, texts, lists and maps, booleans and integers."""
    bound = tivra._get_context().packages.time_series.core.timeseries.BoundTimeSeries
    cases = [([0, 1, 5], [1.0, float("nan"), 3.5]), ([1, 2], ["a", None]), ([3], [[1, 2, {"a": 1}]]), ([], []),
             ([0, 1], [True, False]), ([0, 2], [1, 2])]
    for i, data in enumerate(cases):
        put("collection", f"c{i}", bound(PythonObservationCollection(data)).serialize())


def small_texts():
    """Date-times and patterns."""
    for i, text in enumerate(["1970-01-01T00:00:00.000000+0000", "2026-12-21T03:45:12.123456Z",
                              "1999-02-28T23:59:59.5+05:30", "0001-01-01T00:00:00-1800"]):
        put("datetime", f"d{i}", text)
    for i, text in enumerate(["a+b*\0aab", "(\\d{4})-(\\d\\d)\0" "2026-12", "[[:alpha:]]+|x{2,5}(?i)Q\0xxQ"]):
        put("matches", f"m{i}", text)


def dictionary():
    """Field names and short texts of the JSON seeds, and edge numbers."""
    words = set()

    def walk(x):
        if isinstance(x, dict):
            words.update(x)
            for v in x.values():
                walk(v)
        elif isinstance(x, list):
            for v in x:
                walk(v)
        elif isinstance(x, str) and len(x) < 120:
            words.add(x)
        elif isinstance(x, str) and x.startswith("{"):
            walk(json.loads(x))

    for target in ("model", "detector", "exo", "kshape", "collection"):
        for name in os.listdir(os.path.join(OUT, target)):
            with open(os.path.join(OUT, target, name), "rb") as f:
                walk(json.loads(f.read().lstrip(b"\x00\x01")))
    tokens = [json.dumps(w) for w in sorted(words)] + ["null", "true", "false", "1e308", "-1", "0", "[]", "{}",
                                                        "9223372036854775807", "18446744073709551615", "1e-320"]
    with open(os.path.join(OUT, "json.dict"), "w") as f:
        for token in tokens:
            f.write(json.dumps(token) + "\n")


if __name__ == "__main__":
    models()
    detectors()
    exogenous()
    clusterings()
    collections()
    small_texts()
    dictionary()
