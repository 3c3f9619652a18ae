"""Windowed target-transformed regressor: training, the three prediction roads, the
exogenous road with future values, errors and persistence."""

import logging
import pickle
import subprocess
import sys

import numpy as np
import pytest
from sklearn import config_context
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Lasso, LinearRegression, Ridge
from sklearn.multioutput import MultiOutputRegressor
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import MaxAbsScaler, MinMaxScaler, RobustScaler, StandardScaler
from sklearn.tree import DecisionTreeRegressor
from statsmodels.tsa.api import VAR

from varnex_ts_libs.sklearn import jorvakel
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor, get_future_exogenous_input
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowExogenousTransformer, SmallDataWindowTransformer
from varnex_ts_libs.utils.messages.messages import Messages

L, H = 4, 5


def _msg(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


@pytest.fixture(scope="module")
def series():
    """Three coupled stationary series and one exogenous driver, 120 rows."""
    rng = np.random.default_rng(7)
    n = 120
    x = np.zeros((n, 4))
    x[:, 3] = np.sin(np.arange(n) / 5.0) + 0.3 * rng.normal(size=n)
    for t in range(1, n):
        x[t, 0] = 0.5 * x[t - 1, 0] + 0.2 * x[t - 1, 1] + 0.4 * x[t, 3] + rng.normal()
        x[t, 1] = -0.3 * x[t - 1, 0] + 0.6 * x[t - 1, 1] + rng.normal()
        x[t, 2] = 0.1 * x[t - 1, 1] + 0.7 * x[t - 1, 2] - 0.2 * x[t - 1, 3] + rng.normal()
    return x + np.array([5.0, -2.0, 1.0, 0.0])


def _pipeline(first=None, svr=False, lookback=L):
    steps = [("window", first or SmallDataWindowTransformer(lookback_window=lookback)), ("impute", SimpleImputer())]
    if svr:
        steps.append(("scale", StandardScaler()))
    steps.append(("est", LinearRegression()))
    return Pipeline(steps)


def _regressor(features=None, targets=None, pipeline=None, **kwargs):
    kwargs.setdefault("lookback_window", L)
    kwargs.setdefault("prediction_horizon", H)
    return VarnexWindowTransformedTargetRegressor(
        feature_columns=features, target_columns=targets, regressor=pipeline or _pipeline(), **kwargs
    )


# ----------------------------------------------------------------- reference roads


def _origin_window(history, lookback, ahead=None):
    """Lag window of the last row of `history` (oldest lag first, NaN before the data),
    followed by the look-ahead values."""
    m = history.shape[1]
    rows = [history[len(history) - lookback + b] if len(history) - lookback + b >= 0 else np.full(m, np.nan)
            for b in range(lookback)]
    window = np.concatenate(rows)
    return window if ahead is None else np.concatenate((window, ahead))


def _reference_exog(reg, X, future, lookahead_columns=None):
    """Recursive forecast from every row of X as origin, one origin at a time: targets of
    later time points are the predictions, exogenous values come from X and then `future`."""
    features, targets = list(reg.feature_columns), list(reg.target_columns)
    Xf = X[:, features]
    n, horizon = len(Xf), reg.prediction_horizon
    steps = reg.regressor_.steps
    first, imputer, estimator = steps[0][1], steps[1][1], steps[-1][-1]
    scaler = steps[2][1] if len(steps) > 3 else None
    lookback = first.window_transformer.lookback_window if lookahead_columns is not None else first.lookback_window
    exog = [i for i, c in enumerate(features) if c not in targets]

    out = np.empty((n, horizon * len(targets)))
    for r in range(n):
        history = Xf[: r + 1].copy()
        for k in range(horizon):
            ahead = None
            if lookahead_columns is not None:
                t = r + k + 1
                row = Xf[t].copy() if t < n else np.full(len(features), np.nan)
                if t >= n:
                    row[exog] = future[t - n]
                ahead = row[lookahead_columns]
            w = imputer.transform(_origin_window(history, lookback, ahead)[None, :])
            if scaler is not None:
                w = scaler.transform(w)
            pred = np.atleast_2d(estimator.predict(w)).reshape(1, -1)[0]
            out[r, k * len(targets):(k + 1) * len(targets)] = pred
            t = r + k + 1
            nxt = np.full(len(features), np.nan)
            for i, c in enumerate(features):
                if c in targets:
                    nxt[i] = pred[targets.index(c)]
            if exog:
                nxt[exog] = Xf[t, exog] if t < n else future[t - n]
            history = np.vstack((history, nxt))
    return out


class _FixedLinear(RegressorMixin, BaseEstimator):
    """A linear map with given coefficients; fitting leaves them as they are."""

    def __init__(self, coef=None, intercept=None):
        self.coef = coef
        self.intercept = intercept

    def fit(self, X, y):
        return self

    def predict(self, X):
        return X @ self.coef.T + self.intercept


# ------------------------------------------------------------------ construction


# ------------------------------------------------------- windows imputed in place


def _fit_both_roads(reg, X, monkeypatch):
    """`reg` fitted on the in-place road (where it applies) and a clone fitted on the plain road, and
    whether the first took the in-place road."""
    original = VarnexWindowTransformedTargetRegressor._fit_windows_in_place
    taken = []
    with monkeypatch.context() as m:
        m.setattr(VarnexWindowTransformedTargetRegressor, "_fit_windows_in_place",
                  lambda self, X, y: taken.append(original(self, X, y)) or taken[-1])
        fast = clone(reg).fit(X, X)
        m.setattr(VarnexWindowTransformedTargetRegressor, "_fit_windows_in_place", lambda self, X, y: False)
        plain = clone(reg).fit(X, X)
    return fast, plain, taken == [True]


def _gappy(series):
    X = series.copy()
    X[[3, 17, 18, 60], 3] = np.nan  # gaps in the exogenous column only (targets must be finite)
    return X


@pytest.mark.parametrize("case", [
    pytest.param(dict(), id="ridge"),
    pytest.param(dict(features=[0, 1, 2, 3], targets=[0, 2], gaps=True), id="exogenous-with-gaps"),
    pytest.param(dict(scaler=StandardScaler(), estimator=LinearRegression()), id="scaler-linear"),
    pytest.param(dict(estimator=MultiOutputRegressor(Ridge(alpha=0.3))), id="per-output-ridge"),
    pytest.param(dict(estimator=KNeighborsRegressor(3), cached=True), id="neighbours-cached-tail"),
    # A gap in the kept tail: the window step puts the tail in front even of the training table,
    # so the first rows' windows reach into it; the one-pass road ignored that and trained another model.
    pytest.param(dict(features=[0, 1, 2, 3], targets=[0, 2], cached=True, tail_gap=True), id="cached-tail-with-a-gap"),
    pytest.param(dict(features=[0, 1, 2, 3], targets=[1], empty=True), id="lag-column-without-values"),
    pytest.param(dict(features=[0], targets=[0], lookback=1), id="one-column-window"),
])
def test_windows_imputed_in_place_give_the_plain_roads_model(series, monkeypatch, case):
    X = _gappy(series) if case.get("gaps") else series.copy()
    if case.get("empty"):
        X[:-3, 3] = np.nan  # the oldest lags of column 3 hold no value: the imputer's own rules apply
    if case.get("tail_gap"):
        X[-2, 3] = np.nan
    lookback = case.get("lookback", L)
    steps = [("window", SmallDataWindowTransformer(lookback_window=lookback,
                                                   cache_last_window_trainset=case.get("cached", False))),
             ("impute", SimpleImputer())]
    if "scaler" in case:
        steps.append(("scale", case["scaler"]))
    steps.append(("est", case.get("estimator", Ridge(alpha=0.5))))
    reg = _regressor(case.get("features", [0, 1, 2]), case.get("targets", [0, 1, 2]), Pipeline(steps),
                     lookback_window=lookback)
    fast, plain, in_place = _fit_both_roads(reg, X, monkeypatch)
    assert in_place is not (case.get("empty", False) or case.get("tail_gap", False))

    fast_steps, plain_steps = fast.regressor_.steps, plain.regressor_.steps
    assert [(n, type(s)) for n, s in fast_steps] == [(n, type(s)) for n, s in plain_steps]
    assert repr(fast_steps[-1][1].get_params()) == repr(plain_steps[-1][1].get_params())  # copy_X restored
    fast_imputer, plain_imputer = fast_steps[1][1], plain_steps[1][1]
    assert fast_imputer.__dict__.keys() == plain_imputer.__dict__.keys()
    for key, value in plain_imputer.__dict__.items():
        if isinstance(value, (np.ndarray, float)):
            np.testing.assert_array_equal(fast_imputer.__dict__[key], value)
        else:
            assert fast_imputer.__dict__[key] == value, key
    np.testing.assert_allclose(fast.forecasts_, plain.forecasts_, rtol=0, atol=1e-10)
    later = _gappy(series)[80:] if case.get("gaps") else series[80:]
    np.testing.assert_allclose(fast.predict(later, prediction_type="rowwise_2d"),
                               plain.predict(later, prediction_type="rowwise_2d"), rtol=0, atol=1e-10)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(fast)).regressor_.steps[1][1].statistics_,
                                  plain_imputer.statistics_)


