"""Imputation helpers: best-imputer search, missing-value examination, previous-value filling of series
and table columns, and the skip-fit parameters of pipeline imputer steps."""

import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import varnex_ts_libs.utils.gesmalto as gesmalto
from varnex_ts_libs.transforms.imputers import VarnexTSImputer, fill, linear, previous
from varnex_ts_libs.utils.gesmalto import (examine_missing_values, get_skip_imputer_params, impute_list,
                                           impute_multi_array, search_best_imputer)
from varnex_ts_libs.utils.messages.messages import Messages


def _text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


@pytest.fixture(scope="module")
def gappy():
    rng = np.random.default_rng(5)
    t = np.arange(120, dtype=float)
    X = np.c_[np.sin(t / 5.0) * 10 + 20, 0.3 * t + rng.normal(0, 0.1, t.size), np.cos(t / 9.0) * 4]
    X[rng.choice(120, 12, replace=False), 0] = np.nan
    X[rng.choice(120, 12, replace=False), 1] = np.nan
    return X


class Recorder:
    """A candidate that fills gaps with a constant and records the row count of every table it sees;
    `fail` makes its first `fail` calls raise."""

    def __init__(self, value=0.0, fail=0):
        self.value, self.fail, self.rows = value, fail, []

    def fit_transform(self, X):
        self.rows.append(len(X))
        if len(self.rows) <= self.fail:
            raise RuntimeError("refused")
        return np.where(np.isnan(X), self.value, X)


def test_module_is_compiled():
    assert gesmalto.__file__.endswith(".so")
    assert gesmalto.LOGGER.name == "varnex_ts_libs.utils.gesmalto"


def test_search_picks_the_least_error_and_fits_it_on_all_rows(gappy):
    given = gappy.copy()
    candidates = VarnexTSImputer.filtered_imputer_list(VarnexTSImputer.get_default_imputer_list(),
                                                       ["previous", "fill", "linear", "cubic"])
    best, score, scores = search_best_imputer(given, candidates)
    np.testing.assert_array_equal(given, gappy)
    assert [c for c, _ in scores] == candidates
    values = [s for _, s in scores]
    assert score == min(values) and best is candidates[values.index(min(values))]
    assert type(best).__name__ in ("linear", "cubic") and values[1] > 10 * score  # the 0.0 fill is far off


def test_single_candidate_is_returned_untouched():
    only = Recorder()
    assert search_best_imputer(np.ones((5, 2)), [only]) == (only, 0.0, [(only, 0.0)])
    assert only.rows == []
    with pytest.raises(Exception) as info:
        search_best_imputer(np.ones((5, 2)), [])
    assert info.type is Exception and info.value.args == (_text("VARNEXTSLIBS0061E"),)


@pytest.mark.parametrize("rows, scored", [(3000, 3000), (3001, 3000)])
def test_scoring_sample_is_capped_at_3000_rows(rows, scored):
    X = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    X[::7, 0] = np.nan
    first, second = Recorder(1.0), Recorder(2.0)
    best, _, _ = search_best_imputer(X, [first, second])
    assert first.rows[0] == second.rows[0] == scored and best.rows[-1] == rows


def test_ties_take_the_first_and_all_failures_take_the_first_with_nan():
    X = np.arange(40, dtype=float).reshape(20, 2)
    X[3, 1] = np.nan
    a, b = Recorder(5.0), Recorder(5.0)
    assert search_best_imputer(X, [a, b])[0] is a
    failing = [Recorder(fail=1), Recorder(fail=1)]
    best, score, scores = search_best_imputer(X, failing)
    assert best is failing[0] and np.isnan(score) and all(np.isnan(s) for _, s in scores)


