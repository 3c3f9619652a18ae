"""Common mistakes with the main estimators give an error that says what went wrong and what to do
instead; fixed catalogue texts stay and the explanation comes as the cause or a note."""

import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import make_pipeline

from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.sklearn.jorvakel import VarnexWindowTransformedTargetRegressor
from varnex_ts_libs.sklearn.kestrune import SmallDataWindowTransformer
from varnex_ts_libs.utils.messages.messages import Messages

_SERIES = np.column_stack([np.sin(np.arange(60) / 4.0), np.cos(np.arange(60) / 4.0)]) + 2.0


def _windowed(**params):
    params.setdefault("regressor", make_pipeline(SmallDataWindowTransformer(lookback_window=4), SimpleImputer(),
                                                 LinearRegression()))
    return VarnexWindowTransformedTargetRegressor(lookback_window=4, prediction_horizon=2, **params)


def _shown(error):
    """The text a user sees for an uncaught `error`: the whole printed traceback."""
    return "".join(traceback.format_exception(error))


@pytest.mark.parametrize("params, X, error, parts", [
    ({}, pd.DataFrame(_SERIES), TypeError, ["DataFrame", "df.to_numpy()", "predict accepts a data frame"]),
    ({}, pd.Series(_SERIES[:, 0]), TypeError, ["Series", "df.to_numpy()"]),
    ({"feature_columns": [0], "target_columns": [1]}, _SERIES[:, :1], ValueError,
     ["target_columns holds the column position 1", "X has 1 column (positions 0 to 0)"]),
    ({"feature_columns": [0, 2], "target_columns": [0]}, _SERIES, ValueError,
     ["feature_columns holds the column position 2", "X has 2 columns"]),
    ({"feature_columns": [0, -3], "target_columns": [0]}, _SERIES, ValueError, ["position -3"]),
    ({"feature_columns": [0, 1.0], "target_columns": [0]}, _SERIES, ValueError,
     ["feature_columns must hold integer column positions", "1.0"]),
])
def test_windowed_regressor_fit_says_what_input_it_takes(params, X, error, parts):
    model = _windowed(**params)
    with pytest.raises(error) as info:
        model.fit(X, X)
    for part in parts:
        assert part in str(info.value), (part, str(info.value))
    assert model.forecasts_ is None        # refused before any work


def test_windowed_regressor_still_takes_arrays_and_predicts_from_a_frame():
    model = _windowed(feature_columns=[0, 1], target_columns=[-1]).fit(_SERIES, None)
    assert model.forecasts_.shape == (2, 1)
    frame = pd.DataFrame(_SERIES[-6:])
    np.testing.assert_allclose(model.predict(frame), model.predict(_SERIES[-6:]))


@pytest.mark.parametrize("algorithm, fitted_on, outer, cause_type, cause_part, note_parts", [
    # NaN in the history: the engine's refusal is the cause and is shown with the fixed text
    ("hw", np.where(np.arange(48) == 7, np.nan, 10 + np.sin(np.arange(48) / 2.0)), "Failed to Fit Model.hw_additive",
     ValueError, "is not a finite number", ["caused by ValueError: value 7 is not a finite number"]),
    # an unknown algorithm: the catalogue text stays, the valid names come in a note
    ("holt_winters", 10 + np.sin(np.arange(48) / 2.0), "Failed to Fit Model.holt_winters", ValueError,
     Messages.get_message(message_id="VARNEXTSLIBS0004E"),
     ["got 'holt_winters'", "hw, arima, arma, bats, autoforecaster, arimax", "multiplicative"]),
])
def test_forecaster_fit_failure_shows_its_cause(algorithm, fitted_on, outer, cause_type, cause_part, note_parts):
    with pytest.raises(Exception) as info:
        BristelForecaster(algorithm=algorithm, log_transformed=False).fit(fitted_on.reshape(-1, 1))
    assert info.value.args == (outer,)
    assert isinstance(info.value.__cause__, cause_type) and cause_part in str(info.value.__cause__)
    shown = _shown(info.value)
    for part in note_parts:
        assert part in shown, (part, shown)


def test_unknown_algorithm_keeps_the_catalogue_text_and_lists_the_names():
    forecaster = BristelForecaster(algorithm="holt_winters")
    with pytest.raises(ValueError) as info:
        forecaster._getModel(**forecaster.all_args)
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0004E"),)
    assert any("arimax_dmlr" in note for note in info.value.__notes__)


def test_windowed_regressor_before_fit():
    model = _windowed()
    assert model.predict() is None          # the forecast that fit stores: none yet
    with pytest.raises(Exception) as info:  # new rows: the catalogue failure, saying to fit first
        model.predict(_SERIES)
    assert info.value.args == (Messages.get_message(str(info.value.__cause__), message_id="VARNEXTSLIBS0055E"),)
    assert isinstance(info.value.__cause__, NotFittedError) and "call fit(X, y)" in str(info.value)