@pytest.mark.parametrize("imputer", [SimpleImputer(strategy="median"), SimpleImputer(add_indicator=True),
                                     SimpleImputer(missing_values=-1.0)])
def test_other_imputers_keep_the_plain_road(series, imputer):
    reg = _regressor([0, 1, 2], [0, 1, 2], Pipeline([("window", SmallDataWindowTransformer(lookback_window=L)),
                                                     ("impute", imputer), ("est", Ridge())]))
    assert reg._fit_windows_in_place(series, series) is False
    assert not hasattr(reg, "regressor_")


@pytest.mark.parametrize(
    "features,targets,exogenous",
    [([0, 1, 2], [2, 0, 1], False), ([0, 1, 2], [0], True), ([0, 0, 1], [1, 0], False),
     ([0, 1], [], False), ([0, 1], None, False), (None, None, False)],
)
def test_exogenous_flag(features, targets, exogenous):
    reg = VarnexWindowTransformedTargetRegressor(feature_columns=features, target_columns=targets)
    assert reg.is_exogenous_pipeline_ is exogenous


def test_defaults_and_printed_form():
    reg = VarnexWindowTransformedTargetRegressor()
    assert reg.get_params() == {
        "feature_columns": None, "target_columns": None, "regressor": None, "lookback_window": 10,
        "prediction_horizon": 1, "scaling_func": None, "inverse_scaling_func": None, "check_inverse": False,
        "short_name": "", "one_shot": False, "row_mean_center": False, "estimator_prediction_type": "forecast",
        "time_column": -1, "random_state": 42,
    }
    assert (reg.debug, reg.use_target_columns_, reg.transformer, reg.exogenous_imputer, reg.forecasts_) == (
        False, True, None, None, None)
    assert reg.get_estimators == [None]
    pipe = _pipeline()
    assert repr(_regressor(pipeline=pipe)) == str(pipe)


@pytest.mark.parametrize("features,targets,centred", [
    (None, None, False), ([0, 1, 2, 3], [0, 1], False), ([0, 1, 2], [0, 1, 2], True),
], ids=["plain", "exogenous", "row-centred"])
def test_regressor_without_steps_fails_before_training(series, features, targets, centred):
    """regressor None, or an estimator without pipeline steps: the forecasts after the training
    data read the steps of the trained pipeline, so fit fails, before any training."""
    data = series if features is None else series[:, :max(features) + 1]
    for regressor in (None, LinearRegression()):
        reg = VarnexWindowTransformedTargetRegressor(
            feature_columns=features, target_columns=targets, regressor=regressor, lookback_window=L,
            prediction_horizon=H, row_mean_center=centred)
        layout = "of the estimator alone when row_mean_center is true" if centred else "whose steps .*"
        with pytest.raises(AttributeError, match="regressor must be a Pipeline " + layout + ", not "
                           + type(regressor).__name__ + ": the forecasts read its steps"):
            reg.fit(data, None)
        assert reg.regressor is regressor and not hasattr(reg, "regressor_")


@pytest.mark.parametrize("steps,found", [
    ([("est", LinearRegression())],
     "[est (LinearRegression)] (the estimator alone serves row_mean_center=True only)"),
    ([("window", SmallDataWindowTransformer(lookback_window=L)), ("est", DecisionTreeRegressor(max_depth=3))],
     "[window (SmallDataWindowTransformer), est (DecisionTreeRegressor)]"),
    ([("window", SmallDataWindowTransformer(lookback_window=L)), ("impute", "passthrough"),
      ("est", DecisionTreeRegressor(max_depth=3))],
     "[window (SmallDataWindowTransformer), impute (passthrough), est (DecisionTreeRegressor)]"),
], ids=["estimator-alone", "no-imputer", "passthrough-imputer"])
@pytest.mark.parametrize("features,targets", [(None, None), ([0, 1, 2, 3], [0, 1])], ids=["plain", "exogenous"])
def test_pipeline_the_forecasts_cannot_read_fails_before_training(series, steps, found, features, targets):
    """Outside row centring the forecasts take the window transformer and the imputer from the
    first two steps: such a pipeline (the estimator alone, no imputer, a passthrough imputer with
    an estimator that takes the NaN lags) trained and then failed at the end of fit, with a bare
    IndexError for the estimator alone."""
    reg = _regressor(features, targets, pipeline=Pipeline(steps))
    with pytest.raises(AttributeError) as info:
        reg.fit(series, None)
    assert str(info.value).endswith(": the forecasts read the first two steps and the last by position, but its "
                                    "steps are " + found)
    assert not hasattr(reg, "regressor_") and reg.forecasts_ is None


@pytest.mark.parametrize(
    "kwargs,error,text",
    [({"time_column": 0}, Exception, _msg("VARNEXTSLIBS0058E")),
     ({"time_column": -2}, Exception, _msg("VARNEXTSLIBS0058E")),
     ({"row_mean_center": True, "feature_columns": [0, 1], "target_columns": [0]}, RuntimeError,
      "Row mean center is not supported for exogenous use cases.")],
)
def test_refused_construction(kwargs, error, text):
    with pytest.raises(error) as info:
        VarnexWindowTransformedTargetRegressor(**kwargs)
    assert str(info.value) == text


def test_one_step_target():
    reg = VarnexWindowTransformedTargetRegressor()
    assert reg.function(np.array([[1.0], [2], [4], [6]])).ravel().tolist() == [2, 4, 6, 4]
    two = np.array([[1.0, 10], [2, 20], [4, 30], [6, 40]])
    assert reg.function(two).tolist() == [[2, 20], [4, 30], [6, 40], [4, 30]]
    assert reg.inverse_function(two) is two
    centred = VarnexWindowTransformedTargetRegressor(row_mean_center=True)
    assert centred.function(two) is two


