"""Feature and label windows cut by the engine (prepare_predictions, prepare), checked against numpy
windows of the same series."""

import importlib.machinery

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.functions import expressions as e
from varnex_ts_libs.deps.tivra.functions import reducers
from varnex_ts_libs.deps.tivra.ml import pulvenor

X = np.random.default_rng(3).normal(size=40).cumsum()


def _series(values, step=1, start=0):
    values = np.asarray(values)
    return tivra.observations(start + step * np.arange(len(values)), values).to_time_series()


def test_module_is_compiled():
    assert pulvenor.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


@pytest.mark.parametrize("step,length", [(1, 10), (5, 4)])
def test_grid_windows_as_the_sequence_forecaster_cuts_them(step, length):
    """On a grid of period s, ld = s(L-1), rd = s, features (0, s(L-1)), label (s(L-1)+1, sL) give one
    window per observation; the complete ones hold L consecutive values and the next one."""
    out = pulvenor.prepare_predictions(data_time_series=_series(X, step=step), left_delta=step * (length - 1),
                                       right_delta=step, label_range=(step * (length - 1) + 1, step * length),
                                       feature_range=(0, step * (length - 1)))
    assert len(out) == len(X)
    assert {key for key, _, _ in out} == {"data_structures"}
    full = [(label, feature) for _, label, feature in out if len(feature) == length and len(label) == 1]
    windows = np.lib.stride_tricks.sliding_window_view(X, length + 1)
    np.testing.assert_array_equal(np.array([f for _, f in full]), windows[:, :length])
    np.testing.assert_array_equal(np.array([lab for lab, _ in full])[:, 0], windows[:, length])
    assert len(out[0][2]) == 1 and len(out[-1][1]) == 0  # windows cut short at the ends are kept


def test_fractional_deltas_and_offsets():
    out = pulvenor.prepare_predictions(_series(X[:10]), 2.5, 1.0, (2.6, 3.5), (0.5, 2.5))
    np.testing.assert_array_equal(out[5][2], X[3:6])  # ticks in [t - 2, t]
    np.testing.assert_array_equal(out[5][1], X[6:7])  # the tick in (t + 0.1, t + 1]


def test_vector_values_keep_their_rows_unless_flattened():
    values = np.column_stack([np.arange(6.0), 10 + np.arange(6.0)])
    ts = _series(values)
    kept = pulvenor.prepare_predictions(ts, 2, 1, (3, 3), (0, 2))
    assert kept[3][2].shape == (3, 2) and kept[3][1].shape == (1, 2)
    np.testing.assert_array_equal(kept[3][2], values[1:4])
    flat = pulvenor.prepare_predictions(ts, 2, 1, (3, 3), (0, 2), flatten_vector=True)
    np.testing.assert_array_equal(flat[3][2], values[1:4].ravel())
    assert flat[3][2].dtype == np.float64 and flat[3][1].shape == (2,)


def test_missing_feature_range_means_the_whole_segment():
    ts = _series(X[:10])
    out = pulvenor.prepare_predictions(ts, 2, 1, (3, 3))
    np.testing.assert_array_equal(out[5][2], X[3:7])  # [t - 2, t + 1]
    np.testing.assert_array_equal(out[5][1], X[6:7])


def test_integer_values_give_integer_arrays_and_anchors_select_windows():
    ts = _series(np.arange(20))
    labels = _series(np.arange(20) % 5)
    by_function = pulvenor.prepare_predictions(ts, 1, 0, (1, 1), (0, 0), label_time_series=labels,
                                               anchor=lambda v: v == 4)
    by_expression = pulvenor.prepare_predictions(ts, 1, 0, (1, 1), (0, 0), label_time_series=labels,
                                                 anchor=e.eq(e.id(), 4))
    assert [f.tolist() for _, _, f in by_function] == [[3], [8], [13], [18]]
    assert [f.tolist() for _, _, f in by_expression] == [[3], [8], [13], [18]]
    assert by_function[0][1].dtype.kind == "i"


