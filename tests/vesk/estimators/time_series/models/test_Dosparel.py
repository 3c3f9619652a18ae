"""Multi-target trend-to-residual forecaster: construction, routing, joins and the pipeline protocol."""

import pickle

import numpy as np
import pytest

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.time_series.models import Dosparel as dosparel_module
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund


@pytest.fixture(scope="module")
def table():
    """Four seasonal columns of 200 rows; the last 30 rows are new data."""
    t = np.arange(200)
    rng = np.random.default_rng(7)
    return np.column_stack([np.sin(2 * np.pi * t / p) * (j + 1) + 0.02 * t + rng.normal(0, 0.2, 200)
                            for j, p in enumerate((12, 7, 12, 5))])


def _message(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def test_defaults():
    d = Dosparel()
    assert (d.time_column, d.feature_columns, d.target_columns, d.trend, d.residual, d.lookback_window_,
            d.is_auto_lookback_win_, d.prediction_win, d.trained_models, d.n_jobs) == \
        (-1, None, [0], "Linear", "Linear", "auto", True, 12, [], 1)
    assert isinstance(d.base_model, Fravlund)
    assert (d.base_model.lookback_win, d.base_model.prediction_win) == ("auto", 12)
    assert d.name() == "Dosparel"


@pytest.mark.parametrize("cpus,n_jobs,targets,expected", [
    (8, -1, 3, 3), (8, -1, 10, 7), (2, -1, 3, 1), (1, -1, 3, 1), (8, 0, 3, 1), (8, -5, 3, 1), (8, 16, 4, 4),
])
def test_task_count(monkeypatch, cpus, n_jobs, targets, expected):
    monkeypatch.setattr(dosparel_module, "cpu_count", lambda: cpus)
    assert Dosparel(target_columns=list(range(targets)), n_jobs=n_jobs).n_jobs == expected


@pytest.mark.parametrize("feature_columns", [None, [0, 1]])
def test_no_target_builds_and_fits_nothing(table, feature_columns):
    d = Dosparel(target_columns=[], feature_columns=feature_columns)
    assert d.n_jobs == 0
    assert d.fit(table) is d and d.trained_models == []


@pytest.mark.parametrize("n_jobs", [None, 2])
@pytest.mark.parametrize("data", [False, True])
def test_no_target_gives_no_intervals(table, n_jobs, data):
    d = Dosparel(target_columns=[]).fit(table)
    if n_jobs is not None:
        d.n_jobs = n_jobs  # a count set after construction takes the parallel road
    with pytest.raises(ValueError, match="no target column"):
        d.predict_proba(table[:20] if data else None)


@pytest.mark.parametrize("value", ["AUTO", 24.0, "24", None])
def test_lookback_must_be_auto_or_an_integer(value):
    with pytest.raises(Exception) as info:
        Dosparel(lookback_win=value)
    assert info.value.args == (_message("VARNEXTSLIBS0086E"),)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_columns_reach_each_target(table, n_jobs):
    d = Dosparel(feature_columns=[0, 1, 2, 3], target_columns=[0, 2], lookback_win=4, prediction_win=5,
                 n_jobs=n_jobs).fit(table[:170])
    assert [m.feature_columns for m in d.trained_models] == [[0, 1, 2], [0, 1, 2]]
    assert all(type(m) is Fravlund for m in d.trained_models)
    for model, cols in zip(d.trained_models, ([0, 1, 3], [2, 1, 3])):
        twin = Fravlund(feature_columns=[0, 1, 2], lookback_win=4, prediction_win=5).fit(table[:170, cols])
        np.testing.assert_allclose(model.predict(), twin.predict())
    future = table[170:175, [1, 3]]
    expected = np.column_stack([
        Fravlund(feature_columns=[0, 1, 2], lookback_win=4, prediction_win=5).fit(table[:170, cols])
        .predict(X=table[170:, cols], supporting_features=future) for cols in ([0, 1, 3], [2, 1, 3])])
    np.testing.assert_allclose(d.predict(table[170:], supporting_features=future), expected)


def test_exogenous_columns_keep_the_given_order(table):
    d = Dosparel(feature_columns=[3, 1, 0], target_columns=[0], lookback_win=3)
    assert d._get_exogenous_cols() == [3, 1]


def test_target_outside_the_features_is_refused(table):
    d = Dosparel(feature_columns=[1, 2], target_columns=[0])
    with pytest.raises(Exception, match="1 or more `target_col_index` are not present in `feature_col_index`"):
        d.fit(table)
    assert d.trained_models == []


def test_without_features_every_target_gets_a_copy_of_the_template(table):
    d = Dosparel(target_columns=[0, 1], lookback_win=5, n_jobs=1).fit(table[:170])
    assert all(m is not d.base_model and m.lookback_win == 5 and m.feature_columns == [0] for m in d.trained_models)
    models = list(d.trained_models)
    d.fit(table[:180])
    assert d.trained_models == models and d.trained_models[0].maxT == 179


@pytest.mark.parametrize("first,then", [
    (dict(target_columns=[0, 1, 3]), dict(target_columns=[0, 1])),
    (dict(target_columns=[0]), dict(target_columns=[0, 3])),
    (dict(target_columns=[0], prediction_win=4), dict(prediction_win=6)),
    (dict(target_columns=[0], residual="Linear"), dict(residual="GeneralizedMean")),
    (dict(target_columns=[0, 1]), dict(trend="Mean")),
    (dict(target_columns=[0], lookback_win=4), dict(lookback_window=7)),
    (dict(feature_columns=[0, 3], target_columns=[0], prediction_win=4), dict(feature_columns=[0, 1, 3])),
], ids=["fewer-targets", "more-targets", "horizon", "residual", "trend", "lookback",
                                 "exogenous-columns"])
@pytest.mark.parametrize("fitted_before", [True, False], ids=["refit", "first-fit"])
def test_a_fit_after_new_settings_forecasts_as_a_fresh_fit(table, first, then, fitted_before):
    settings = dict(dict(lookback_win=5, n_jobs=1), **first)
    d = Dosparel(**settings)
    if fitted_before:
        d.fit(table[:170])
    for key, value in then.items():
        setattr(d, key, value)      # as set_params does; lookback_window is the settable lookback_win
    fresh = Dosparel(**dict(settings, **{key.replace("lookback_window", "lookback_win"): value
                                         for key, value in then.items()})).fit(table[:170])
    d.fit(table[:170])
    future = {} if d.feature_columns is None else {"supporting_features": np.ones((d.prediction_win, 2))}
    np.testing.assert_array_equal(d.predict(**future), fresh.predict(**future))


@pytest.mark.parametrize("targets", [[0], [0, 1, 3]])
def test_forecast_table(table, targets):
    one = Dosparel(target_columns=targets, lookback_win=4, n_jobs=1).fit(table[:170])
    two = Dosparel(target_columns=targets, lookback_win=4, n_jobs=2).fit(table[:170])
    result = one.predict()
    assert result.shape == (12, len(targets))
    np.testing.assert_allclose(two.predict(), result)
    np.testing.assert_allclose(one.predict(table[170:]), two.predict(table[170:]))
    for j, c in enumerate(targets):
        np.testing.assert_allclose(result[:, j], one.trained_models[j].predict())


def test_automatic_lookback_reports_the_largest_per_target_window(table):
    d = Dosparel(target_columns=[0, 1, 3], n_jobs=1)
    assert d.lookback_window == "auto" and d.get_params()["lookback_win"] == "auto"
    d.fit(table)
    assert [m.i_lookback_win for m in d.trained_models] == [12, 7, 5]
    assert d.lookback_window == d.lookback_win == d.get_params()["lookback_win"] == 12
    with pytest.raises(AttributeError):
        d.lookback_win = 3


@pytest.mark.parametrize("prediction_type,error", [
    ("FORECAST", None), (None, None), ("rowwise", "VARNEXTSLIBS0046E"), ("sliding", "VARNEXTSLIBS0046E"),
])
def test_prediction_types(table, prediction_type, error):
    d = Dosparel(target_columns=[0, 1], lookback_win=4, n_jobs=1).fit(table[:170])
    if error is None:
        assert d.predict(table[170:], prediction_type=prediction_type).shape == (12, 2)
    else:
        with pytest.raises(Exception) as info:
            d.predict(table[170:], prediction_type=prediction_type)
        assert info.value.args == (_message(error, prediction_type),)


def test_sliding_window_prediction_type(table):
    d = Dosparel(target_columns=[0, 1], lookback_win=4, n_jobs=1, prediction_win=3).fit(table[:170])
    np.testing.assert_array_equal(d.predict(table[170:], prediction_type="Sliding_Window"),
                                  d.predict_multi_step_sliding_window(table[170:], 3))
    d.prediction_win = 1
    np.testing.assert_array_equal(d.predict(table[170:], prediction_type="sliding_window"),
                                  d.predict_sliding_window(table[170:]))
    d.prediction_win = 0
    with pytest.raises(Exception) as info:
        d.predict(table[170:], prediction_type="sliding_window")
    assert info.value.args == (_message("VARNEXTSLIBS0046E", "sliding_window"),)


def test_history_checks(table):
    d = Dosparel(target_columns=[0, 1], lookback_win=4, n_jobs=1).fit(table[:170])
    gap = table[170:].copy()
    gap[3, 1] = np.nan
    with pytest.raises(Exception) as info:
        d.predict(gap, prediction_type="nonsense")
    assert info.value.args == (_message("VARNEXTSLIBS0067E"),)
    with pytest.raises(Exception) as info:
        d.predict(table[170:, 0])  # one-dimensional: the column selection fails inside the target loop
    assert info.value.args[0].startswith(_message("VARNEXTSLIBS0055E", "x").split("x")[0])


def test_a_parallel_forecast_of_too_few_columns_fails_with_the_indexing_error(table):
    d = Dosparel(target_columns=[0, 1], lookback_win=4, n_jobs=2).fit(table[:170])
    for rows in (table[170:, 0], table[170:, :1]):
        with pytest.raises(IndexError, match="X has 1 column, but .* need 2"):
            d.predict(rows)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_intervals(table, n_jobs):
    d = Dosparel(feature_columns=[0, 1, 2], target_columns=[2, 0], lookback_win=4, prediction_win=6,
                 n_jobs=n_jobs).fit(table[:170])
    band = d.predict_proba()
    assert band.shape == (6, 2, 2)
    for j in range(2):
        np.testing.assert_allclose(band[:, j, :], d.trained_models[j].predict_interval())
    with_data = d.predict_proba(table[170:])
    assert with_data.shape == (6, 2, 2)
    for j, c in enumerate((2, 0)):
        np.testing.assert_allclose(with_data[:, j, :], d.trained_models[j].predict_interval(table[170:, [c]]))


@pytest.mark.parametrize("feature_columns", [None, [0, 1, 2, 3]])
def test_sliding_windows_join_targets_as_columns(table, feature_columns):
    d = Dosparel(feature_columns=feature_columns, target_columns=[0, 1, 3], lookback_win=4, n_jobs=2).fit(table[:170])
    new = table[170:]
    exo = [] if feature_columns is None else [2]
    one = d.predict_sliding_window(new)
    assert one.shape == (30, 3) and len(d.ret_ans) == 3
    for j, c in enumerate((0, 1, 3)):
        np.testing.assert_allclose(one[:, j], d.trained_models[j].predict_sliding_window(new[:, [c] + exo]))
    h = 3
    many = d.predict_multi_step_sliding_window(new, h)
    per_target = [d.trained_models[j].predict_multi_step_sliding_window(new[:, [c] + exo], h)
                  for j, c in enumerate((0, 1, 3))]
    windows = per_target[0].shape[0]
    assert many.shape == (windows * h, 3)
    for r in (0, windows - 1):
        for k in range(h):
            np.testing.assert_allclose(many[r * h + k], [p[r, k] for p in per_target])


def test_multi_step_needs_a_horizon(table):
    d = Dosparel(lookback_win=3, n_jobs=1).fit(table[:170])
    with pytest.raises(TypeError):
        d.predict_multi_step_sliding_window(table[170:])


@pytest.mark.parametrize("feature_columns,target_columns,expected", [
    ([0, 1, 2], [0], True), ([0, 1], [0, 1], False), ([1, 2], [0], False), (None, [0], False), ([0, 0], [0], True),
])
def test_exogenous_pipeline(feature_columns, target_columns, expected):
    d = Dosparel(feature_columns=feature_columns, target_columns=target_columns)
    assert d.is_exogenous_pipeline_ is expected and d.is_future_exogenous_pipeline_ is expected
    if expected:
        with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
            d._adjust_indices([3], [3])
        assert d.target_columns == target_columns
    else:
        d._adjust_indices([3], [3])
        assert (d.target_columns, d.feature_columns) == ([3], [3])
        d._adjust_indices()
        assert (d.target_columns, d.feature_columns) == ([], [])


@pytest.mark.parametrize("value,readable", [(10, True), (True, True), ("10", False), (10.5, False),
                                            (np.int64(10), False), ("AUTO", False)])
def test_lookback_window_property(value, readable):
    d = Dosparel()
    d.lookback_window = value
    assert d.is_auto_lookback_win_ is False and d.lookback_window_ is value
    if readable:
        assert d.lookback_window is value
    else:
        with pytest.raises(Exception) as info:
            d.lookback_window
        assert info.value.args == (_message("VARNEXTSLIBS0086E"),)


def test_old_pickles_load_with_defaults(table):
    d = Dosparel(target_columns=[0, 1], n_jobs=1).fit(table)
    state = dict(d.__getstate__())
    for name in ("lookback_window_", "is_auto_lookback_win_", "feature_columns", "time_column"):
        del state[name]
    old = Dosparel.__new__(Dosparel)
    old.__setstate__(state)
    assert (old.feature_columns, old.time_column) == (None, -1)
    assert old.lookback_window == 12 and old.lookback_window_ == "auto" and old.is_auto_lookback_win_
    restored = pickle.loads(pickle.dumps(d))
    np.testing.assert_array_equal(restored.predict(), d.predict())


class _InterleavedDosparel(Dosparel):
    """Runs another caller's prediction on other rows the first time a call stores its results,
    as a thread sharing the estimator can between the store and the join."""

    @property
    def ret_ans(self):
        return self.__dict__["ret_ans"]

    @ret_ans.setter
    def ret_ans(self, value):
        self.__dict__["ret_ans"] = value
        other = self.__dict__.pop("_other", None)
        if other is not None:
            other()


@pytest.mark.parametrize("predict", [
    pytest.param(lambda d, rows: d.predict_sliding_window(rows), id="sliding"),
    pytest.param(lambda d, rows: d.predict_multi_step_sliding_window(rows, 3), id="multi-step"),
])
def test_a_sliding_prediction_joins_its_own_results(table, predict):
    d = _InterleavedDosparel(target_columns=[0, 1], lookback_win=4, n_jobs=1).fit(table[:170])
    mine, others = table[170:190], table[140:170]
    expected = predict(d, mine)
    ran = []
    d._other = lambda: ran.append(predict(d, others))
    np.testing.assert_array_equal(predict(d, mine), expected)
    assert len(ran) == 1 and not np.array_equal(ran[0], expected)  # the other call ran between, on other rows


def test_forecasts_and_intervals_of_many_targets_are_joined_by_column():
    """30,000 per-target forecasts become one column each, in target order, and so do their
    intervals (joined target by target, the copying grew with the square of the count)."""
    n = 30_000
    preds = [np.arange(4.0) + 10 * t for t in range(n)]
    joined = dosparel_module._join_columns(preds, n)
    assert joined.shape == (4, n)
    assert np.array_equal(joined, np.column_stack(preds))
    intervals = [np.column_stack((p, p + 1)) for p in preds[:3000]]
    stacked = dosparel_module._join_intervals(intervals)
    assert stacked.shape == (4, 3000, 2)
    assert np.array_equal(stacked, np.stack(intervals, axis=1))


@pytest.mark.parametrize("features, targets", [
    (None, [True]),  # a list of booleans was a mask of the columns: [True] took none of three
    (None, [True, False]),
    ([True, False, 2], [True, False]),
    ([0, np.uint64(1), 2], [np.uint64(1), 0]),  # unsigned beside signed: a float index, refused
])
def test_column_positions_of_any_integer_kind_pick_the_columns_of_their_values(features, targets):
    rng = np.random.default_rng(3)
    X = 5 + np.cumsum(rng.normal(size=(80, 3)), axis=0)
    plain = Dosparel(feature_columns=None if features is None else [int(c) for c in features],
                     target_columns=[int(c) for c in targets], lookback_win=4, prediction_win=2).fit(X)
    odd = Dosparel(feature_columns=features, target_columns=targets, lookback_win=4, prediction_win=2).fit(X)
    np.testing.assert_array_equal(odd.predict(X), plain.predict(X))
    np.testing.assert_array_equal(odd.predict_sliding_window(X[-10:]), plain.predict_sliding_window(X[-10:]))
