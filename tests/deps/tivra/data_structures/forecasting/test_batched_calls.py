"""Fewer, larger engine calls of the forecasting models: copies made by the engine, forecasts and
bounds at many times in one call, a Holt-Winters algorithm built in one call. Each gives what the
calls it replaces give."""

import copy
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

from varnex_ts_libs.deps.tivra import _get_context, forecasters
from varnex_ts_libs.deps.tivra.exceptions import TSErrorWithMessage


@pytest.fixture(scope="module")
def seasonal():
    rng = np.random.default_rng(5)
    t = np.arange(120)
    return 40 + 0.2 * t + 6 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 1, t.size)


KINDS = {
    "hw": lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=4, damp=True),
    "hw-selector": lambda: forecasters.hws(samples_per_season=24, initial_training_seasons=2,
                                           compute_seasonality=True, algorithm_type="multiplicative"),
    "arima": lambda: forecasters.arima(min_training_data=40, p_max=2, q_max=1),
    "arma": lambda: forecasters.arma(min_training_data=40, p_max=1, q_max=1),
    "bats": lambda: forecasters.bats(48),
    "auto": lambda: forecasters.auto(40, error_history_length=3),
}


def _fitted(make, y):
    model = make()
    model.update_model(np.arange(len(y)), y)
    return model


def _singles(model, times, confidence=0.9):
    """What the calls one time at a time give: the forecasts and the (forecast, lower, upper) rows."""
    bounds = [model.bounds_at(t, confidence) for t in times]
    return ([model.forecast_at(t) for t in times],
            [[b.value, b.lower_bound, b.upper_bound] for b in bounds])


_MANY_STEPS = textwrap.dedent("""
    import sys
    import numpy as np
    from varnex_ts_libs.deps.tivra import forecasters
    makers = {
        "hw": lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=4, damp=True),
        "arima": lambda: forecasters.arima(min_training_data=40, p_max=2, q_max=1),
        "bats": lambda: forecasters.bats(48, box_cox_transform=True),
        "auto": lambda: forecasters.auto(40, error_history_length=3),
    }
    t = np.arange(90)
    y = 40 + 0.2 * t + 6 * np.sin(2 * np.pi * t / 12) + np.cos(t)
    model = makers[sys.argv[1]]()
    model.update_model(t, y)
    times = np.arange(90, 90 + 10 ** 6)
    forecasts, rows = model._forecasts_at(times), model._predictions_at(times, 0.9)
    assert forecasts.shape == (10 ** 6,) and rows.shape == (10 ** 6, 3)
    far = [90 + 10 ** 6 - 1, 90 + 10 ** 5, 90 + 10 ** 5 - 1]
    assert forecasts[far - np.int64(90)].tolist() == [model.forecast_at(f) for f in far]
    assert rows[far - np.int64(90), 2].tolist() == [model.bounds_at(f, 0.9).upper_bound for f in far]
    print("done")
""")