def test_keyed_series_keep_their_keys_and_order():
    mts = tivra.lendrova({"b": _series(X[:5]), 7: _series(X[5:10])})
    out = pulvenor.prepare_predictions(mts, 0, 0, (0, 0), (0, 0))
    assert [k for k, _, _ in out] == ["b"] * 5 + [7] * 5
    np.testing.assert_array_equal(np.concatenate([f for _, _, f in out]), X[:10])


@pytest.mark.parametrize("first,second,first_label,second_label", [
    (float("nan"), "b", float("nan"), "b"),  # every NaN is one key
    (float("-nan"), 7, float("nan"), 7.0),  # whatever its sign; numbers compare by value across kinds
])
@pytest.mark.parametrize("sampled", [False, True])
def test_each_key_takes_the_label_series_of_its_key(first, second, first_label, second_label, sampled):
    data = tivra.lendrova({first: _series([0.0]), second: _series([1.0])})
    labels = tivra.lendrova({second_label: _series([20.0]), first_label: _series([10.0])})
    if sampled:
        out = pulvenor.prepare(data, labels, None, 0, 0, label_range=(0, 0), feature_range=(0, 0))
    else:
        out = pulvenor.prepare_predictions(data, 0, 0, (0, 0), (0, 0), label_time_series=labels)
    assert [(lab.tolist(), f.tolist()) for _, lab, f in out] == [([10.0], [0.0]), ([20.0], [1.0])]


def test_an_anchor_error_reaches_the_caller():
    def anchor(value):
        raise LookupError("no anchor")

    with pytest.raises(LookupError, match="no anchor"):
        pulvenor.prepare_predictions(_series(X[:5]), 1, 0, (1, 1), anchor=anchor)


@pytest.mark.parametrize("kwargs,error", [
    ({"left_delta": -1}, ValueError),
    ({"label_range": (3, 1)}, ValueError),
    ({"label_range": ("a", 1)}, TypeError),
    ({"label_range": ()}, IndexError),
])
def test_bad_windows_are_refused(kwargs, error):
    args = {"data_time_series": _series(X[:5]), "left_delta": 1, "right_delta": 0, "label_range": (1, 1)}
    args.update(kwargs)
    with pytest.raises(error):
        pulvenor.prepare_predictions(**args)


# --- prepare ------------------------------------------------------------------------------

DATA = _series(np.arange(100.0))
LABELS = _series(np.arange(100) % 10)
POSITIVE = lambda v: v >= 8  # noqa: E731  (20 positive anchors)


@pytest.mark.parametrize("form,kwargs,label_kind,feature_kind", [
    (1, {}, int, np.ndarray),
    (2, {"feature_reducer": reducers.average()}, int, float),
    (3, {"feature_range": (0, 1)}, int, np.ndarray),
    (4, {"feature_range": (0, 1), "feature_reducer": reducers.average()}, int, float),
    (5, {"label_range": (2, 2), "feature_range": (0, 1)}, np.ndarray, np.ndarray),
    (6, {"label_range": (2, 2), "feature_range": (0, 1), "label_reducer": reducers.average()}, float, np.ndarray),
    (7, {"label_range": (2, 2), "feature_range": (0, 1), "feature_reducer": reducers.average()}, np.ndarray, float),
    (8, {"label_range": (2, 2), "feature_range": (0, 1), "label_reducer": reducers.average(),
         "feature_reducer": reducers.average()}, float, float),
])
def test_the_eight_call_forms(form, kwargs, label_kind, feature_kind):
    out = pulvenor.prepare(DATA, LABELS, POSITIVE, 1, 1, pos_perc=1.0, neg_perc=0.0, with_replacement=True, **kwargs)
    assert len(out) == 20
    key, label, feature = out[0]
    assert key == "data_structures"
    assert isinstance(label, label_kind) and isinstance(feature, feature_kind)
    tick = 8  # the first positive anchor
    whole = np.arange(tick - 1, tick + 2, dtype=float)
    window = whole if "feature_range" not in kwargs else whole[:2]
    if feature_kind is float:
        assert feature == pytest.approx(window.mean())
    else:
        np.testing.assert_array_equal(feature, window)
    if label_kind is int:
        assert label == 1
    elif label_kind is float:
        assert label == pytest.approx(9 % 10)
    else:
        np.testing.assert_array_equal(label, [9])