@pytest.mark.parametrize("winner, params, message_id", [
    ("fill", {"imputer_fill_type": "median", "imputer_fill_value": 1.0}, "VARNEXTSLIBS0002W"),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": 1.0}, None),
    ("previous", {"imputer_fill_type": "value"}, "VARNEXTSLIBS0003W"),
    ("previous", {}, None),
])
def test_fill_keyword_warnings(caplog, winner, params, message_id):
    X = np.arange(20, dtype=float).reshape(10, 2)
    X[4, 0] = np.nan
    candidate = fill() if winner == "fill" else previous()
    with caplog.at_level(logging.WARNING, logger="varnex_ts_libs.utils.gesmalto"):
        result = search_best_imputer(X, [candidate], **params)
    assert result == (candidate, 0.0, [(candidate, 0.0)])
    assert [r.getMessage() for r in caplog.records] == ([_text(message_id)] if message_id else [])


@pytest.mark.parametrize("X, marker, threshold, only_detect, expected", [
    (None, np.nan, 0.1, False, False),
    (np.ones((4, 2)), np.nan, 0.0, False, False),
    (np.array([[np.nan, 1.0], [1.0, 1.0]]), np.nan, 0.0, True, True),
    (np.array([[np.nan, 1.0], [1.0, 1.0]]), np.nan, 0.5, False, True),
    (np.array([[-1.0, np.nan], [1.0, np.nan]]), -1, 0.5, False, True),
    (pd.DataFrame({"a": [np.nan, 1.0]}), np.nan, 0.0, True, True),
    # Mended: a list of rows was compared with the marker as a whole and showed no missing value.
    ([[-999, 1], [2, 3]], -999, 0.0, True, True),
    ([[-999, 1], [2, 3]], -999, 0.5, False, True),
    ([[np.nan, 1], [2, 3]], np.nan, 0.0, True, True),
])
def test_examine_missing_values(X, marker, threshold, only_detect, expected):
    assert examine_missing_values(X, marker, threshold, only_detect=only_detect) is expected


def test_examine_names_the_first_column_over_the_threshold(capsys):
    X = np.ones((4, 3))
    X[:3, 2] = np.nan
    X[0, 1] = np.nan
    with pytest.raises(Exception) as info:
        examine_missing_values(X, np.nan, 0.5, only_detect=False)
    assert info.type is Exception and info.value.args == (_text("VARNEXTSLIBS0060E", "3"),)
    # The column holds a value: the text speaks of its share of missing values, not of an empty column.
    assert "too many missing values" in info.value.args[0]
    assert capsys.readouterr().out == "2 0.75\n"


@pytest.mark.parametrize("marker", [np.nan, -1.0])
@pytest.mark.parametrize("threshold", [0.2, 0.5, 0.8])
def test_examine_takes_a_frame_as_its_array(capsys, marker, threshold):
    # Shares of marked cells 0.25, 0.5 and 0.75; columns count by position, whatever their labels.
    X = np.ones((4, 3))
    X[0, 0] = X[:2, 1] = X[:3, 2] = marker
    frame = pd.DataFrame(X, columns=["c", "a", "b"], index=[10, 11, 12, 13])
    outcomes = []
    for data in (X, frame):
        try:
            outcomes.append(examine_missing_values(data, marker, threshold, only_detect=False))
        except Exception as exc:
            outcomes.append((type(exc), exc.args))
        outcomes.append(capsys.readouterr().out)
    assert outcomes[2:] == outcomes[:2]


@pytest.mark.parametrize("series, kwargs, expected", [
    ([np.nan, 1, np.nan, np.nan, 4], {}, [0, 1, 1, 1, 4]),
    ([np.nan, 1, np.nan, np.nan, 4], {"default_value": 5}, [5, 1, 1, 1, 4]),
    (pd.Series([-9.0, 2.0, -9.0]), {"missing_val_identifier": -9}, [0, 2, 2]),
    (np.array([3.0, 2.0, 1.0]), {}, [3, 2, 1]),
    ([], {}, []),  # mended: the interpolator's refusal of a table without rows
])
def test_impute_list(series, kwargs, expected):
    out = impute_list(series, **kwargs)
    assert out.ndim == 1
    np.testing.assert_array_equal(out, expected)