# ---------------------------------------------------------------------- training


@pytest.mark.parametrize(
    "kwargs,rows,error,text",
    [({"prediction_horizon": 2 ** 62}, 120, ValueError, "prediction_horizon=4611686018427387904 asks for a result of"),
     ({}, 1, ValueError, _msg("VARNEXTSLIBS0029E", L, H, 1)),
     ({"row_mean_center": True}, L, ValueError, _msg("VARNEXTSLIBS0029E", L, H, L)),
     ({"prediction_horizon": 0}, 120, ValueError, _msg("VARNEXTSLIBS0031E", 0)),
     ({"prediction_horizon": -3}, 120, ValueError, _msg("VARNEXTSLIBS0031E", 0)),
     ({"prediction_horizon": 2.0}, 120, TypeError, _msg("VARNEXTSLIBS0031E", 0)),
     ({"lookback_window": -5}, 120, ValueError, _msg("VARNEXTSLIBS0030E", 0)),
     ({"lookback_window": None}, 120, TypeError, _msg("VARNEXTSLIBS0030E", 0))],
    ids=["huge-horizon", "one-row", "row-centred-without-a-complete-window", "zero-horizon", "negative-horizon",
         "float-horizon", "negative-lookback", "no-lookback"],
)
def test_window_sizes_without_a_training_pair_are_refused(series, kwargs, rows, error, text):
    """Refused before any work: a horizon of 2**62 would otherwise roll for ever, one row has no
    one-step target and the row-centred road trains on complete windows only."""
    if kwargs.get("row_mean_center"):
        kwargs["pipeline"] = Pipeline([("est", LinearRegression())])
    with pytest.raises(error) as info:
        _regressor([0, 1, 2], [0, 1, 2], **kwargs).fit(series[:rows, :3], None)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("rows,lookback,horizon,features,targets", [
    (10, 10, 1, [0, 1, 2], [0, 1, 2]),  # as many rows as the lookback: every row is kept
    (2, L, 1, [0, 1], [0, 1]),  # two rows: one training pair
    (3, L, H, [0, 1, 2], [0]),  # fewer rows than the lookback, exogenous
    (20, L, 100, [0, 1], [0, 1]),  # a horizon longer than the data
], ids=["lookback-fills-rows", "two-rows", "short-exogenous", "horizon-beyond-rows"])
def test_short_tables_train_on_every_row(series, rows, lookback, horizon, features, targets):
    """The pipeline trains on every row, its imputer filling the lags before the first one, and
    the forecast rolls on over any horizon: the first step is the trained pipeline's prediction
    for the newest row, as the same pipeline fitted by hand on the one-step target gives it."""
    X = series[:rows]
    reg = _regressor(features, targets, lookback_window=lookback, prediction_horizon=horizon,
                     pipeline=_pipeline(lookback=lookback)).fit(X, None)
    np.testing.assert_array_equal(reg.cached_last_window_train_set_, X[-lookback:])
    assert reg.forecasts_.shape == (horizon, len(targets)) and np.isfinite(reg.forecasts_).all()
    target = SimpleImputer().fit_transform(np.vstack([X[1:, targets], np.full((1, len(targets)), np.nan)]))
    by_hand = _pipeline(lookback=lookback).fit(X[:, features], target if len(targets) > 1 else target.ravel())
    np.testing.assert_allclose(reg.forecasts_[0], np.ravel(by_hand.predict(X[:, features])[-1]), rtol=1e-10)


@pytest.mark.parametrize("features,targets,centred", [([0, 1], [0, 1], False), ([0, 1], [0, 1], True),
                                                      ([0, 1, 3], [0, 1], False)],
                         ids=["plain", "row-centred", "exogenous"])
@pytest.mark.parametrize("horizon", [0, -2, 1.5])
def test_horizon_changed_after_fit_is_refused_by_predict(series, features, targets, centred, horizon):
    pipeline = Pipeline([("est", KNeighborsRegressor())]) if centred else Pipeline(
        [("window", SmallDataWindowTransformer(lookback_window=L)), ("impute", SimpleImputer()),
         ("est", KNeighborsRegressor())])
    reg = _regressor(features, targets, pipeline, row_mean_center=centred).fit(series, None)
    reg.prediction_horizon = horizon
    for call in (lambda: reg.predict(series[:10]), lambda: reg.predict(),
                 lambda: reg.predict(series[:10], prediction_type="rowwise"),
                 lambda: reg.predict_rowwise_2d(series[:10])):
        with pytest.raises((ValueError, TypeError)) as info:
            call()
        assert str(info.value) == _msg("VARNEXTSLIBS0031E", 0)


_HUGE_HORIZON_CHILD = """
import ast
import resource
import sys
import numpy as np
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer

features, targets, estimator, centred, kind = sys.argv[1:]
features, targets, centred = ast.literal_eval(features), ast.literal_eval(targets), centred == "True"
estimator = KNeighborsRegressor() if estimator == "knn" else LinearRegression()
steps = [("est", estimator)] if centred else [
    ("window", SmallDataWindowTransformer(lookback_window=4)), ("impute", SimpleImputer()), ("est", estimator)]
t = np.arange(80.0)
X = np.column_stack([np.sin(t / 5), np.cos(t / 7), np.sin(t / 3), t / 80])
reg = VarnexWindowTransformedTargetRegressor(features, targets, Pipeline(steps), lookback_window=4,
                                             prediction_horizon=2, row_mean_center=centred).fit(X, None)
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, hard))
reg.prediction_horizon = 2 ** 40
try:
    reg.predict(X[:3], prediction_type=kind)
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize("features,targets,centred", [([0, 1], [0, 1], False), ([0, 1], [0, 1], True),
                                                      ([0, 1, 3], [0, 1], False)],
                         ids=["plain", "row-centred", "exogenous"])
@pytest.mark.parametrize("estimator", ["knn", "linear"])
@pytest.mark.parametrize("kind", ["forecast", "rowwise_2d"])
def test_horizon_beyond_memory_is_refused_before_the_first_step(features, targets, centred, estimator, kind):
    # The roads that predict step by step ran until memory ended; in a child interpreter with a
    # capped address space, so that a missing check fails by its timeout instead.
    args = [str(features), str(targets), estimator, str(centred), kind]
    done = subprocess.run([sys.executable, "-c", _HUGE_HORIZON_CHILD, *args], capture_output=True, text=True,
                          timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("prediction_horizon=1099511627776 asks for a result of")


@pytest.mark.parametrize("rows,kept", [(10, slice(0, 10)), (11, slice(1, 11)), (12, slice(2, 12)), (15, slice(5, 15))])
def test_fit_keeps_the_newest_rows(series, rows, kept):
    X = series[:rows]
    reg = _regressor([0, 1], [0, 1], lookback_window=10, prediction_horizon=2,
                     pipeline=_pipeline(lookback=3)).fit(X, None)
    np.testing.assert_array_equal(reg.cached_last_window_train_set_, X[kept])
    assert reg.cached_last_window_train_set_.shape[1] == 4


def test_fit_fills_columns_and_needs_both_lists(series):
    reg = _regressor().fit(series[:, :3], None)
    assert reg.feature_columns == [0, 1, 2] and reg.target_columns is reg.feature_columns
    assert reg.forecasts_.shape == (H, 3)
    with pytest.raises(ValueError, match="they must both be specified"):
        _regressor([0, 1], None).fit(series, None)


def test_exogenous_imputer_holds_training_means(series):
    reg = _regressor([2, 0, 1], [1], prediction_horizon=3).fit(series, None)
    np.testing.assert_allclose(reg.exogenous_imputer.statistics_, series[:, [2, 0]].mean(axis=0))
    plain = _regressor([0, 1], [0, 1]).fit(series, None)
    assert plain.exogenous_imputer is None


# ---------------------------------------------------------------- plain road


@pytest.mark.parametrize("targets", [[0, 1, 2], [2, 0, 1], [1, 2, 0]])
def test_recursive_forecast_matches_statsmodels_var(series, targets):
    """The rolled forecast of a linear one-step map is the VAR forecast of statsmodels,
    whatever the order of the target columns."""
    data = series[:, :3]
    var = VAR(data).fit(L, trend="c")
    coef = np.hstack([var.coefs[L - 1 - b] for b in range(L)])  # block b is lag L - b
    est = _FixedLinear(coef=coef[targets], intercept=var.intercept[targets])
    pipe = Pipeline([("window", SmallDataWindowTransformer(lookback_window=L)), ("impute", SimpleImputer()),
                     ("est", est)])
    reg = _regressor([0, 1, 2], targets, pipeline=pipe).fit(data, None)
    np.testing.assert_allclose(reg.forecasts_, var.forecast(data[-L:], steps=H)[:, targets], rtol=1e-10)
    new = data[-2:] + 0.5
    expected = var.forecast(np.vstack((data, new))[-L:], steps=H)[:, targets]
    np.testing.assert_allclose(reg.predict(new), expected, rtol=1e-10)


def _roll_with_pipeline_predict(pipe, history, horizon):
    """Recursive forecast of the last row of `history`: every step is `Pipeline.predict` of the
    grown series, whose last window is the step's window."""
    history = history.copy()
    out = []
    for _ in range(horizon):
        pred = np.atleast_2d(pipe.predict(history))[-1].reshape(-1)
        out.append(pred)
        history = np.vstack((history, pred))
    return np.concatenate(out)


