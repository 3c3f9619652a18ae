"""Anomaly detectors and predictions of the installed engine."""

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.stats import norm

from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.data_structures.forecasting.Prediction import Prediction


def _model():
    # A random-walk model: one-step forecast = last value, error sd = sd of the changes.
    return forecasters.arima(force_model=True, min_training_data=20, p_max=0, q_max=0, d=1)


@pytest.fixture
def walk():
    return np.cumsum(np.random.default_rng(5).normal(size=60))


def _train(model, values):
    model.update_model(list(range(len(values))), list(values))


def test_prediction_view_of_a_model(walk):
    model = _model()
    _train(model, walk)
    p = Prediction(model._tsc, model._j_fm.predictAt(60, 0.9))
    assert p.value == pytest.approx(model.forecast_at(60))
    half = norm.ppf(0.95) * p.error
    assert (p.lower_bound, p.upper_bound) == pytest.approx((p.value - half, p.value + half))
    assert str(p) == p.toString()


def test_bound_detector_uses_the_two_sided_interval(walk):
    model = _model()
    _train(model, walk)
    detector = forecasters.anomaly_detector(0.95)
    p = model._j_fm.predictAt(60, 0.95)
    assert not detector.is_anomaly(model, 60, p.getUpperBound() - 1e-9)
    assert detector.is_anomaly(model, 60, p.getUpperBound() + 1e-9)
    assert detector.is_anomaly(model, 60, float("nan"))
    assert not detector.is_anomaly(_model(), 60, 1e9)  # untrained: nothing is judged
    with pytest.raises(ValueError):
        forecasters.anomaly_detector(1.5)


@pytest.mark.parametrize("update_anomalies", [True, False])
def test_bounded_detector_trains_the_model_it_was_given(walk, update_anomalies):
    model = _model()
    _train(model, walk)
    detector = forecasters.updatable_anomaly_detector(model, 0.99, update_anomalies)
    assert detector.is_anomaly(60, float("nan"))
    assert model.last_time_updated == 59  # NaN is never trained
    assert detector.is_anomaly(61, walk[-1] + 100.0)
    assert model.last_time_updated == (61 if update_anomalies else 59)
    last = walk[-1] + (100.0 if update_anomalies else 0.0)
    assert not detector.is_anomaly(62, last)
    assert model.last_time_updated == 62
    detector.reset_detector()
    assert not model.is_initialized()


@pytest.mark.parametrize("last", [-1, 5, -40])
def test_detectors_tell_a_last_tick_of_minus_one_from_no_tick(walk, last):
    """A model's last tick reads -1 also when it has none: the point-wise detector took a model
    whose last tick was -1 for an empty one and trained it again at that tick (which the model
    refused), and the residual detector passed a repeated tick -1 on to the model."""
    ticks = np.arange(last - 59, last + 1)
    model = _model()
    model.update_model(ticks, walk)
    detector = forecasters.updatable_anomaly_detector(model, 0.99)
    assert detector.is_anomaly(last, walk[-1]) is False  # asked again about its last tick: not trained
    assert model.last_time_updated == last
    assert detector.is_anomaly(last + 1, walk[-1]) is False and model.last_time_updated == last + 1
    residual_model = _model()
    residual_model.update_model(ticks, walk)
    residual = forecasters.windowed_residual_anomaly_detector(1, 3, None, residual_model,
                                                              forecasters.anomaly_detector(0.99))
    with pytest.raises(ValueError, match="^the ticks must increase"):
        residual.is_anomaly(last, walk[-1])


def test_point_wise_detector_pickles_with_its_model(walk):
    model = _model()
    _train(model, walk)
    detector = forecasters.updatable_anomaly_detector(model, 0.9)
    state = detector.__getstate__()
    assert state["type"] == "point_wise"
    copy = pickle.loads(pickle.dumps(detector))
    for t, v in [(60, walk[-1] + 0.1), (61, walk[-1] + 50)]:
        assert copy.is_anomaly(t, v) == detector.is_anomaly(t, v)
    assert str(copy) == repr(copy)


def _seasonal(n, spike_at=None):
    values = np.sin(np.arange(n) * 2 * np.pi / 10) + np.random.default_rng(2).normal(scale=0.05, size=n)
    if spike_at is not None:
        values[spike_at] += 3.0
    return values