@pytest.mark.parametrize("kind", ["hw", "arima", "bats", "auto"])
def test_a_million_steps_are_walked_once(kind):
    """Mended: each time of a batch walked its own steps ahead, so a million steps took some 10^11
    steps (hours); the batch walks them once, and every time keeps the single call's number."""
    run = subprocess.run([sys.executable, "-c", _MANY_STEPS, kind], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0 and run.stdout.split() == ["done"], run.stderr[-2000:]


@pytest.mark.parametrize("make", KINDS.values(), ids=KINDS.keys())
def test_engine_copies_are_the_pickled_copies(seasonal, make):
    for model in (make(), _fitted(make, seasonal[:60])):
        pickled = pickle.loads(pickle.dumps(model))
        for copied in (copy.copy(model), copy.deepcopy(model)):
            assert type(copied) is type(model) and copied._j_fm is not model._j_fm
            assert copied.__getstate__() == pickled.__getstate__() == model.__getstate__()
            assert vars(copied).keys() == vars(pickled).keys() and copied._last_tick == pickled._last_tick
            times = [max(model.last_time_updated, 0) + k for k in range(1, 6)]
            np.testing.assert_array_equal(_singles(copied, times)[1], _singles(pickled, times)[1])
            # Independent, and told of a gap in the ticks as the pickled copy is.
            with warnings.catch_warnings(record=True) as told:
                warnings.simplefilter("always")
                for m in (copied, pickled):
                    m.update_model(np.array([60, 61, 65]), seasonal[60:63])
            assert [str(w.message) for w in told[:1]] * 2 == [str(w.message) for w in told]
            assert copied.__getstate__() == pickled.__getstate__() != model.__getstate__()
            pickled = pickle.loads(pickle.dumps(model))


@pytest.mark.parametrize("make", KINDS.values(), ids=KINDS.keys())
def test_batched_forecasts_and_bounds_are_the_single_ones(seasonal, make):
    model = _fitted(make, seasonal[:90])
    for times in ([89, 90, 90.4, 90.6, 95, 112], list(range(90, 400)), np.arange(90, 93), [],
                  [112, 89, 95, 90.6, 95, 89, 91, 90]):  # in no order, some twice
        forecasts, rows = _singles(model, times)
        got = model._forecasts_at(times)
        assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.tolist() == forecasts
        got = model._predictions_at(times, 0.9)
        assert got.shape == (len(times), 3) and got.tolist() == (rows or [])
    untrained = make()
    assert np.isnan(untrained._forecasts_at([1, 2])).all() and np.isnan(untrained._predictions_at([1], 0.9)).all()


@pytest.mark.parametrize("layout", [
    lambda t: np.asarray(t, np.uint64), lambda t: np.asarray(t, ">i8"), lambda t: np.asarray(t, ">u8"),
    lambda t: np.asarray(t, np.uint64)[::-1][::-1], lambda t: [np.uint64(x) for x in t],
    lambda t: [np.int64(x) for x in t], lambda t: tuple(np.asarray(t, np.uint64)),
], ids=["uint64", "big-endian-int64", "big-endian-uint64", "reversed-view", "list-of-uint64", "list-of-int64",
        "tuple-of-uint64"])
def test_batched_times_beyond_2_53_are_read_as_the_integers_they_are(seasonal, layout):
    # Ticks two apart beyond 2^53: read as doubles, the odd times moved onto their even neighbours.
    model = KINDS["arima"]()
    model.update_model(2 ** 53 + 2 * np.arange(90), seasonal[:90])
    times = [model.last_time_updated + k for k in range(1, 8)]
    forecasts, rows = _singles(model, times)
    assert len(set(forecasts)) > 1
    assert model._forecasts_at(layout(times)).tolist() == forecasts
    assert model._predictions_at(layout(times), 0.9).tolist() == rows


@pytest.mark.parametrize("batched, single, exc", [
    (lambda m: m._forecasts_at([60, 58]), lambda m: m.forecast_at(58), ValueError),  # before the last update
    (lambda m: m._forecasts_at([60, float("nan")]), lambda m: m.forecast_at(float("nan")), ValueError),
    (lambda m: m._forecasts_at([60, 1e300]), lambda m: m.forecast_at(1e300), ValueError),  # too far ahead
    (lambda m: m._predictions_at([60], 1.5), lambda m: m.bounds_at(60, 1.5), ValueError),
    (lambda m: m._predictions_at([60], "0.9"), lambda m: m.bounds_at(60, "0.9"), TypeError),
    (lambda m: m._forecasts_at([[60, 61]]), None, ValueError),
    (lambda m: m._forecasts_at(["60"]), None, TypeError),
    (lambda m: m._forecasts_at(60), None, ValueError),
])
def test_batched_calls_refuse_what_single_calls_refuse(seasonal, batched, single, exc):
    model = _fitted(KINDS["hw"], seasonal[:60])
    before = model.__getstate__()
    with pytest.raises(exc) as refused:
        batched(model)
    assert model.__getstate__() == before
    if single is not None:
        with pytest.raises(exc, match="^" + re.escape(str(refused.value)) + "$"):
            single(model)


def test_models_on_threads_give_what_they_give_one_after_another(seasonal):
    series = [seasonal[k:k + 96] for k in range(16)]

    def work(y):
        model = _fitted(KINDS["hw"], y)
        times = np.arange(96, 108)
        return model._forecasts_at(times).tolist(), model._predictions_at(times, 0.8).tolist(), copy.copy(model)

    alone = [work(y) for y in series]
    results = [None] * len(series)

    def run(indices):
        for i in indices:
            results[i] = work(series[i])

    threads = [threading.Thread(target=run, args=(range(k, len(series), 4),)) for k in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (f, p, c), (f1, p1, c1) in zip(alone, results):
        assert f == f1 and p == p1 and c.__getstate__() == c1.__getstate__()


def _chained(settings):
    """The Holt-Winters algorithm of `settings` built through the builder's setters."""
    hw = _get_context().packages.time_series.forecasting.algorithms.HW
    (history, full, held, selector, season, multiplicative, seasons, samples, forced, damped, threshold, metric,
     limit) = settings
    builder = hw.HWSAlgorithmBuilder().setErrorHorizonLength(history).setUseFullErrorHistory(full).setNumHeldOut(held)
    if selector is not None:
        builder.setNidrovek(selector).setMaxSamplesPerSeason(season)
    else:
        builder.setSamplesPerSeason(season)
    return builder.setMultiplicative(multiplicative).setTrainingSeasonCount(seasons).setTrainingSampleCount(
        samples).setForcedInitialization(forced).setDamped(damped).setVarianceScaleOptimizationThresholdPercent(
        threshold).setTrainingErrorMetric(metric).setLimitParameterSearch(limit).build()


def _metric(name):
    return getattr(_get_context().packages.time_series.forecasting.errors.ErrorMetricBuilder.ErrorMetric, name)


@pytest.mark.parametrize("settings", [
    (1, True, 0, None, 12, False, 4, 0, True, False, 0.01, "MSE", 400),
    (2, False, 0, None, 12, True, 3, 0, True, True, 0.5, "SMAPE", 50),
    (1, True, 0, "selector", 24, False, 0, 60, True, False, 0.01, "MASE", 400),
    (3, True, 0, "selector", 0, True, 2, 0, False, True, 0.1, "MAE", 20),
])
def test_one_call_builds_the_algorithm_of_the_setters(seasonal, settings):
    settings = list(settings)
    if settings[3] == "selector":
        settings[3] = forecasters.season_selector()._j_season_selector
    settings[11] = _metric(settings[11])
    hw = _get_context().packages.time_series.forecasting.algorithms.HW
    one, chained = hw.HWSAlgorithmBuilder.buildFrom(*settings), _chained(settings)
    assert one.toString() == chained.toString()
    models = [forecasters.ForecastingModel(_get_context(), a) for a in (one, chained)]
    for model in models:
        model.update_model(np.arange(96), seasonal[:96])
    assert models[0].__getstate__() == models[1].__getstate__()


@pytest.mark.parametrize("field, value", [(0, 1.5), (4, "12"), (6, 2.5), (10, "x"), (11, 3), (11, None), (12, 1e30)])
def test_one_call_refuses_what_the_setters_refuse(field, value):
    settings = [1, True, 0, None, 12, False, 4, 0, True, False, 0.01, _metric("MSE"), 400]
    settings[field] = value
    hw = _get_context().packages.time_series.forecasting.algorithms.HW
    with pytest.raises(Exception) as chained:
        _chained(settings)
    with pytest.raises(type(chained.value)) as one:
        hw.HWSAlgorithmBuilder.buildFrom(*settings)
    if field != 11:  # a metric of the wrong kind: pybind11's own text for the setter
        assert str(one.value) == str(chained.value)


def test_an_unknown_metric_is_told_after_the_settings_before_it():
    with pytest.raises(TSErrorWithMessage, match="training error metric must be one of"):
        forecasters.hws(samples_per_season=12, initial_training_seasons=2, training_error_metric="r2")
    # The season length is read before the metric's name is looked at, as by the setters.
    with pytest.raises(TypeError, match="the season length must be an integer"):
        forecasters.hws(samples_per_season=12.5, initial_training_seasons=2, training_error_metric="r2")
    with pytest.raises(TypeError):
        forecasters.hws(samples_per_season=12, initial_training_seasons=2, training_error_metric=None)


def _told_reference(batches):
    """The gap check done in numpy on the ticks (integers exactly), batch after batch: (the last
    tick, the shortest interval so far, the index of the batch whose gap is told or None)."""
    last, shortest, told = None, np.inf, None
    for k, batch in enumerate(batches):
        ticks = np.atleast_1d(np.asarray(batch))
        ticks = ticks if ticks.dtype.kind == "i" else ticks.astype(float)
        steps = np.diff(np.concatenate(([last], ticks)) if last is not None else ticks)
        last = ticks[-1] if ticks.size else last
        if steps.size:
            shortest = min(shortest, steps.min())
            if shortest > 0 and steps.max() > 1.5 * shortest:
                return last, shortest, k
    return last, shortest, told


@pytest.mark.parametrize("batches", [
    [np.arange(10), [10, 11], 12, np.int64(13)],
    [np.arange(0, 30, 3), np.arange(30, 33)],  # a closer spacing later: the earlier steps are the gap
    [[5], 6, np.array([7.0, 8.0]), (9, 12)],
    [np.array([], dtype=np.int64), 4, np.array([], dtype=np.int64), 5, 6, 9],
    [np.arange(-20, -10), np.arange(-10, 10, 2)],
    [[2**60, 2**60 + 2], [2**60 + 4]],
    [[2**60, 2**60 + 2], [2**60 + 40]],  # beyond 2^53, where floats two apart are equal
])
def test_the_engine_measures_the_gaps_that_the_ticks_hold(batches):
    model = forecasters.hws(samples_per_season=4, initial_training_seasons=2)
    fed, value = [], 10.0
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        for batch in batches:
            count = np.size(batch)
            values = 10 + np.arange(count, dtype=float) if np.ndim(batch) else value
            model.update_model(batch, values)
            fed.append(batch)
            if told:
                break
    last, shortest, told_at = _told_reference(fed)
    assert (len(told), told_at) == ((0, None) if told_at is None else (1, len(fed) - 1))
    if told_at is None:
        assert model._last_tick == last and getattr(model, "_shortest_step", np.inf) == shortest
    else:
        assert f"where the shortest interval is {shortest:g}" in str(told[0].message)


def _gap_words(model, ticks, values):
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        model.update_model(ticks, values)
    return [str(w.message) for w in told]


def test_the_step_from_ticks_that_a_detector_fed_is_no_gap(seasonal):
    """The detector that shares the model feeds it ticks 48 to 59: the next update's step is one
    tick from the detector's last (the handle measured it from the last tick it had fed itself, and
    told of a gap of 13 where the ticks are one apart)."""
    model = _fitted(KINDS["hw"], seasonal[:48])
    detector = forecasters.updatable_anomaly_detector(model, 0.9)
    for t in range(48, 60):
        detector.is_anomaly(t, float(seasonal[t]))
    assert model.last_time_updated == 59
    assert _gap_words(model, np.arange(60, 64), seasonal[60:64]) == []
    assert len(_gap_words(model, [70], [1.0])) == 1  # a real gap, measured from the detector's tick


@pytest.mark.parametrize("take", [copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_go_on_from_the_spacing_the_model_saw(seasonal, take):
    """A copy fed in step with its model is told of the gaps that the model is told of: ticks two
    apart after ticks one apart (the copy forgot the shorter intervals and told nothing), and
    nothing again once the model was told."""
    model = _fitted(KINDS["hw"], seasonal[:48])
    twin = take(model)
    words = _gap_words(model, np.arange(49, 60, 2), seasonal[48:54])
    assert len(words) == 1 and _gap_words(twin, np.arange(49, 60, 2), seasonal[48:54]) == words
    told = take(model)
    assert _gap_words(model, [80], [1.0]) == _gap_words(told, [80], [1.0]) == []
    assert told.__getstate__() == model.__getstate__()


@pytest.mark.parametrize("times", [
    [90, 91, 95], (90, 92.5, 100), [90.0, 91], [True, 90], [np.float64(90.5), 91], [],
    [90, 2**64], [90, None], [90, 91.5j],
])
def test_times_as_a_list_are_read_as_numpy_reads_them(seasonal, times):
    model = _fitted(KINDS["hw"], seasonal[:90])
    try:
        want = model._forecasts_at(np.array(times)).tolist(), model._predictions_at(np.array(times), 0.9).tolist()
    except Exception as refused:  # noqa: BLE001 - the list must be refused alike
        with pytest.raises(type(refused), match="^" + re.escape(str(refused)) + "$"):
            model._forecasts_at(times)
        return
    assert (model._forecasts_at(times).tolist(), model._predictions_at(times, 0.9).tolist()) == want


def _unaligned(a):
    """A copy of `a` whose data lie at an odd byte offset (numpy marks it unaligned)."""
    odd = np.ndarray(a.shape, a.dtype, buffer=np.zeros(a.nbytes + 1, np.uint8), offset=1)
    odd[...] = a
    return odd


@pytest.mark.parametrize("layout", ["strided", "read-only", "unaligned", "byte-swapped", "column of a table"])
def test_a_batch_reads_its_arrays_in_any_layout_as_their_lists(seasonal, layout):
    """Ticks and values given as int64 and float64 arrays of any stride, writability, alignment or
    byte order train the model that their lists train."""
    ticks, values = np.arange(2 * len(seasonal), dtype=np.int64), np.repeat(seasonal, 2)
    ticks, values = {
        "strided": lambda: (ticks[::2], values[::2]),
        "read-only": lambda: (np.asarray(ticks[::2]).copy(), values[::2].copy()),
        "unaligned": lambda: (_unaligned(ticks[::2]), _unaligned(values[::2])),
        "byte-swapped": lambda: (ticks[::2].astype(">i8"), values[::2].astype(">f8")),
        "column of a table": lambda: (np.column_stack([ticks, ticks])[::2, 1],
                                      np.column_stack([values, values])[::2, 0]),
    }[layout]()
    if layout == "read-only":
        ticks.flags.writeable = values.flags.writeable = False
    arrays, lists = KINDS["hw"](), KINDS["hw"]()
    arrays._update_and_look_ahead(ticks, values, 6, 0.9)
    lists._update_and_look_ahead(ticks.tolist(), values.tolist(), 6, 0.9)
    assert str(arrays) == str(lists) and arrays.last_time_updated == 2 * len(seasonal) - 2
    np.testing.assert_array_equal(arrays._looked_ahead(6, 0.9)[2], lists._looked_ahead(6, 0.9)[2])


@pytest.mark.parametrize("make", KINDS.values(), ids=KINDS.keys())
def test_ticks_of_nanoseconds_since_1970_forecast_as_ticks_from_zero(seasonal, make):
    # Beyond 2^53 neighbouring ticks are one and the same float: the spacing came out 0 and every
    # time ahead was one step ahead.
    start = 1_700_000_000_000_000_000
    near, far = make(), make()
    near.update_model(np.arange(90), seasonal[:90])
    far.update_model(start + np.arange(90), seasonal[:90])
    assert far._j_fm.averageInterval() == near._j_fm.averageInterval() == 1.0
    ahead = [1, 2, 12, 50]
    assert [far.forecast_at(start + 89 + k) for k in ahead] == [near.forecast_at(89 + k) for k in ahead]
    np.testing.assert_array_equal(far._predictions_at(start + 89 + np.array(ahead), 0.9),
                                  near._predictions_at(89 + np.array(ahead), 0.9))
    # A list of integers is read as exactly as one integer: as doubles the times beyond 2^53 moved
    # (the time after the last tick came before it, and was refused).
    times = [start + 89 + k for k in ahead]
    np.testing.assert_array_equal(far._forecasts_at(times), near._forecasts_at([89 + k for k in ahead]))
    np.testing.assert_array_equal(far._predictions_at(tuple(times), 0.9), near._predictions_at(89 + np.array(ahead), 0.9))


# Values around the points where numpy's vectorised log1p and expm1 and the C library's differ most
# often in the last bit (they differ for about one value in five), at every scale.
def _spread(rng, low, high, n=20000):
    return np.concatenate([rng.uniform(low, high, n), np.sign(rng.uniform(-1, 1, n)) * 10 ** rng.uniform(-12, 2.8, n)])


def test_the_shifted_log_is_numpys_to_the_last_bit():
    """ln(2 + v) as numpy's log1p(v + 1) gives it, of contiguous, strided and unaligned float64
    values (at an odd byte offset), or v + 1 when the log is left to the caller; None for a value
    that is not above -2 (a NaN, -2 itself); other arrays are refused."""
    from varnex_ts_libs._engine import _shifted_log

    rng = np.random.default_rng(11)
    values = np.concatenate([_spread(rng, -1.999999, 600.0), [-2 + 2 ** -51, 0.0, -0.0, 1e300, np.inf]])
    values = values[values > -2]
    odd = np.ndarray(values.shape, values.dtype, buffer=np.zeros(values.nbytes + 1, np.uint8), offset=1)
    odd[...] = values
    for view in (values, values[::3], values[::-2], np.column_stack([values, values])[:, 1], odd):
        logs = _shifted_log(view)
        assert logs.flags.writeable and logs.flags.c_contiguous and logs.shape == view.shape
        np.testing.assert_array_equal(logs, np.log1p(view + 1), strict=True)
        np.testing.assert_array_equal(_shifted_log(view, False), view + 1, strict=True)
    assert _shifted_log(np.array([])).shape == (0,)
    for outside in ([1.0, -2.0], [np.nan, 3.0], [5.0, -7.0], [-np.inf]):
        assert _shifted_log(np.array(outside)) is None and _shifted_log(np.array(outside), False) is None
    with pytest.raises(TypeError, match="float64"):
        _shifted_log(np.arange(4))
    with pytest.raises(TypeError, match="float64"):
        _shifted_log([1.0, 2.0])
    with pytest.raises(ValueError, match="one-dimensional"):
        _shifted_log(np.ones((2, 2)))


@pytest.mark.parametrize("make", KINDS.values(), ids=KINDS.keys())
def test_a_look_ahead_taken_back_from_the_log_scale_is_numpys(seasonal, make):
    """The forecasts and bounds that a fit keeps taken back from the log scale are numpy's
    expm1(f) - 1 of what the model answers at those steps, read-only, one target's shapes; a fit
    that does not ask for them keeps none."""
    t = np.arange(len(seasonal))
    logs = np.log1p(seasonal / 40 + 1)  # forecasts on the log scale of small values
    asked, plain = make(), make()
    asked._update_and_look_ahead(t, logs, 9, 0.95, True)
    plain._update_and_look_ahead(t, logs, 9, 0.95)
    last, interval, forecasts, predictions, finite, back, back_bounds = asked._looked_ahead(9, 0.95)
    times = [last + interval * k for k in range(1, 10)]
    np.testing.assert_array_equal(forecasts, asked._forecasts_at(times))
    np.testing.assert_array_equal(back, np.expm1(forecasts[:, None]) - 1, strict=True)
    np.testing.assert_array_equal(back_bounds, np.expm1(predictions[:, None, 1:]) - 1, strict=True)
    assert not back.flags.writeable and not back_bounds.flags.writeable and finite
    assert plain._looked_ahead(9, 0.95)[5:] == (None, None)
    np.testing.assert_array_equal(plain._looked_ahead(9, 0.95)[2], forecasts)


@pytest.mark.parametrize("make", KINDS.values(), ids=KINDS.keys())
def test_an_update_that_takes_the_log_of_its_values_is_one_fed_numpys_logs(seasonal, make):
    """An update given 1 + v of the values v and asked to take their ln gives the model, the
    look-ahead and the spacing that feeding numpy's log1p of them gives; a value whose log is not
    finite is refused as it is when fed, and leaves the model untrained."""
    t = np.arange(len(seasonal))
    shifted = seasonal / 40 + 1
    logged, fed = make(), make()
    logged._update_and_look_ahead(t, shifted, 9, 0.95, True, True)
    fed._update_and_look_ahead(t, np.log1p(shifted), 9, 0.95, True)
    assert str(logged) == str(fed)
    for ours, theirs in zip(logged._looked_ahead(9, 0.95), fed._looked_ahead(9, 0.95)):
        np.testing.assert_array_equal(ours, theirs, strict=True)
    assert logged._last_tick == fed._last_tick and logged._shortest_step == fed._shortest_step
    for bad in (np.inf, -1.0):  # ln of 1 + v: +inf, and -inf for v = -2
        values = shifted.copy()
        values[7] = bad
        refused = make()
        with pytest.raises(ValueError, match="value 7 is not a finite number"):
            refused._update_and_look_ahead(t, values, 9, 0.95, True, True)
        assert not refused.is_initialized() and refused._looked_ahead(9, 0.95) is None


def test_a_look_ahead_that_overflows_back_from_the_log_scale_is_left_to_numpy(seasonal):
    """Forecasts whose e^f overflow keep nothing taken back: the caller's numpy then takes them
    back itself, with its own warning."""
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=4)
    model._update_and_look_ahead(np.arange(len(seasonal)), seasonal * 20, 6, 0.95, True)
    kept = model._looked_ahead(6, 0.95)
    assert np.isfinite(kept[2]).all() and (kept[2] > 710).any() and kept[5:] == (None, None)
