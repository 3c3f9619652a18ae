"""TSPipeline: column lists and the exogenous flag, re-indexing, the exogenous state saved by fit, the
completion of future exogenous values by the previous-value imputer, prediction with and without new
rows (warnings included), the restore of pipelines stored without the exogenous attributes, and the
mended faults."""

import importlib.machinery
import logging
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

import varnex_ts_libs.utils.kepramo as kepramo
from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.transforms.imputers import previous
from varnex_ts_libs.utils.kepramo import TSPipeline
from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import FlattenAutoEnsembler

LOGGER = "varnex_ts_libs.utils.kepramo"


def _messages(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture(scope="module")
def macro_growth():
    data = sm.datasets.macrodata.load_pandas().data[["realcons", "realdpi", "realinv"]].to_numpy()
    return np.diff(np.log(data), axis=0) * 100


def _arimax(horizon=3):
    return BristelForecaster("arimax", feature_column_indices=[0, 1, 2], target_column_indices=[0],
                             prediction_horizon=horizon, log_transformed=False)


@pytest.fixture(scope="module")
def exogenous_pipeline(macro_growth):
    return TSPipeline([("forecaster", _arimax())], feature_columns=[0, 1, 2], target_columns=[0],
                      prediction_horizon=3).fit(macro_growth[:160])


def _stateful(state, features=(0, 1, 2), horizon=3):
    pipeline = TSPipeline([("forecaster", _arimax(horizon))], feature_columns=list(features), target_columns=[0],
                          prediction_horizon=horizon)
    pipeline.exogenous_state_ = np.asarray(state, dtype=float)
    return pipeline


def test_module_is_compiled_and_its_logger_has_no_level():
    assert kepramo.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert logging.getLogger(LOGGER).level == logging.NOTSET


@pytest.mark.parametrize("features, targets, exogenous, indices", [
    ([], [], False, []),
    ([1, 0], [0, 1], False, []),
    ([0, 0], [0], False, []),
    ([0, 1, 2], [0], True, [1, 2]),
    ([0], [0, 1], True, []),
    ([3, 0, 5, 3], [0], True, [3, 5, 3]),
])
def test_exogenous_flag_and_columns(features, targets, exogenous, indices):
    pipeline = TSPipeline([], feature_columns=features, target_columns=targets)
    assert pipeline.is_exogenous_pipeline_ is exogenous and pipeline._get_exogenous_indices() == indices
    assert pipeline.future_exogenous_cache_ is None and pipeline.exogenous_state_ is None
    assert isinstance(pipeline.default_exogenous_model_, previous)
    assert pipeline.default_exogenous_model_.default_value == 0


def test_feature_columns_minus_one_alias_the_targets_and_the_state_is_a_parameter():
    targets = [2, 4]
    state = np.array([1.0, 2.0])
    pipeline = TSPipeline([("f", BristelForecaster())], -1, targets, 4, state)
    assert pipeline.feature_columns is targets and not pipeline.is_exogenous_pipeline_
    params = pipeline.get_params(deep=False)
    assert list(params) == ["exogenous_state_", "feature_columns", "prediction_horizon", "steps", "target_columns"]
    assert params["exogenous_state_"] is state
    assert clone(pipeline).exogenous_state_ is not None
    assert TSPipeline([], memory=None, verbose=True).verbose is True
    with pytest.raises(TypeError):
        TSPipeline([], colour="red")


class _Indexed(FunctionTransformer):
    def _adjust_indices(self, target_columns=[], feature_columns=[]):
        self.adjusted = (target_columns, feature_columns)


def test_adjust_indices():
    step, plain = _Indexed(), FunctionTransformer()
    pipeline = TSPipeline([("a", step), ("b", plain)], feature_columns=[0, 1], target_columns=[0, 1])
    targets, features = [3], [3, 4]
    assert pipeline._adjust_indices(targets, features) is None
    assert pipeline.target_columns is targets and pipeline.feature_columns is features
    assert step.adjusted[0] is targets and step.adjusted[1] is features and not hasattr(plain, "adjusted")
    assert not pipeline.is_exogenous_pipeline_
    pipeline._adjust_indices()
    assert (pipeline.target_columns, pipeline.feature_columns, step.adjusted) == ([], [], ([], []))

    exogenous = TSPipeline([("a", _Indexed())], feature_columns=[0, 1], target_columns=[0])
    with pytest.raises(RuntimeError, match="^Should not call adjust_indices on an exogenous pipeline$"):
        exogenous._adjust_indices([1], [1])
    assert (exogenous.target_columns, exogenous.feature_columns) == ([0], [0, 1])
    assert not hasattr(exogenous.steps[0][1], "adjusted")


def test_fit_saves_the_untransformed_last_exogenous_values(macro_growth):
    X = macro_growth[:160].copy()
    X[-1, 2] = np.nan
    X[-2, 2] = np.nan
    scaled = Pipeline([("scale", FunctionTransformer(lambda a: a * 10))])
    pipeline = TSPipeline([("fill", previous()), ("scale", scaled), ("forecaster", _arimax())],
                          feature_columns=[0, 1, 2], target_columns=[0], prediction_horizon=3).fit(X)
    np.testing.assert_array_equal(pipeline.exogenous_state_, [X[-1, 1], X[-3, 2]])
    assert pipeline.exogenous_state_.dtype == np.float64

    plain = TSPipeline([("forecaster", BristelForecaster("hw"))], feature_columns=[0], target_columns=[0],
                       exogenous_state_="untouched")
    plain.fit(macro_growth[:160, :1] + 10)
    assert plain.exogenous_state_ == "untouched"


def test_state_that_cannot_be_filled_stops_fit():
    pipeline = TSPipeline([("forecaster", _arimax())], feature_columns=[0, 1], target_columns=[0])
    pipeline.default_exogenous_model_ = FunctionTransformer()  # an imputer that leaves the gap
    X = np.ones((20, 2))
    X[-1, 1] = np.nan
    with pytest.raises(ValueError, match="^Unable to properly save state for exogenous features$"):
        pipeline.fit(X)
    assert pipeline.exogenous_state_ is None and not hasattr(pipeline.steps[0][1], "is_fitted_")


# -------------------------------------------------------------------------- future exogenous

STATE = [7.0, 8.0]


@pytest.mark.parametrize("X, supplied, expected", [
    (None, None, [[7, 8]] * 3),
    (np.array([[0, 1, 2], [0, 3, np.nan]]), None, [[3, 2]] * 3),
    (np.array([[0, np.nan, np.nan]]), None, [[7, 8]] * 3),
    (None, np.empty((0, 2)), [[7, 8]] * 3),
    (None, np.empty((4, 0)), [[7, 8]] * 3),
    (None, np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4], [3, 4]]),
    (None, np.array([[np.nan, 2], [3, np.nan], [np.nan, np.nan]]), [[7, 2], [3, 2], [3, 2]]),
    (np.array([[0, 5, 6]]), np.array([[np.nan, 1.0]]), [[5, 1], [5, 1], [5, 1]]),
    (None, np.array([[1, 2], [3, 4], [5, 6]]), [[1, 2], [3, 4], [5, 6]]),
    (None, pd.DataFrame({"a": [1, 2], "b": [3, 4]}), [[1, 3], [2, 4], [2, 4]]),
    # Mended: a list of rows (array-like) failed with AttributeError.
    (None, [[1, 2], [3, np.nan]], [[1, 2], [3, 2], [3, 2]]),
    (None, [], [[7, 8]] * 3),
])
def test_future_exogenous_block(X, supplied, expected):
    pipeline = _stateful(STATE)
    out = pipeline._get_future_exogenous(X, supplied)
    assert out.dtype == np.float64 and out.shape == (3, 2)
    np.testing.assert_array_equal(out, expected)
    assert pipeline.future_exogenous_cache_ is out
    np.testing.assert_array_equal(pipeline.exogenous_state_, STATE)


