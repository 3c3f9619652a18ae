"""The engine's texts under the caller's locale: a program that calls ``locale.setlocale`` (as GUI
toolkits and notebooks do) changes how the C library writes and reads numbers for the whole process.
Engine texts, names and messages must read and print as under the C locale, bit for bit.

Each case runs in a child process that sets the locale; a case whose locale is not installed on
the machine is skipped (dev.sh generates de_DE.UTF-8 and ps_AF.UTF-8 where it can)."""

import functools
import json
import subprocess
import sys
import textwrap

import pytest

# A comma for the decimal point, and one of two bytes (U+066B, ARABIC DECIMAL SEPARATOR).
LOCALES = ["de_DE.UTF-8", "ps_AF.UTF-8"]

_CHILD = """
    import json, locale, os, pickle, resource, sys, tempfile
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    name, when = sys.argv[1], sys.argv[2]

    def use_locale():
        if name == "C":
            return
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            sys.exit(77)

    if when == "before import":
        use_locale()
    import numpy as np
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.deps.tivra import forecasters
    from varnex_ts_libs.deps.tivra.functions import transformers
    from varnex_ts_libs.deps.tivra.ml import nebrusk
    if when == "after import":
        use_locale()

    tsc = tivra._get_context()
    t = np.arange(72)
    y = 50.125 + 0.3 * t + 8.5 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(3).normal(0, 1.1, t.size)
    out, names = {}, []

    def hexes(values):
        return [float(v).hex() for v in values]

    for kind, make in [("hws", lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2)),
                       ("arima", lambda: forecasters.arima(min_training_data=40)),
                       ("bats", lambda: forecasters.bats(72, True))]:
        model = make()
        model.update_model(t, y)
        back = pickle.loads(pickle.dumps(model))
        out[kind] = [model.__getstate__()["j_fm"], hexes(back._forecasts_at([73, 80]))]
        names.append(str(model))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "model.json")
        with open(path, "w") as f:
            json.dump({"j_fm": model.__getstate__()["j_fm"]}, f)
        out["model file"] = hexes(forecasters.load(path)._forecasts_at([73, 80]))

    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    model.update_model(t, y)
    detector = forecasters.updatable_anomaly_detector(model, 0.95)
    back = pickle.loads(pickle.dumps(detector))
    out["detector"] = [detector.__getstate__()["j_anomaly_detector"],
                       [back.is_anomaly(72 + i, 60.5 + 4 * i) for i in range(4)]]

    windowed = forecasters.windowed_knn_anomaly_detector(0.95, 3, 5, 1, 5, 50)
    flags = [windowed.is_anomaly(int(i), float(v)) for i, v in zip(t, y)]
    back = pickle.loads(pickle.dumps(windowed))
    out["windowed"] = [windowed.__getstate__()["j_anomaly_detector"], flags, back.is_anomaly(72, 61.25)]

    x = np.column_stack([np.cos(t / 5.0), np.sin(t / 7.0)])
    exogenous = forecasters.arimax()
    exogenous.update_model(list(y), [list(row) for row in x])
    back = pickle.loads(pickle.dumps(exogenous))
    out["arimax"] = [exogenous.__getstate__()["j_algorithm"], float(back.forecast_ahead(2, [0.25, 0.75])).hex()]

    series = tivra.observations(np.array([1, 2, 5]), np.array([0.5, 2.25e-7, -1.75]))
    text = series._j_observations.serialize()
    cls = tsc.packages.time_series.core.timeseries.BoundTimeSeries
    back = cls.deserialize(text)
    out["collection"] = [text, hexes(back.getValue(i) for i in range(3))]

    out["names"] = names + [str(transformers.z_score(1.5, 2.25)), str(transformers.ema(0.25)),
                    str(transformers.sax(0.5, 2.5, 4))]
    sets = tsc.packages.time_series.ml.itemset_mining.containers
    out["statistics"] = str(sets.DiscriminatoryStatistics(10, 20, 5, 2, sets.DurationStatistics([2.5, 4.0, 1.75])))
    try:
        nebrusk.stamp(tivra.time_series(np.sin(t / 3.0)), 12, 1.5)
    except ValueError as e:
        out["message"] = str(e)
    print(json.dumps(out))
"""


@functools.lru_cache(maxsize=None)  # both tests of a locale read the same child's output
def _run(name, when):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(_CHILD), name, when], capture_output=True,
                           text=True, timeout=300)
    if child.returncode == 77:
        pytest.skip("the locale %s is not installed on this machine" % name)
    assert child.returncode == 0, child.stderr[-3000:]
    return json.loads(child.stdout)


@pytest.fixture(scope="module")
def under_c():
    return _run("C", "after import")


_CASES = pytest.mark.parametrize("name, when", [(name, when) for name in LOCALES
                                                for when in ("before import", "after import")])


@_CASES
def test_engine_texts_write_and_read_back_as_under_the_c_locale(under_c, name, when):
    # Under ps_AF a model, detector, algorithm or collection read back from its text lost the
    # fractions of its numbers: the JSON reader handed strtod the first byte of the two-byte
    # decimal point.
    got = _run(name, when)
    for part in ("hws", "arima", "bats", "model file", "detector", "windowed", "arimax", "collection"):
        assert got[part] == under_c[part], part


@_CASES
def test_names_and_messages_print_numbers_as_under_the_c_locale(under_c, name, when):
    # The names of transforms, the text of a BATS model and of the mining statistics, and
    # messages that quote a number printed the locale's decimal point ("ema(0,250000)").
    got = _run(name, when)
    for part in ("names", "statistics", "message"):
        assert got[part] == under_c[part], part