def test_impute_list_equals_pandas_forward_fill():
    rng = np.random.default_rng(2)
    x = rng.normal(size=500)
    x[rng.choice(500, 80, replace=False)] = np.nan
    np.testing.assert_array_equal(impute_list(x, default_value=-3.0),
                                  pd.Series(x).ffill().fillna(-3.0).to_numpy())


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_impute_multi_array_takes_the_defaults_from_left_to_right():
    X = np.array([[np.nan, np.nan, np.nan], [1.0, 2.0, np.nan], [np.nan, 3.0, 4.0]])
    out = impute_multi_array(X, [7.0, 8.0], [2, 0])
    assert isinstance(out, np.matrix) and out.shape == X.shape
    np.testing.assert_array_equal(out[:, 0], [[7.0], [1.0], [1.0]])
    np.testing.assert_array_equal(out[:, 2], [[8.0], [8.0], [4.0]])
    np.testing.assert_array_equal(out[:, 1], X[:, [1]])  # not listed: kept with its gaps
    np.testing.assert_array_equal(impute_multi_array(X, [], []), X)
    assert impute_multi_array(X[:0], [7.0, 8.0], [2, 0]).shape == (0, 3)  # mended: no row was refused


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("indices", [[5, 0], [-1, 0], [0, 0]])
def test_impute_multi_array_fills_only_the_columns_it_meets(indices):
    X = np.array([[np.nan, np.nan, np.nan], [1.0, 2.0, np.nan]])
    out = impute_multi_array(X, [7.0, 8.0], indices)
    np.testing.assert_array_equal(out[:, 0], [[7.0], [1.0]])
    np.testing.assert_array_equal(out[:, 1:], X[:, 1:])


def test_impute_multi_array_refuses_sequences_of_different_lengths():
    with pytest.raises(Exception) as info:
        impute_multi_array(np.ones((2, 3)), [1.0, 2.0], [0])
    assert info.type is Exception and info.value.args == (
        "Function impute_multi_array: Length of X is not same as default values for interpolation",)


def test_skip_imputer_params():
    # A timestamp column makes the interpolation imputer's fit refuse: only a skipped fit passes.
    pipeline = Pipeline([("linear_imputer", linear(ts_icol_loc=0)), ("scaler", StandardScaler()),
                         ("previous_imputer", previous()), ("imputer", linear())])
    params = get_skip_imputer_params(pipeline)
    assert params == {"linear_imputer__skip_fit": True}
    X = np.arange(12, dtype=float).reshape(6, 2)
    with pytest.raises(Exception, match=_text("VARNEXTSLIBS0058E")):
        pipeline.fit(X)
    pipeline.fit(X, **params)
    assert get_skip_imputer_params([("linear_imputer", linear())]) == {} and get_skip_imputer_params(None) == {}


@pytest.mark.parametrize("disabled", ["passthrough", None])
def test_skip_imputer_params_pass_over_disabled_imputer_steps(disabled):
    """Mended: an imputer step set to "passthrough" or None, which a pipeline accepts and fits
    through, failed with AttributeError (its `fit` was inspected)."""
    pipeline = Pipeline([("previous_imputer", disabled), ("linear_imputer", linear(ts_icol_loc=0))])
    params = get_skip_imputer_params(pipeline)
    assert params == {"linear_imputer__skip_fit": True}
    pipeline.fit(np.arange(12, dtype=float).reshape(6, 2), **params)


def test_search_reports_its_progress_at_info_only(gappy, caplog, capsys):
    candidates = [Recorder(0.0), Recorder(20.0), Recorder(5.0)]
    search_best_imputer(gappy, candidates)        # the default configuration: nothing shown
    assert [r for r in caplog.records if r.levelno < logging.WARNING] == []
    assert capsys.readouterr() == ("", "")
    with caplog.at_level(logging.INFO, logger="varnex_ts_libs"):
        search_best_imputer(gappy, candidates)
    lines = [r.getMessage() for r in caplog.records if r.name.startswith("varnex_ts_libs.")]
    assert [line.split(" (")[0] for line in lines[:3]] == [
        f"imputer search: {n} of 3: scoring Recorder on 120 rows" for n in (1, 2, 3)]
    assert all("s elapsed)" in line for line in lines[:3])
    assert lines[3].startswith("imputer search: done after 3 steps in ") and "best Recorder" in lines[3]