def test_future_exogenous_keeps_the_first_horizon_rows(caplog):
    pipeline = _stateful(STATE)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        out = pipeline._get_future_exogenous(None, np.arange(10).reshape(5, 2))
    np.testing.assert_array_equal(out, [[0, 1], [2, 3], [4, 5]])
    assert _messages(caplog) == ["Using the first 3 rows of provided future exogenous."]


def test_future_exogenous_with_a_wrong_number_of_columns(caplog):
    pipeline = _stateful(STATE)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(ValueError, match=r"^Provided future exogenous value must be None or have 2 columns\.$"):
            pipeline._get_future_exogenous(None, np.ones((5, 3)))
    assert _messages(caplog) == ["Using the first 3 rows of provided future exogenous."]
    assert pipeline.future_exogenous_cache_ is None
    with pytest.raises(ValueError):
        pipeline._get_future_exogenous(None, np.ones(3))


def test_future_exogenous_logs_its_blocks(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        _stateful(STATE)._get_future_exogenous(None, None)
    messages = _messages(caplog, logging.INFO)
    assert [m.split(":")[0] for m in messages] == ["Future exogenous in", "Future exogenous out"]
    assert messages[0].endswith("dtype: float64")


def test_pipeline_without_exogenous_columns_gets_an_empty_block(macro_growth):
    """Mended: feature columns inside the targets made every prediction fail in the imputer."""
    forecaster = BristelForecaster("hw", target_column_indices=[0, 1], prediction_horizon=2)
    pipeline = TSPipeline([("forecaster", forecaster)], feature_columns=[0], target_columns=[0, 1],
                          prediction_horizon=2)
    X = macro_growth[:160, :2] + 10
    pipeline.fit(X)
    assert pipeline.is_exogenous_pipeline_ and pipeline.exogenous_state_.shape == (0,)
    block = pipeline._get_future_exogenous(X[-3:], np.empty((0, 0)))
    assert block.shape == (2, 0) and pipeline.future_exogenous_cache_ is block
    np.testing.assert_allclose(pipeline.predict(), forecaster.predict(None))


def test_prediction_without_exogenous_state_is_not_fitted():
    """Mended: a missing state (not fitted, or an old stored pipeline) crashed in the stacking."""
    pipeline = TSPipeline([("forecaster", _arimax())], feature_columns=[0, 1, 2], target_columns=[0])
    with pytest.raises(NotFittedError):
        pipeline.predict(None)


# ---------------------------------------------------------------------------------- prediction


def test_exogenous_prediction_completes_the_future_values(exogenous_pipeline, macro_growth, caplog):
    forecaster = exogenous_pipeline.steps[-1][1]
    state = macro_growth[159, 1:]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        np.testing.assert_allclose(exogenous_pipeline.predict(),
                                   forecaster.predict(None, supporting_features=np.tile(state, (3, 1))))
        supplied = np.array([[1.0, np.nan], [np.nan, 2.0]])
        np.testing.assert_allclose(
            exogenous_pipeline.predict(None, supporting_features=supplied),
            forecaster.predict(None, supporting_features=np.array([[1.0, state[1]], [1.0, 2.0], [1.0, 2.0]])))
    assert _messages(caplog) == []
    np.testing.assert_array_equal(exogenous_pipeline.future_exogenous_cache_, [[1.0, state[1]], [1, 2], [1, 2]])


def test_plain_pipeline_prediction_is_the_base_prediction(macro_growth, caplog):
    X = macro_growth[:160, :1] + 10
    pipeline = TSPipeline([("forecaster", BristelForecaster("hw", prediction_horizon=2))], feature_columns=[0],
                          target_columns=[0], prediction_horizon=2).fit(X)
    np.testing.assert_allclose(pipeline.predict(), Pipeline.predict(pipeline, None))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        np.testing.assert_allclose(pipeline.predict(None, supporting_features=None, prediction_horizon=4),
                                   pipeline.steps[-1][1].predict(None, prediction_horizon=4))
    assert _messages(caplog) == [Messages.get_message(message_id="VARNEXTSLIBS0011W")]
    assert pipeline.future_exogenous_cache_ is None


def test_ensembler_without_look_ahead_columns_warns_and_still_gets_the_block(macro_growth, caplog):
    X = macro_growth[:160]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # the search bounded by count, not by seconds: every candidate of the tiny graph scored once
        ensembler = FlattenAutoEnsembler([0, 1, 2], [0], 4, 1, total_execution_time=None,
                                         execution_time_per_pipeline=None, dag_granularity="tiny",
                                         n_leaders_for_ensemble=2, n_estimators_for_pred_interval=4)
        ensembler.set_params(AutoEnsemble__dampelor__level="Early")
        pipeline = TSPipeline([("est", ensembler)], feature_columns=[0, 1, 2], target_columns=[0]).fit(X)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            forecast = pipeline.predict(X[-8:], supporting_features=np.ones((1, 2)))
    assert _messages(caplog) == [Messages.get_message(message_id="VARNEXTSLIBS0010W")]
    np.testing.assert_array_equal(pipeline.future_exogenous_cache_, [[1.0, 1.0]])
    assert forecast.shape == (1, 1) and np.isfinite(forecast.astype(float)).all()


# --------------------------------------------------------------------------------- storage


def test_pickle_keeps_the_exogenous_state(exogenous_pipeline):
    restored = pickle.loads(pickle.dumps(exogenous_pipeline))
    np.testing.assert_array_equal(restored.exogenous_state_, exogenous_pipeline.exogenous_state_)
    np.testing.assert_allclose(restored.predict(), exogenous_pipeline.predict())


def _older(pipeline, *missing):
    state = pipeline.__getstate__()
    for name in missing:
        state.pop(name)
    loaded = TSPipeline.__new__(TSPipeline)
    loaded.__setstate__(state)
    return loaded


OLD = ("is_exogenous_pipeline_", "feature_columns", "target_columns", "prediction_horizon", "exogenous_state_")


def test_restore_infers_what_older_pipelines_lack(caplog):
    forecaster = BristelForecaster(target_column_indices=[2], prediction_horizon=4)
    pipeline = TSPipeline([("forecaster", forecaster)], feature_columns=[2], target_columns=[2])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        loaded = _older(pipeline, *OLD)
    assert loaded.feature_columns == [2] and loaded.target_columns is loaded.feature_columns
    assert (loaded.is_exogenous_pipeline_, loaded.prediction_horizon, loaded.exogenous_state_) == (False, 4, None)
    assert _messages(caplog, logging.INFO)[0] == "Inferring parameters" and len(_messages(caplog, logging.INFO)) == 2
    kept = _older(TSPipeline([("forecaster", forecaster)], feature_columns=[0, 2], target_columns=[2]),
                  "is_exogenous_pipeline_")
    assert (kept.feature_columns, kept.target_columns, kept.is_exogenous_pipeline_) == ([0, 2], [2], False)


def test_restore_falls_back_to_empty_column_lists(caplog):
    pipeline = TSPipeline([("scale", FunctionTransformer())], feature_columns=[1], target_columns=[1])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        loaded = _older(pipeline, *OLD)
    assert (loaded.feature_columns, loaded.target_columns, loaded.prediction_horizon) == ([], [], 1)
    assert loaded.feature_columns is not loaded.target_columns
    assert _messages(caplog) == ["Encounter an issue inferring parameters"]


def test_restore_of_a_current_pipeline_changes_nothing_but_a_missing_state(caplog):
    pipeline = TSPipeline([("scale", FunctionTransformer())], feature_columns=[0, 1], target_columns=[0])
    with caplog.at_level(logging.INFO, logger=LOGGER):
        loaded = _older(pipeline, "exogenous_state_")
    assert caplog.records == [] and loaded.exogenous_state_ is None and loaded.is_exogenous_pipeline_


# ----------------------------------------------------------------------------- mended faults


def _mixed_frame(macro_growth):
    """A target, a numeric and a bool exogenous column: as an array, the frame is of object type."""
    X = macro_growth[:160]
    return pd.DataFrame({"growth": X[:, 0], "income": X[:, 1], "holiday": X[:, 2] > 0})


@pytest.mark.parametrize("as_table", [lambda frame: frame, lambda frame: frame.to_numpy(dtype=object)])
def test_exogenous_fit_reads_tables_of_mixed_column_types(macro_growth, as_table):
    """Mended: fit of an exogenous pipeline failed with TypeError (NaN test of an object array)
    on tables that its forecaster reads."""
    frame = _mixed_frame(macro_growth)
    pipeline = TSPipeline([("forecaster", _arimax())], feature_columns=[0, 1, 2], target_columns=[0],
                          prediction_horizon=3).fit(as_table(frame))
    state = [frame["income"].iloc[-1], float(frame["holiday"].iloc[-1])]
    assert pipeline.exogenous_state_.dtype == np.float64
    np.testing.assert_array_equal(pipeline.exogenous_state_, state)
    forecaster = _arimax().fit(frame.to_numpy(dtype=float))
    np.testing.assert_allclose(pipeline.predict(), forecaster.predict(None, supporting_features=np.tile(state, (3, 1))))


def test_horizon_whose_block_cannot_fit_in_memory_is_refused(address_space_cap):
    """Mended: the future exogenous block of a huge horizon was allocated and filled whatever its
    size; it is now refused before any allocation, with the error that names the setting."""
    pipeline = TSPipeline([("forecaster", _arimax())], feature_columns=[0, 1, 2], target_columns=[0],
                          prediction_horizon=2 ** 40)
    pipeline.exogenous_state_ = np.array(STATE)
    with pytest.raises(ValueError, match="^prediction_horizon=1099511627776 asks for a result of"):
        pipeline.predict(None)
    assert pipeline.future_exogenous_cache_ is None


def _refused_by_the_forecaster(X, row, value):
    """`X` doubled (so that its last exogenous row differs), with `value` in the target column at `row`."""
    table = (2 * X).astype(object if isinstance(value, str) else float)
    table[row, 0] = value
    return table


@pytest.mark.parametrize("row, value, error", [
    (-2, np.nan, Exception),   # the forecaster refuses missing values
    (-2, np.inf, ValueError),  # and infinite ones
    (3, "a", ValueError),      # and text
])
def test_fit_refused_by_a_step_keeps_the_earlier_exogenous_state(macro_growth, row, value, error):
    """Mended: a fit that its forecaster refused left the exogenous state of the refused data
    beside the forecaster's earlier fit, and the next forecast came from that mix."""
    fitted = TSPipeline([("forecaster", _arimax())], feature_columns=[0, 1, 2], target_columns=[0],
                        prediction_horizon=3).fit(macro_growth[:160])
    untouched = clone(fitted).fit(macro_growth[:160])
    with pytest.raises(error):
        fitted.fit(_refused_by_the_forecaster(macro_growth[:160], row, value))
    np.testing.assert_array_equal(fitted.exogenous_state_, untouched.exogenous_state_)
    np.testing.assert_array_equal(fitted.predict(), untouched.predict())
    # a good fit afterwards brings the forecaster up to date as it does one never given the refused data
    np.testing.assert_array_equal(fitted.fit(macro_growth[:170]).predict(), untouched.fit(macro_growth[:170]).predict())