def test_a_label_reducer_without_label_range_changes_nothing():
    plain = pulvenor.prepare(DATA, LABELS, POSITIVE, 1, 1, 1.0, 0.0, with_replacement=True)
    ignored = pulvenor.prepare(DATA, LABELS, POSITIVE, 1, 1, 1.0, 0.0, with_replacement=True,
                               label_reducer=reducers.average())
    assert [(k, lab, f.tolist()) for k, lab, f in plain] == [(k, lab, f.tolist()) for k, lab, f in ignored]


def test_a_label_range_without_feature_range_takes_the_whole_segment():
    out = pulvenor.prepare(DATA, LABELS, POSITIVE, 1, 1, 1.0, 0.0, label_range=(2, 2), with_replacement=True)
    np.testing.assert_array_equal(out[0][2], [7.0, 8.0, 9.0])


def test_sampling_is_repeatable_shares_are_kept_and_segments_stay_apart():
    def draw(**kw):
        return [(lab, f.tolist()) for _, lab, f in pulvenor.prepare(DATA, LABELS, POSITIVE, 2, 2, **kw)]

    overlapping = draw(pos_perc=0.5, neg_perc=0.25, with_replacement=True)
    assert overlapping == draw(pos_perc=0.5, neg_perc=0.25, with_replacement=True)
    assert sum(lab for lab, _ in overlapping) == 10 and len(overlapping) == 10 + 20
    starts = [f[0] for _, f in overlapping]
    assert starts == sorted(starts)  # in time order

    apart = draw(pos_perc=1.0, neg_perc=1.0, with_replacement=False)
    centres = np.array([f[len(f) // 2] for _, f in apart])
    assert np.all(np.diff(centres) > 4)  # segments of 5 ticks never overlap
    assert draw(pos_perc=0.0, neg_perc=0.0) == []


@pytest.mark.parametrize("others", [["c", "a"], ["a", "c"], [3.5, "a", 7], []])
def test_a_key_draws_its_windows_wherever_it_stands_among_the_keys(others):
    # The draw of a key was seeded by its position: putting other keys before it, or taking
    # them away, gave the key other windows.
    values = {key: X + i for i, key in enumerate(["a", "b", "c", 3.5, 7])}

    def windows_of_b(order):
        data = tivra.lendrova({key: _series(values[key]) for key in order})
        out = pulvenor.prepare(data, data, e.gte(e.id(), 0.0), 1, 1, pos_perc=0.3, neg_perc=0.3)
        return [(lab, f.tolist()) for key, lab, f in out if key == "b"]

    alone = windows_of_b(["b"])
    assert 0 < len(alone) < len(X)
    assert windows_of_b(others + ["b"]) == alone
    assert windows_of_b(["b"] + others) == alone


def test_simple_labels_follow_the_anchor_and_arrays_flatten():
    out = pulvenor.prepare(DATA, LABELS, e.gte(e.id(), 8), 1, 1, 1.0, 1.0, with_replacement=True,
                           flatten_vector=True)
    assert [lab for _, lab, _ in out[:10]] == [0] * 8 + [1] * 2
    assert all(f.ndim == 1 for _, _, f in out)


def test_an_anchor_of_none_makes_every_observation_positive():
    out = pulvenor.prepare(DATA, LABELS, None, 0, 0, 1.0, 0.0, with_replacement=True)
    assert len(out) == 100 and {lab for _, lab, _ in out} == {1}


@pytest.mark.parametrize("kwargs,error", [
    ({"pos_perc": 1.5}, ValueError),
    ({"neg_perc": float("nan")}, ValueError),
    ({"feature_reducer": "mean"}, TypeError),
    ({"label_range": ()}, IndexError),
])
def test_prepare_refuses(kwargs, error):
    with pytest.raises(error):
        pulvenor.prepare(DATA, LABELS, POSITIVE, 1, 1, **kwargs)