def test_knn_detector_finds_a_spike_only_after_min_windows():
    detector = forecasters.windowed_knn_anomaly_detector(0.99, 2, 20, 1, 5, 60)
    values = _seasonal(120, spike_at=100)
    flags = [detector.is_anomaly(t, v) for t, v in enumerate(values)]
    assert not any(flags[:24])  # fewer than min_windows earlier windows
    assert flags[100]
    assert sum(flags) <= 8  # the spike's windows and a few of the 1 % tail
    assert detector.is_anomaly(121, float("nan"))


def test_knn_detector_fills_grid_gaps_and_pickles():
    detector = forecasters.windowed_knn_anomaly_detector(0.95, 1, 10, 2, 4, 40, forecasters.interpolators.linear())
    values = _seasonal(80)
    for t in range(0, 120, 2):
        if t not in (40, 42):  # two grid points missing
            detector.is_anomaly(t, values[t // 2])
    assert pickle.loads(pickle.dumps(detector)).__getstate__() == detector.__getstate__()
    copy = pickle.loads(pickle.dumps(detector))
    assert detector.__getstate__()["type"] == "windowed"
    for t in range(120, 140, 2):
        assert copy.is_anomaly(t, values[t // 2 - 20]) == detector.is_anomaly(t, values[t // 2 - 20])


def _knn_flags(values, confidence, k, min_windows, window, history):
    """The KNN detector's answers on consecutive ticks, every earlier window searched anew at each
    value (`values` split by None where the grid starts again)."""
    flags, kept = [], []
    for v in values:
        if v is None:
            kept = []
            continue
        kept = (kept + [v])[-(history + window):]
        last = len(kept) - window
        earliest = max(last - history, 0)
        if last < 0 or last - earliest < min_windows or last - earliest <= k:
            flags.append(False)
            continue
        x = np.array(kept)
        starts = np.arange(earliest, last + 1)
        squares = np.zeros((starts.size, starts.size))
        for j in range(window):  # summed term by term, in order
            squares += (x[starts + j][:, None] - x[starts + j][None, :]) ** 2
        dist = np.sqrt(squares)
        score = np.partition(dist[-1, :-1], k - 1)[k - 1]
        own = np.sort([np.partition(np.delete(dist[a, :-1], a), k - 1)[k - 1] for a in range(starts.size - 1)])
        pos = confidence * (own.size - 1)
        lo = int(np.floor(pos))
        hi = min(lo + 1, own.size - 1)
        flags.append(bool(score > own[lo] + (own[hi] - own[lo]) * (pos - lo)))
    return flags


def _knn_streams():
    rng = np.random.default_rng(11)
    noisy = list(_seasonal(260, spike_at=150))
    ties = list(np.tile([0.0, 1.0, 1.0, 2.0, 0.0, 3.0], 45)[:260])  # windows repeat exactly
    flat = [5.0] * 120 + list(rng.integers(0, 3, 140).astype(float))  # equal distances, then a few values
    return {"noisy": noisy, "ties": ties, "flat": flat}


@pytest.mark.parametrize("stream", ["noisy", "ties", "flat"])
@pytest.mark.parametrize("k, confidence", [(1, 0.9), (3, 0.5), (6, 0.75)])
def test_knn_detector_answers_as_a_full_search_of_the_windows(stream, k, confidence):
    # The nearest windows are carried from one value to the next (each value moves the earlier
    # windows on by one): a restart of the grid, a reset and a pickled copy each start them again.
    values = _knn_streams()[stream]
    window, history = 4, 40
    detector = forecasters.windowed_knn_anomaly_detector(confidence, k, 10, 1, window, history)
    ticks = list(range(len(values)))
    gap = 2 * (history + window)  # the whole kept history is gap: the grid starts again
    ticks[200:] = [t + gap for t in ticks[200:]]
    flags = []
    for i, (t, v) in enumerate(zip(ticks, values)):
        if i == 120:
            detector = pickle.loads(pickle.dumps(detector))
        flags.append(detector.is_anomaly(t, v))
    assert flags == _knn_flags(values[:200] + [None] + values[200:], confidence, k, 10, window, history)
    detector.reset_detector()
    again = [detector.is_anomaly(t, v) for t, v in enumerate(values[:90])]
    assert again == _knn_flags(values[:90], confidence, k, 10, window, history)


def test_residual_detector_judges_mean_residuals(walk):
    model = _model()
    detector = forecasters.windowed_residual_anomaly_detector(1, 3, None, model, forecasters.anomaly_detector(0.99))
    flags = [detector.is_anomaly(t, v) for t, v in enumerate(walk)]
    assert sum(flags) <= 2  # the 1 % tail of overlapping windows
    assert model.is_initialized()  # it trains the model it was given
    assert detector.is_anomaly(60, walk[-1] + 30)
    copy = pickle.loads(pickle.dumps(detector))
    assert copy.is_anomaly(61, walk[-1] + 30) == detector.is_anomaly(61, walk[-1] + 30)


def test_knn_detector_with_k_near_its_history_keeps_its_memory():
    # The k nearest windows of every earlier window were carried from value to value whatever k:
    # for k = 4097 of 4098 windows some 270 MB, a k of 50000 in a history of 100000 some 80 GB,
    # where a full search keeps one row of distances. The child runs the detector with 160 MB of
    # address space left above what it holds once the engine has answered.
    k, window, history, n = 4097, 1, 4200, 4102
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import resource
        import numpy as np
        from varnex_ts_libs.deps.tivra import forecasters

        values = np.random.default_rng(3).normal(size={n})
        detector = forecasters.windowed_knn_anomaly_detector(0.9, {k}, {k + 1}, 1, {window}, {history})
        flags = [detector.is_anomaly(0, float(values[0]))]
        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
        limit = size * 1024 + 160 * 2 ** 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        flags += [detector.is_anomaly(t, float(v)) for t, v in enumerate(values[1:], 1)]
        print(flags[-4:])
    """)], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    values = list(np.random.default_rng(3).normal(size=n))
    assert child.stdout.split("\n")[-2] == str(_knn_flags(values, 0.9, k, k + 1, window, history)[-4:])


def test_a_chain_of_residual_detectors_is_bounded():
    # Each detector's text holds its judge's as an escaped string, which doubles the escapes: a chain
    # of 23 took some 1.3 GB to pickle, and one of 50000 crashed the process (its stack overflowed).
    model, judge = _model(), forecasters.anomaly_detector(0.9)
    for _ in range(16):
        judge = forecasters.windowed_residual_anomaly_detector(1, 3, None, model, judge)
    copy = pickle.loads(pickle.dumps(judge))
    assert str(copy) == str(judge)
    with pytest.raises(ValueError, match="at most 16"):
        forecasters.windowed_residual_anomaly_detector(1, 3, None, model, judge)


@pytest.mark.parametrize("args", [
    (1.5, 1, 5, 1, 3, 10), (0.9, 0, 5, 1, 3, 10), (0.9, 3, 3, 1, 3, 10), (0.9, 1, 5, 0, 3, 10),
])
def test_knn_settings_are_checked(args):
    with pytest.raises(ValueError):
        forecasters.windowed_knn_anomaly_detector(*args)


def test_detector_texts_are_checked(walk):
    model = _model()
    connector = model._tsc.packages.time_series.transforms.forecastors.PythonConnector
    text = forecasters.updatable_anomaly_detector(model, 0.9).__getstate__()["j_anomaly_detector"]
    for broken in [text[:-3], text.replace("0.9", "2.0"), "{}"]:
        with pytest.raises(ValueError):
            connector.deserializeNirbesko(broken)
    with pytest.raises(ValueError):
        connector.deserializeWindowedPelquine(text)


def test_a_grid_that_has_not_started_holds_no_values():
    """A windowed detector's text whose grid holds values but has not started is refused: read, its
    next value was added to those values beyond the grid's length, and the detector's text could not
    be read again."""
    import json

    detector = forecasters.windowed_knn_anomaly_detector(0.9, 1, 2, 1, 2, 4)
    for t, v in enumerate([1.0, 2.0, 1.5]):
        detector.is_anomaly(t, v)
    connector = detector._tsc.packages.time_series.transforms.forecastors.PythonConnector
    text = detector.__getstate__()["j_anomaly_detector"]
    assert str(connector.deserializeWindowedPelquine(text)) == str(detector._j_anomaly_detector)
    doc = json.loads(text)
    doc["state"]["grid"]["started"] = False
    with pytest.raises(ValueError, match="has not started"):
        connector.deserializeWindowedPelquine(json.dumps(doc))
    detector.reset_detector()
    connector.deserializeWindowedPelquine(detector.__getstate__()["j_anomaly_detector"])