MIDDLE_STEPS = {
    "linear, no scaler": ([], LinearRegression()),
    "ridge after a standard scaler": ([StandardScaler()], Ridge(alpha=3.0)),
    "per-output lasso after min-max and robust scalers": (
        [MinMaxScaler(), RobustScaler()], MultiOutputRegressor(Lasso(alpha=0.01))),
    "linear after a clipping scaler": ([MinMaxScaler(clip=True)], LinearRegression()),
    "neighbours after max-abs scaling": ([MaxAbsScaler()], KNeighborsRegressor(n_neighbors=3)),
}


@pytest.mark.parametrize("case", list(MIDDLE_STEPS))
@pytest.mark.parametrize("short_name", ["SVM", "SVR", ""])
def test_steps_between_imputer_and_estimator_are_applied_whatever_the_name(series, case, short_name):
    """Every step between the imputer and the estimator takes part in each rolled step, and the
    display name plays no part: forecasts equal `Pipeline.predict` of each step's window."""
    middle, estimator = MIDDLE_STEPS[case]
    steps = [("window", SmallDataWindowTransformer(lookback_window=L)), ("impute", SimpleImputer())]
    steps += [("mid%d" % i, clone(step)) for i, step in enumerate(middle)]
    steps.append(("est", clone(estimator)))
    data = series[:, :3]
    reg = _regressor(pipeline=Pipeline(steps), short_name=short_name).fit(data[:100], None)
    pipe = reg.regressor_
    expected = _roll_with_pipeline_predict(pipe, data[:100], H).reshape(H, 3)
    np.testing.assert_allclose(reg.forecasts_, expected, rtol=1e-10, atol=1e-10)
    new = data[100:108]
    np.testing.assert_allclose(reg.predict(new), _roll_with_pipeline_predict(pipe, data[:108], H).reshape(H, 3),
                               rtol=1e-10, atol=1e-10)
    # Every origin of the row-wise road, each against its own history.
    rowwise = reg.predict(new, prediction_type="rowwise")
    for r in (0, 5, 7):
        np.testing.assert_allclose(rowwise[r].reshape(-1),
                                   _roll_with_pipeline_predict(pipe, data[:101 + r], H), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("middle", [[], [StandardScaler()]], ids=["bare", "scaled"])
def test_linear_exogenous_road_matches_the_estimators_own_prediction(series, middle):
    """The exogenous road with a linear estimator: the same forecasts as with the estimator's own
    `predict` (reached through a subclass that the coefficient road does not recognise)."""

    class OwnRidge(Ridge):
        pass

    def fitted(estimator):
        steps = [("window", SmallDataWindowTransformer(lookback_window=L)), ("impute", SimpleImputer())]
        steps += [("mid", clone(m)) for m in middle] + [("est", estimator)]
        return _regressor([0, 1, 2, 3], [2, 0], pipeline=Pipeline(steps)).fit(series[:90], None)

    fast, own = fitted(Ridge(alpha=0.5)), fitted(OwnRidge(alpha=0.5))
    X, future = series[90:], np.linspace(0.0, 1.0, H)[:, None]
    np.testing.assert_allclose(fast.forecasts_, own.forecasts_, rtol=1e-10, atol=1e-12)
    for kind in ("forecast", "rowwise_2d"):
        np.testing.assert_allclose(fast.predict(X, prediction_type=kind, supporting_features=future),
                                   own.predict(X, prediction_type=kind, supporting_features=future),
                                   rtol=1e-10, atol=1e-12)


def test_rowwise_roads_agree(series):
    reg = _regressor(prediction_horizon=2).fit(series[:100, :3], None)
    new = series[100:104, :3]
    three_d = reg.predict(new, prediction_type="rowwise")
    two_d = reg.predict(np.vstack((reg.cached_last_window_train_set_, new)), prediction_type="rowwise_2d")
    assert three_d.shape == (4, 2, 3) and two_d.shape == (L + 4, 6)
    np.testing.assert_allclose(three_d.reshape(4, -1), two_d[L:])
    # No new row: the empty forecast table cannot be reshaped into steps by targets.
    with pytest.raises(ValueError, match="reshape"):
        reg.predict(new[:0], prediction_type="rowwise")
    # The forecast of the newest row is the last row-wise forecast.
    np.testing.assert_allclose(reg.predict(new), three_d[-1])
    assert reg.predict() is reg.forecasts_
    # Future values given to a pipeline without exogenous columns are checked, then not used.
    assert reg.predict(supporting_features=np.ones((2, 0))) is reg.forecasts_


@pytest.mark.parametrize("exogenous,lines_per_step", [(False, 3), (True, 4)])
def test_debug_prints_per_call_and_step(series, capsys, exogenous, lines_per_step):
    reg = _regressor([0, 1, 2, 3], [0, 1, 2] if exogenous else [0, 1, 2, 3]).fit(series, None)
    capsys.readouterr()
    reg.debug = True
    reg.predict(series[-2:])
    lines = capsys.readouterr().out.splitlines()
    labels = [line.split()[0] for line in lines if line[:1].isalpha()]
    assert labels[:2] == ["targets:", "exogenous:"]
    assert labels.count("yt") == H and len([x for x in labels if x in ("Xt:", "yt", "yt:")]) == lines_per_step * H


def test_plain_road_rolls_exogenous_values_after_adjusted_columns(series):
    """Columns laid out anew after construction: the flag stays, the plain road rolls the
    exogenous columns with the training means beyond the data."""
    reg = _regressor([0, 1, 2, 3], [0, 1, 2, 3])
    reg._adjust_indices(target_columns=[2, 0], feature_columns=[0, 1, 2, 3])
    reg.fit(series, None)
    assert not reg.is_exogenous_pipeline_
    X = series[60:80]
    got = reg.predict(X, prediction_type="rowwise_2d")
    ref = _reference_exog(reg, X, np.tile(series[:, [1, 3]].mean(axis=0), (H, 1)))
    # Origins with complete windows: the plain road imputes only the given rows' windows.
    np.testing.assert_allclose(got[L - 1:], ref[L - 1:], rtol=1e-9)


def test_exogenous_flag_after_columns_laid_out_without_exogenous_ones(series):
    """Built with an exogenous column, then laid out anew with the features the targets: the flag
    stays, and fit failed after the training when it fitted the exogenous imputer on no column."""
    reg = _regressor([0, 1, 2, 3], [0, 1])
    reg._adjust_indices(target_columns=[0, 1], feature_columns=[0, 1])
    reg.fit(series[:100], None)
    plain = _regressor([0, 1], [0, 1]).fit(series[:100], None)
    assert reg.is_exogenous_pipeline_ and reg.exogenous_imputer is None
    np.testing.assert_allclose(reg.forecasts_, plain.forecasts_, rtol=1e-9)
    np.testing.assert_allclose(reg.predict(series[100:]), plain.predict(series[100:]), rtol=1e-9)


# ------------------------------------------------------------- exogenous road


EXOG_CASES = {
    "lag-window": dict(first=lambda: SmallDataWindowTransformer(lookback_window=L), ahead=None),
    "look-ahead": dict(first=lambda: SmallDataWindowExogenousTransformer(lookback_window=L, lookahead_columns=[3]),
                       ahead=[3]),
    "look-ahead-svr": dict(first=lambda: SmallDataWindowExogenousTransformer(lookback_window=L,
                                                                             lookahead_columns=[3]),
                           ahead=[3], svr=True),
    "short-window-cached-tail": dict(
        first=lambda: SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True), ahead=None,
        lookback=3),
}


