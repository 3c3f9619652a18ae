"""Best-interpolator imputer: scoring on hidden cells, selection, and its private generator."""

import math
import pickle
import random

import numpy as np
import pytest
from sklearn.base import clone

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.imputers.interpolators import (
    AkimaImputer, CubicImputer, LinearImputer, PolynomialImputer, PreMLImputer, QuadraticImputer, SplineImputer)


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    t = np.arange(30, dtype=float)
    X = np.c_[np.sin(t / 4.0), 0.1 * t ** 2, np.cumsum(rng.normal(size=30))]
    X[[3, 9, 20], 0] = np.nan
    X[[0, 14], 2] = np.nan
    return X


def hidden_cells(scoring, seed):
    """The cells the imputer hides: a tenth (rounded up) of the known cells, listed row by row."""
    candidates = np.argwhere(~np.isnan(scoring))
    k = math.ceil(len(candidates) * 0.1)
    return candidates[random.Random(seed).sample(range(len(candidates)), k)]


def expected_scores(imputer, scoring):
    cells = hidden_cells(scoring, imputer.random_state)
    hidden = scoring.copy()
    hidden[cells[:, 0], cells[:, 1]] = np.nan
    scores = []
    for entry in imputer._prepare_options():
        try:
            filled = entry.fit_transform(hidden)
        except Exception:      # too few known values for the method
            scores.append(np.nan)
            continue
        scores.append(np.mean(np.abs(filled[cells[:, 0], cells[:, 1]] - scoring[cells[:, 0], cells[:, 1]])))
    return scores


def test_menu():
    menu = PreMLImputer(missing_values=-5)._prepare_options()
    assert [(type(e), getattr(e, "order", None)) for e in menu] == [
        (PolynomialImputer, 1), (PolynomialImputer, 2), (PolynomialImputer, 3), (PolynomialImputer, 5),
        (SplineImputer, 3), (SplineImputer, 4), (SplineImputer, 5), (CubicImputer, None),
        (LinearImputer, None), (AkimaImputer, None), (QuadraticImputer, None)]
    assert all(e.missing_values == -5 and e.time_column == -1 for e in menu)


@pytest.mark.parametrize("size,rows", [(None, 30), (0.5, 15), (3000, 30), (7, 7)])
def test_scores_are_the_error_on_the_hidden_cells_only(table, size, rows):
    imputer = PreMLImputer(random_state=4, random_sample_size=size)
    params = imputer.get_params()
    out = imputer.fit_transform(table)
    np.testing.assert_allclose(imputer.options_score, expected_scores(imputer, table[30 - rows:]), rtol=1e-12)
    best = int(np.nanargmin(imputer.options_score))
    assert imputer.selected_options[0] == best
    np.testing.assert_array_equal(out, imputer._prepare_options()[best].fit_transform(table))
    if isinstance(size, float):
        params["random_sample_size"] = rows        # a fraction becomes the row count it gave
    assert imputer.get_params() == params
    assert imputer.get_best_imputer() == (imputer.default_options[best], imputer.options_score[best])


class Records:
    """A menu entry that keeps every table it is asked to fill."""

    def __init__(self):
        self.tables = []

    def fit_transform(self, X):
        self.tables.append(np.array(X))
        return np.nan_to_num(X)


def test_a_fraction_of_rows_is_taken_of_the_first_table_and_kept():
    imputer = PreMLImputer(random_sample_size=0.5)
    entry = Records()
    imputer.default_options = [entry]
    imputer.transform(np.arange(9.0).reshape(9, 1))
    assert entry.tables[0].shape == (5, 1) and imputer.random_sample_size == 5
    assert imputer.get_params()["random_sample_size"] == 5
    imputer.transform(np.arange(100.0).reshape(100, 1))
    scored = entry.tables[2]
    assert scored.shape == (5, 1) and np.nanmin(scored) >= 95


def test_the_process_wide_generators_are_left_alone(table):
    random.seed(11)
    np.random.seed(11)
    expected = (random.random(), np.random.random())
    random.seed(11)
    np.random.seed(11)
    first = PreMLImputer().fit_transform(table)
    assert (random.random(), np.random.random()) == expected
    np.testing.assert_array_equal(PreMLImputer().fit_transform(table), first)


@pytest.mark.parametrize("seed", [np.int64(4), np.int32(4), np.uint8(4)])
def test_a_numpy_integer_seed_draws_as_the_same_integer(table, seed):
    # A seed taken from a numpy array (a search grid) was refused by the generator with TypeError.
    imputer, plain = PreMLImputer(random_state=seed), PreMLImputer(random_state=4)
    np.testing.assert_array_equal(imputer.fit_transform(table), plain.fit_transform(table))
    np.testing.assert_array_equal(imputer.options_score, plain.options_score)


