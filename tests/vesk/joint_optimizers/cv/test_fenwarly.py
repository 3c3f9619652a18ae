"""Time-ordered train/test splitter."""

import logging

import numpy as np
import pytest
from sklearn.model_selection import TimeSeriesSplit

from varnex_ts_libs.utils.messages.messages import Messages
from varnex_ts_libs.vesk.joint_optimizers.cv.fenwarly import TimeSeriesTrainTestSplit

WARNING = Messages.get_message(message_id="VARNEXTSLIBS0001W")


@pytest.mark.parametrize("n_rows,test_size,overlap,train,test,warns", [
    (100, 10, 0, (0, 90), (90, 100), False),
    (100, 30, 5, (0, 70), (65, 100), False),
    (10, 5, 0, (0, 5), (5, 10), False),
    (10, 6, 0, (0, 4), (4, 10), True),
    (10, 10, 0, (0, 0), (0, 10), True),
    (10, 0, 0, (0, 10), (10, 10), False),
    # an overlap reaching past the first row starts the test part at row 0
    (20, 10, 15, (0, 10), (0, 20), False),
    (20, 10, 10, (0, 10), (0, 20), False),
])
def test_split_table(caplog, n_rows, test_size, overlap, train, test, warns):
    splitter = TimeSeriesTrainTestSplit(n_test_size=test_size, overlap_len=overlap)
    X = np.zeros((n_rows, 2))
    with caplog.at_level(logging.WARNING):
        pairs = list(splitter.split(X))
    assert len(pairs) == 1 == splitter.get_n_splits(X)
    np.testing.assert_array_equal(pairs[0][0], np.arange(*train))
    np.testing.assert_array_equal(pairs[0][1], np.arange(*test))
    assert (WARNING in caplog.text) is warns


def test_matches_last_fold_of_scikit_learn_time_series_split():
    X = np.arange(200).reshape(100, 2)
    ours = next(TimeSeriesTrainTestSplit(n_test_size=15).split(X))
    theirs = list(TimeSeriesSplit(n_splits=2, test_size=15).split(X))[-1]
    for a, b in zip(ours, theirs):
        np.testing.assert_array_equal(a, b)


def test_n_splits_is_kept_but_one_pair_is_reported_and_yielded():
    splitter = TimeSeriesTrainTestSplit(n_splits=5)
    assert splitter.n_splits == 5
    assert splitter.get_n_splits() == len(list(splitter.split(np.zeros((30, 1))))) == 1
    assert "n_splits=5" in repr(splitter)
    assert not hasattr(splitter, "shuffle")


def test_errors_are_raised_when_the_generator_runs():
    splitter = TimeSeriesTrainTestSplit(n_test_size=11)
    generator = splitter.split(np.zeros((10, 1)))
    with pytest.raises(ValueError) as info:
        next(generator)
    assert str(info.value) == Messages.get_message(11, 10, message_id="VARNEXTSLIBS0018E")
    with pytest.raises(ValueError):
        next(TimeSeriesTrainTestSplit().split(np.zeros((20, 1)), np.zeros(19)))
    with pytest.raises(TypeError):
        next(TimeSeriesTrainTestSplit(n_test_size=2.5).split(np.zeros((20, 1))))


def test_parameters_are_read_at_first_advance():
    splitter = TimeSeriesTrainTestSplit(n_test_size=3)
    generator = splitter.split(np.zeros((10, 1)))
    splitter.n_test_size = 4
    assert len(next(generator)[1]) == 4


@pytest.mark.parametrize("settings,name", [({"n_test_size": -5}, "n_test_size"),
                                           ({"n_test_size": 5, "overlap_len": -3}, "overlap_len")])
def test_negative_sizes_are_refused_rather_than_split_short(settings, name):
    # before, the first gave an empty test part and the second a test part of 2 of the 5 points
    with pytest.raises(ValueError, match=f"{name} must be 0 or more"):
        next(TimeSeriesTrainTestSplit(**settings).split(np.zeros((20, 1))))