@pytest.mark.parametrize("case", list(EXOG_CASES))
@pytest.mark.parametrize("targets", [[0, 1, 2], [2, 0, 1]])
@pytest.mark.parametrize("given_future", [False, True])
def test_exogenous_road(series, case, targets, given_future):
    setup = EXOG_CASES[case]
    svr = setup.get("svr", False)
    pipe = _pipeline(first=setup["first"](), svr=svr)
    reg = _regressor([0, 1, 2, 3], targets, pipeline=pipe, short_name="SVR" if svr else "").fit(series[:90], None)
    X = series[90:]
    future = None
    if given_future:
        future = np.linspace(-1.0, 1.0, H)[:, None]
        future[2, 0] = np.nan  # a missing future value becomes the training mean
    got = reg.predict(X, prediction_type="rowwise_2d", supporting_features=future)
    filled = np.tile(series[:90, 3].mean(), (H, 1)) if future is None else np.where(
        np.isnan(future), series[:90, 3].mean(), future)
    ref = _reference_exog(reg, X, filled, setup["ahead"])
    np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-12)
    # The batched windows and the per-segment transforms give the same numbers.
    per_segment = reg._roll_segments(X, future if given_future else None, batched=False)
    np.testing.assert_allclose(got, per_segment, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("cached", [False, True])
def test_batched_windows_of_a_window_longer_than_the_segment(series, cached):
    """The pipeline's window reaches before the segment: NaN there (or the training
    tail, which only the per-segment transforms can supply)."""
    first = SmallDataWindowTransformer(lookback_window=L + 3, cache_last_window_trainset=cached)
    reg = _regressor([0, 1, 2, 3], [1, 2], pipeline=_pipeline(first=first)).fit(series[:100], None)
    X = series[100:]
    np.testing.assert_allclose(reg._roll_segments(X, None, batched=True),
                               reg._roll_segments(X, None, batched=False), rtol=1e-12, atol=1e-12)


def test_exogenous_orders_give_the_same_forecast(series):
    base = _regressor([0, 1, 2, 3], [0, 1, 2]).fit(series, None)
    permuted = _regressor([0, 1, 2, 3], [2, 0, 1]).fit(series, None)
    np.testing.assert_allclose(permuted.forecasts_, base.forecasts_[:, [2, 0, 1]], rtol=1e-9)


@pytest.mark.parametrize("n", [1, 2])
def test_exogenous_look_ahead_with_few_rows(series, n):
    """A single given row is the origin of its own segment; its look-ahead carries the future."""
    first = SmallDataWindowExogenousTransformer(lookback_window=L, lookahead_columns=[3])
    reg = _regressor([0, 1, 2, 3], [0, 1, 2], pipeline=_pipeline(first=first)).fit(series, None)
    X = series[-n:]
    future = np.full((H, 1), 0.25)
    got = reg.predict_rowwise_2d(X, supporting_features=future)
    np.testing.assert_allclose(got, _reference_exog(reg, X, future, [3]), rtol=1e-9)
    np.testing.assert_allclose(got, reg._roll_segments(X[:, [0, 1, 2, 3]], future, batched=False), rtol=1e-12)


@pytest.mark.parametrize("look_ahead", [False, True], ids=["window", "look-ahead"])
def test_exogenous_forecast_of_a_long_history_reads_the_last_segment_only(address_space_cap, look_ahead):
    """The forecast after the last row rolls one origin, but its segments were cut for every kept
    row first: 20000 kept rows (a lag window of 3) asked for about 9 GiB and failed."""
    rows, kept = 20010, 20000
    t = np.arange(rows, dtype=np.float64)
    X = np.column_stack([np.sin(t / 9), np.cos(t / 13), np.sin(t / 5)])
    first = SmallDataWindowExogenousTransformer(lookback_window=3, lookahead_columns=[2]) if look_ahead else None
    reg = _regressor([0, 1, 2], [0, 1], pipeline=_pipeline(first=first, lookback=3), lookback_window=kept,
                     prediction_horizon=3).fit(X[:-4], None)
    # The window of 3 rows reads no further back than the last 8 rows.
    np.testing.assert_allclose(reg.forecasts_, reg.predict_rowwise_2d(X[-12:-4])[-1].reshape(3, 2), rtol=1e-9)
    future = np.array([[0.5], [np.nan], [-0.5]])
    np.testing.assert_allclose(reg.predict(X[-4:], supporting_features=future),
                               reg.predict_rowwise_2d(X[-12:], supporting_features=future)[-1].reshape(3, 2),
                               rtol=1e-9)


def test_look_ahead_column_counted_from_the_end(series):
    """The transformer takes -1 as the last column; the batched windows handed it to the kernel,
    which takes positions only, and fit raised IndexError."""
    def fitted(column):
        first = SmallDataWindowExogenousTransformer(lookback_window=L, lookahead_columns=[column])
        return _regressor([0, 1, 2, 3], [0, 1, 2], pipeline=_pipeline(first=first)).fit(series[:100], None)

    by_position, from_end = fitted(3), fitted(-1)
    future = np.full((H, 1), 0.25)
    np.testing.assert_allclose(from_end.forecasts_, by_position.forecasts_, rtol=1e-9)
    np.testing.assert_allclose(from_end.predict_rowwise_2d(series[100:], supporting_features=future),
                               by_position.predict_rowwise_2d(series[100:], supporting_features=future), rtol=1e-9)


def test_exogenous_forecast_uses_supporting_features(series):
    reg = _regressor([0, 1, 2, 3], [0, 1, 2]).fit(series[:100], None)
    future = np.full((H, 1), 3.0)
    with_future = reg.predict(supporting_features=future)
    expected = _reference_exog(reg, series[100 - L:100], future)[-1].reshape(H, 3)
    np.testing.assert_allclose(with_future, expected, rtol=1e-9)
    assert not np.allclose(with_future, reg.forecasts_)


def test_future_block_padding_and_column_check():
    imputer = SimpleImputer().fit(np.array([[1.0, 10.0], [3.0, 30.0]]))
    X = np.array([[0.0, 5.0, 50.0]])
    block = get_future_exogenous_input(imputer, np.array([[7.0, np.nan]]), X, [1, 2], 3)
    np.testing.assert_array_equal(block, [[7, 20], [2, 20], [2, 20]])
    np.testing.assert_array_equal(get_future_exogenous_input(imputer, None, X, [1, 2], 1), [[2, 20]])
    with pytest.raises(AssertionError, match="shape\\[1\\] is incorrect"):
        get_future_exogenous_input(imputer, np.ones((3, 1)), X, [1, 2], 3)


# ------------------------------------------------------------- row centring


def _reference_row_centred(estimator, history, horizon, lookback):
    """Per-series windows of the last row, standardised by their own statistics, one
    step at a time; each series takes its own prediction as newest value."""
    windows = history[-lookback:].T.copy()  # series x lookback
    out = []
    for _ in range(horizon):
        mu = windows.mean(axis=1, keepdims=True)
        sd = windows.std(axis=1, keepdims=True)
        pred = estimator.predict(((windows - mu) / sd).reshape(1, -1)).reshape(-1, 1)
        pred = pred * sd + mu
        out.append(pred[:, 0])
        windows = np.hstack((windows[:, 1:], pred))
    return np.array(out)


@pytest.mark.parametrize("targets", [[0, 1, 2], [2, 0, 1]])
def test_row_centred_forecast(series, targets):
    data = series[:, :3]
    reg = _regressor([0, 1, 2], targets, pipeline=Pipeline([("est", LinearRegression())]),
                     row_mean_center=True).fit(data, None)
    ref = _reference_row_centred(reg.regressor_.steps[-1][-1], data, H, L)
    np.testing.assert_allclose(reg.forecasts_, ref[:, targets], rtol=1e-9)
    # Each block is trained on its own series' next value: the model is the same for every order.
    plain = _regressor([0, 1, 2], [0, 1, 2], pipeline=Pipeline([("est", LinearRegression())]),
                       row_mean_center=True).fit(data, None)
    np.testing.assert_allclose(reg.forecasts_, plain.forecasts_[:, targets], rtol=1e-9)
    assert reg.predict(data[-6:], prediction_type="rowwise").shape == (6, H, 3)


@pytest.mark.parametrize("pipeline", [
    _pipeline(), Pipeline([("window", SmallDataWindowTransformer(lookback_window=L)), ("est", LinearRegression())]),
], ids=["three-steps", "window-and-estimator"])
def test_row_centred_road_needs_a_bare_regressor(series, pipeline):
    """Refused before training: a window step and an estimator that takes no NaN failed the
    training on the NaN lags of the windows of windows instead."""
    reg = _regressor(pipeline=pipeline, row_mean_center=True)
    with pytest.raises(ValueError) as info:
        reg.fit(series[:, :2], None)
    assert str(info.value) == _msg("VARNEXTSLIBS0013E")
    assert not hasattr(reg, "regressor_")


# --------------------------------------------------------------------- errors


@pytest.fixture(scope="module")
def fitted(series):
    return _regressor([0, 1, 2, 3], [0, 1]).fit(series, None)


@pytest.mark.parametrize(
    "kwargs,error,text",
    [({"X": np.array([[1.0, np.nan, 2.0, 3.0]])}, Exception, _msg("VARNEXTSLIBS0067E")),
     ({"X": np.array([[1.0, np.nan, 2.0, 3.0]]), "prediction_type": "bogus"}, Exception,
      _msg("VARNEXTSLIBS0067E")),
     ({"prediction_type": "sliding_window"}, ValueError, _msg("VARNEXTSLIBS0011E", {"sliding_window"})),
     ({"prediction_type": "Forecast"}, ValueError, _msg("VARNEXTSLIBS0011E", {"Forecast"})),
     ({"prediction_type": ""}, ValueError, _msg("VARNEXTSLIBS0011E", {""})),
     ({"prediction_type": "rowwise"}, ValueError, _msg("VARNEXTSLIBS0012E")),
     ({"prediction_type": "rowwise_2d"}, ValueError, _msg("VARNEXTSLIBS0012E")),
     ({"supporting_features": [[1.0]] * H}, ValueError, _msg("VARNEXTSLIBS0090E"))],
)
def test_prediction_errors(fitted, kwargs, error, text):
    with pytest.raises(error) as info:
        fitted.predict(**kwargs)
    assert type(info.value) is error and str(info.value) == text


@pytest.mark.parametrize("features,targets,centred", [
    (None, None, False), ([0, 1, 2, 3], [0, 1], False), (None, None, True),
], ids=["plain", "exogenous", "row-centred"])
@pytest.mark.parametrize("prediction_type", ["rowwise", "rowwise_2d"])
def test_row_wise_prediction_before_fit_says_to_fit_first(series, features, targets, centred, prediction_type):
    """The row-wise roads failed wherever the missing fitted state was first used (a length or a
    join of None, a transform of None) instead of saying that fit has not run."""
    pipeline = Pipeline([("est", LinearRegression())]) if centred else None
    reg = _regressor(features, targets, pipeline=pipeline, row_mean_center=centred)
    with pytest.raises(NotFittedError, match=r"is not fitted yet: call fit\(X, y\)"):
        reg.predict(series[:6], prediction_type=prediction_type)


class _CutRows(RegressorMixin, BaseEstimator):
    """A linear regression whose predictions are cut to `rows` rows (None: all), or one number."""

    def __init__(self, rows=None, scalar=False):
        self.rows = rows
        self.scalar = scalar

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        y = self.model_.predict(X)
        return y.ravel()[0] if self.scalar else y[:self.rows]


@pytest.mark.parametrize("features,targets,centred", [
    ([0, 1], [0, 1], False), ([0, 1, 2, 3], [0, 1], False), ([0, 1], [0, 1], True), ([0], [0], False),
], ids=["plain", "exogenous", "row-centred", "one-target"])
@pytest.mark.parametrize("prediction_type,cut", [
    ("rowwise_2d", {"rows": 1}), ("rowwise_2d", {"rows": -1}), ("rowwise_2d", {"scalar": True}),
    ("forecast", {"rows": 0}), ("forecast", {"scalar": True}),
], ids=["one-row", "a-row-short", "a-number", "forecast-no-row", "forecast-a-number"])
def test_predictions_of_another_number_of_rows_are_refused(series, features, targets, centred, prediction_type,
                                                           cut):
    """A single predicted row was spread over every window by numpy, and the row-wise forecasts of
    every origin were that row's (or one row came back for many origins)."""
    steps = [("est", _CutRows())]
    if not centred:
        steps[:0] = [("window", SmallDataWindowTransformer(lookback_window=L)), ("impute", SimpleImputer())]
    reg = _regressor(features, targets, pipeline=Pipeline(steps), row_mean_center=centred).fit(series, None)
    reg.regressor_.steps[-1][1].set_params(**cut)
    with pytest.raises(ValueError, match=r"for \d+ windows; expected \d+ rows, one per window"):
        reg.predict(series[-8:], prediction_type=prediction_type)


class _OddPredictions(_CutRows):
    """A linear regression whose predictions come back changed by `kind`."""

    def __init__(self, kind=None):
        self.kind = kind

    def predict(self, X):
        y = self.model_.predict(X)
        y2 = y.reshape(len(y), -1)
        return {None: y, "a-column-more": np.hstack((y2, y2[:, :1])), "a-column-short": y2[:, 1:],
                "complex": y.astype(complex), "text": y.astype(str)}[self.kind]


@pytest.mark.parametrize("features,targets,centred", [
    ([0, 1], [0, 1], False), ([0, 1, 2, 3], [0, 1], False), ([0, 1], [0, 1], True), ([0], [0], False),
], ids=["plain", "exogenous", "row-centred", "one-target"])
@pytest.mark.parametrize("kind,error,text", [
    ("a-column-more", ValueError, r"expected \d+ rows, one per window, of \d+ columns, one per predicted series"),
    ("a-column-short", ValueError, r"expected \d+ rows, one per window, of \d+ columns, one per predicted series"),
    ("complex", TypeError, r"predicted values of dtype complex128; expected real numbers"),
    ("text", TypeError, r"predicted values of dtype <U\d+; expected real numbers"),
])
@pytest.mark.parametrize("prediction_type", ["rowwise_2d", "forecast"])
def test_predictions_of_another_width_or_kind_are_refused(series, features, targets, centred, kind, error, text,
                                                          prediction_type):
    """A column more went into the forecast as the next series' values (the forecast came back with
    twice its rows), a column short failed with an IndexError inside the roll, and complex or text
    predictions came back as the forecast."""
    steps = [("est", _OddPredictions())]
    if not centred:
        steps[:0] = [("window", SmallDataWindowTransformer(lookback_window=L)), ("impute", SimpleImputer())]
    reg = _regressor(features, targets, pipeline=Pipeline(steps), row_mean_center=centred).fit(series, None)
    expected = reg.predict(series[-8:], prediction_type=prediction_type)
    reg.regressor_.steps[-1][1].set_params(kind=kind)
    if kind == "a-column-short" and len(targets) == 1:
        text = r"expected \d+ rows, one per window, of 1 columns"
    with pytest.raises(error, match=text):
        reg.predict(series[-8:], prediction_type=prediction_type)
    reg.regressor_.steps[-1][1].set_params(kind=None)
    np.testing.assert_array_equal(reg.predict(series[-8:], prediction_type=prediction_type), expected)


def test_forecast_with_wrong_width_is_wrapped(fitted):
    with pytest.raises(Exception) as info:
        fitted.predict(np.ones((2, 3)))
    prefix = _msg("VARNEXTSLIBS0055E", "")
    assert type(info.value) is Exception
    assert str(info.value).startswith(prefix) and len(str(info.value)) > len(prefix)


@pytest.mark.parametrize("shape", [(H - 1, 2), (H, 3), (H,)], ids=["rows", "columns", "1-d"])
def test_wrongly_shaped_future_is_ignored_with_a_warning(fitted, caplog, shape):
    with caplog.at_level(logging.WARNING, logger="varnex_ts_libs.sklearn.jorvakel"):
        got = fitted.predict(fitted.cached_last_window_train_set_[-1:], supporting_features=np.ones(shape))
    assert [r.getMessage() for r in caplog.records] == [_msg("VARNEXTSLIBS0008W", H, 2)]
    assert caplog.records[0].name == jorvakel.LOGGER.name == "varnex_ts_libs.sklearn.jorvakel"
    np.testing.assert_allclose(got, fitted.predict(fitted.cached_last_window_train_set_[-1:]))


def test_look_ahead_beyond_one_step_is_refused(series):
    first = SmallDataWindowExogenousTransformer(lookback_window=L, lookahead_columns=[3])
    reg = _regressor([0, 1, 2, 3], [0], pipeline=_pipeline(first=first)).fit(series, None)
    reg.regressor_.steps[0][1].lookahead_window = 2
    with pytest.raises(ValueError, match="lookahead greater than one is not supported"):
        reg.predict(series[-2:])


# ---------------------------------------------------------------- persistence


def test_fitted_regressor_pickles(series):
    reg = _regressor([0, 1, 2, 3], [1, 0]).fit(series[:100], None)
    restored = pickle.loads(pickle.dumps(reg))
    new = series[100:110]
    for kind in ("forecast", "rowwise", "rowwise_2d"):
        np.testing.assert_array_equal(restored.predict(new, prediction_type=kind),
                                      reg.predict(new, prediction_type=kind))
    twin = clone(reg).fit(series[:100], None)
    np.testing.assert_allclose(twin.forecasts_, reg.forecasts_)


@pytest.mark.parametrize("kwargs", [{}, {"pipeline": Pipeline([("est", LinearRegression())]), "row_mean_center": True}],
                         ids=["plain", "row-centred"])
def test_objects_stored_without_newer_attributes_still_work(series, kwargs):
    reg = _regressor(**kwargs).fit(series[:, :2], None)
    for name in ("random_state", "use_target_columns_", "debug", "is_exogenous_pipeline_"):
        delattr(reg, name)
    restored = pickle.loads(pickle.dumps(reg))
    np.testing.assert_allclose(restored.predict_rowwise_2d(series[-3:, :2]), reg.predict_rowwise_2d(series[-3:, :2]))
    np.testing.assert_allclose(restored.predict(series[-3:, :2]), reg.predict(series[-3:, :2]))
    assert restored.debug is False
    # They still train: the lacking attributes are read with their defaults.
    retrained = pickle.loads(pickle.dumps(reg)).fit(series[:, :2], None)
    np.testing.assert_allclose(retrained.forecasts_, reg.forecasts_, rtol=1e-9)


def test_column_roles_of_many_columns():
    """Roles of 60,000 feature columns, half of them targets (compared label by label with every
    target, this took minutes): target positions, the others, and each target's first position."""
    from varnex_ts_libs.sklearn.jorvakel import _column_roles

    n = 60_000
    features = list(range(n))
    targets = list(range(n - 2, -1, -2)) + [0]
    target_indices, exogenous_indices, feedback = _column_roles(features, targets)
    assert target_indices == list(range(0, n, 2))
    assert exogenous_indices == list(range(1, n, 2))
    assert feedback == [(n - 2 - i) // 2 for i in range(0, n, 2)]


@pytest.mark.parametrize("features, targets, expected", [
    ([0, 1.0, True, 3], [1, 3, 1], ([1, 2, 3], [0], [0, 0, 1])),
    ([[1], [2], 3], [[2], 3], ([1, 2], [0], [0, 1])),
])
def test_column_roles_match_labels_by_equality(features, targets, expected):
    """Equal labels of other types match (1, 1.0, True), and labels that cannot be hashed still work."""
    from varnex_ts_libs.sklearn.jorvakel import _column_roles

    assert _column_roles(features, targets) == expected


def _listed_block_targets(features, targets):
    """The feature blocks' targets found by comparing labels one by one."""
    if not features or any(c not in targets for c in features):
        return None
    return [targets.index(c) for c in features]


@pytest.mark.parametrize("features, targets", [
    ([0, 1.0, True, 3], [1, 3, 0]),
    ([2, 0], [0, 1, 2]),
    ([0, 5], [0, 1]),
    ([[1], [2], 3], [[2], 3, [1]]),
    ([[1], 4], [[1], 3]),
    (list(range(3_000, 0, -1)), list(range(3_001))),
])
def test_row_centred_blocks_pair_with_their_targets(features, targets):
    """Each feature block's target, found by hash where labels allow it, is the first equal target
    (1, 1.0 and True are one label; unhashable labels are compared one by one; a feature that is no
    target leaves the blocks unpaired); the forecasts are reordered into the targets' order."""
    from types import SimpleNamespace

    from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor as Regressor

    est = SimpleNamespace(use_target_columns_=True, feature_columns=features, target_columns=targets)
    est._block_targets = lambda: Regressor._block_targets(est)
    expected = _listed_block_targets(features, targets)
    assert Regressor._block_targets(est) == expected
    y_pred = np.arange(2 * 3 * len(features), dtype=float).reshape(2, -1)
    if expected is None:
        assert Regressor._blocks_to_targets(est, y_pred) is y_pred
    elif all(c in features for c in targets):
        order = [features.index(c) for c in targets]
        n_blocks = len(features)
        np.testing.assert_array_equal(Regressor._blocks_to_targets(est, y_pred),
                                      y_pred.reshape(2, -1, n_blocks)[:, :, order].reshape(2, -1))
    else:
        with pytest.raises(ValueError, match="is not in list"):
            Regressor._blocks_to_targets(est, y_pred)


def test_row_centred_blocks_of_many_series():
    """The blocks of 60,000 series, in reverse order of their targets (compared label by label
    with every target, this took minutes)."""
    from types import SimpleNamespace

    from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor as Regressor

    n = 60_000
    features = list(range(n - 1, -1, -1))
    est = SimpleNamespace(use_target_columns_=True, feature_columns=features, target_columns=list(range(n)))
    est._block_targets = lambda: Regressor._block_targets(est)
    assert Regressor._block_targets(est) == features
    y_pred = np.arange(2 * n, dtype=float).reshape(2, n)
    np.testing.assert_array_equal(Regressor._blocks_to_targets(est, y_pred), y_pred[:, ::-1])


# ----------------------------------------------------------------- caller's scikit-learn settings

@pytest.mark.parametrize("estimator", [Ridge(), KNeighborsRegressor(n_neighbors=3)], ids=["ridge", "knn"])
@pytest.mark.parametrize("features,targets,svr,strategy", [([0, 1, 3], [0, 1], False, "mean"),
                                                         ([0, 1], [0, 1], True, "mean"),
                                                         ([0, 1, 2], [0, 1, 2], False, "median")],
                         ids=["exogenous", "scaled", "median-imputed"])
@pytest.mark.filterwarnings("error::UserWarning")
def test_same_forecasts_when_transformers_return_frames(series, estimator, features, targets, svr, strategy,
                                                        frame_output):
    # The future exogenous block came back as a frame from the fitted imputer and was refused as
    # "must be given as a numpy array"; the one-step targets came back as a polars frame, which
    # the training took for an array, and a rolling forecast indexed polars frames as arrays.
    # The rolled windows reached steps fitted on frames as arrays: "X does not have valid feature
    # names" at every step.
    def forecasts():
        pipeline = _pipeline(svr=svr)
        pipeline.steps[-1] = ("est", clone(estimator))
        pipeline.steps[1] = ("impute", SimpleImputer(strategy=strategy))
        model = _regressor(features, targets, pipeline).fit(series[:100], series[:100, targets])
        return model.predict(series[:100]), model.predict(series[90:110], prediction_type="rowwise_2d")

    with config_context(transform_output="default"):
        expected = forecasts()
    got = forecasts()
    for g, e in zip(got, expected):
        assert isinstance(g, np.ndarray)
        np.testing.assert_allclose(g, e, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("features, targets", [
    ([True, True], [True, True]),  # a list of booleans was a mask: columns 0 and 1, not column 1 twice
    ([False, True], [True]),
    ([0, np.uint64(1)], [np.uint64(1)]),  # unsigned beside signed: a float index, refused
    ([np.int8(0), np.int16(1)], [np.int32(1)]),
])
def test_column_positions_of_any_integer_kind_pick_the_columns_of_their_values(series, features, targets):
    X = series[:, :2]
    plain = _regressor([int(c) for c in features], [int(c) for c in targets]).fit(X, None)
    odd = _regressor(features, targets).fit(X, None)
    np.testing.assert_array_equal(odd.predict(X), plain.predict(X))


@pytest.mark.parametrize("features, targets", [
    ([0, 1, 2], [-1]),  # the target at -1 was also taken for the exogenous feature at 2
    ([0, 1, -2], [1]),
    ([-4, 1, 2, 3], [0, -2]),
])
def test_negative_column_positions_name_the_columns_counted_from_the_start(series, features, targets):
    """A target given counted from the end was not matched with the feature column it names, so
    that column was fed back both as a target and as a known (imputed) exogenous input."""
    X = series[:, :len(features)]
    width = X.shape[1]
    from_start = _regressor([c % width for c in features], [c % width for c in targets]).fit(X[:100], None)
    from_end = _regressor(features, targets).fit(X[:100], None)
    np.testing.assert_array_equal(from_end.forecasts_, from_start.forecasts_)
    np.testing.assert_array_equal(from_end.predict(X[100:]), from_start.predict(X[100:]))
    np.testing.assert_array_equal(from_end.predict_rowwise_2d(X[100:]), from_start.predict_rowwise_2d(X[100:]))


def test_negative_column_positions_out_of_range_are_refused(series):
    with pytest.raises(ValueError, match=r"target_columns holds the column position -4, but X has 3 columns"):
        _regressor([0, 1, 2], [-4]).fit(series[:100, :3], None)


@pytest.mark.parametrize("features, targets", [([0, 1, 2], [-1]), ((0, -1), (-1,)), ([-3, 1, 2], [0, -2])])
def test_negative_column_positions_stay_as_given_and_count_from_the_end_of_each_table(series, features, targets):
    """fit counted negative positions from the start by writing them back into the parameters: a
    clone or a second fit of a wider table then took the old table's last column for -1."""
    model = _regressor(features, targets).fit(series[:100, :3], None)
    assert (model.feature_columns, model.target_columns) == (features, targets)
    for wider in (model.fit(series[:100], None), clone(model).fit(series[:100], None)):
        counted = _regressor([c % 4 for c in features], [c % 4 for c in targets]).fit(series[:100], None)
        np.testing.assert_array_equal(wider.forecasts_, counted.forecasts_)
        np.testing.assert_array_equal(wider.predict(series[100:]), counted.predict(series[100:]))
        np.testing.assert_array_equal(wider.predict_rowwise_2d(series[100:]), counted.predict_rowwise_2d(series[100:]))