def test_an_empty_scoring_table_falls_back_to_the_first_entry(table):
    imputer = PreMLImputer(random_sample_size=0)
    out = imputer.fit_transform(table)
    assert np.isnan(imputer.options_score).all() and imputer.selected_options == [0]
    np.testing.assert_array_equal(out, PolynomialImputer(order=1).fit_transform(table))
    pairs = imputer.get_performance_score()
    assert len(pairs) == 11 and all(np.isnan(score) for _, score in pairs)


class LeavesGaps:
    """A menu entry that fills nothing."""

    def fit_transform(self, X):
        return np.array(X)


class Fails:
    def fit_transform(self, X):
        raise RuntimeError("cannot interpolate")


def test_a_gap_left_or_a_failure_scores_nan_and_ties_go_to_the_earliest(table):
    imputer = PreMLImputer()
    imputer.default_options = [LeavesGaps(), Fails(), LinearImputer(), LinearImputer()]
    imputer.transform(table)
    assert np.isnan(imputer.options_score[:2]).all()
    assert imputer.options_score[2] == imputer.options_score[3] and imputer.selected_options == [2, 3]
    assert imputer.get_best_imputer()[0] is imputer.default_options[2]
    imputer.fit(table)
    assert len(imputer.default_options) == 11    # fit puts the standard menu back


def test_errors_before_a_selection(table):
    imputer = PreMLImputer()
    with pytest.raises(Exception) as info:
        imputer.get_best_imputer()
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0059E"),)
    with pytest.raises(Exception) as info:
        imputer.get_performance_score()
    assert info.value.args == (Messages.get_message(message_id="VARNEXTSLIBS0063E"),)
    imputer.fit(table, skip_fit=True)
    assert not hasattr(imputer, "default_options")
    imputer.fit(table)
    with pytest.raises(AttributeError):
        imputer.get_performance_score()


def test_inputs_markers_and_pickling(table):
    imputer = PreMLImputer()
    assert imputer.transform(None) is None
    assert imputer.transform(np.array([1.0, np.nan, 3.0, 4.0, 5.0, 6.0])).shape == (6, 1)
    marked = np.where(np.isnan(table), -999.0, table)
    given = marked.copy()
    out = PreMLImputer(missing_values=-999).fit_transform(given)
    np.testing.assert_array_equal(given, marked)
    np.testing.assert_array_equal(out, PreMLImputer().fit_transform(table))
    restored = pickle.loads(pickle.dumps(imputer.fit(table)))
    np.testing.assert_array_equal(restored.transform(table), imputer.transform(table))
    assert repr(clone(restored).get_params()) == repr(imputer.get_params())


class TransformsAnotherTable(LinearImputer):
    """Menu entry that, at its first scoring, has the same best-interpolator imputer fill another table."""

    def __init__(self, owner=None, other=None):
        self.owner, self.other = owner, other
        super().__init__()

    def fit_transform(self, X, y=None, **fit_params):
        if self.other is not None:
            other, self.other = self.other, None
            self.owner.transform(other)
        return super().fit_transform(X, y, **fit_params)


def test_a_call_made_during_scoring_leaves_the_scores_and_selection_of_this_one(table):
    imputer = PreMLImputer().fit(table)
    want = imputer.transform(table)
    want_scores = list(imputer.options_score)
    imputer.default_options[8] = TransformsAnotherTable(imputer, table[:12, ::-1].copy())
    got = imputer.transform(table)
    np.testing.assert_allclose(got, want)
    np.testing.assert_allclose(imputer.options_score, want_scores)
    assert len(imputer.options_score) == len(imputer.default_options)


def test_fit_transform_fills_with_the_menu_of_its_own_fit(table):
    # another call on the same object may put its own menu in place between this call's fit and
    # its scoring; a short table is interpolated alone with the fresh menu of its own fit
    short = table[9:13].copy()
    want = PreMLImputer().fit_transform(short)
    imputer = PreMLImputer()
    fit = imputer.fit

    def fit_then_another_call(X, y=None, **fit_params):
        fit(X, y, **fit_params)
        del imputer.fit
        imputer.fit_transform(table)
        return imputer

    imputer.fit = fit_then_another_call
    np.testing.assert_allclose(imputer.fit_transform(short), want)
