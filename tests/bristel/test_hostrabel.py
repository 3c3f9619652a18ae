"""BristelInterpolator: construction checks, layouts, parameters, cloning and pickling."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from varnex_ts_libs.bristel.hostrabel import BristelInterpolator
from varnex_ts_libs.utils.messages.messages import Messages


@pytest.fixture
def table():
    # Columns: timestamp, a, b; one gap in a, one in b.
    return np.array([[0.0, 1.0, 10.0], [1.7, np.nan, 20.0], [2.0, 3.0, np.nan], [3.0, 4.0, 40.0]])


def test_defaults():
    b = BristelInterpolator()
    assert (b.interpolator_type, b.append_tranform, b.ts_icol_loc, b.ts_ocol_loc, b.debug) == ("nearest", False, -1, -1,
                                                                                           False)
    assert np.isnan(b.missing_val_identifier) and np.isnan(b.input_missing_val_identifier)
    assert (b.default_value, b.imputer_fill_type, b.imputer_fill_value) == (0.0, "value", 0.0)
    assert b.get_model_params() == {"interpolator_type": "nearest", "append_transform": False}
    assert b._timeseries is None and b._timestamps is None


@pytest.mark.parametrize("kwargs, message_id", [
    ({"interpolator_type": "fill", "imputer_fill_type": "max"}, "VARNEXTSLIBS0062E"),
    ({"interpolator_type": "fill", "imputer_fill_type": "VALUE"}, "VARNEXTSLIBS0062E"),
    ({"interpolator_type": "linear", "imputer_fill_value": 1}, "VARNEXTSLIBS0064E"),
    ({"interpolator_type": "FILL", "imputer_fill_type": "mean"}, "VARNEXTSLIBS0064E"),
    ({"interpolator_type": "fill", "imputer_fill_type": "value", "imputer_fill_value": "1"}, "VARNEXTSLIBS0066E"),
    ({"interpolator_type": "fill", "imputer_fill_type": "value", "imputer_fill_value": np.int64(1)},
     "VARNEXTSLIBS0066E"),
])
def test_fill_keywords_are_checked(kwargs, message_id):
    with pytest.raises(Exception) as info:
        BristelInterpolator(**kwargs)
    assert info.type is Exception and info.value.args == (Messages.get_message(message_id=message_id),)


def test_a_fill_value_of_another_type_is_told_what_it_must_be():
    with pytest.raises(Exception) as info:
        BristelInterpolator("fill", imputer_fill_type="value", imputer_fill_value="1")
    assert "integer or a floating-point number" in str(info.value)


@pytest.mark.parametrize("kwargs, fill_type, fill_value", [
    ({"imputer_fill_type": "value"}, "value", 0.0),
    ({"imputer_fill_type": "mean", "imputer_fill_value": 5}, "mean", None),
    ({"imputer_fill_value": 7}, "value", 0.0),
    ({"imputer_fill_type": "value", "imputer_fill_value": True}, "value", True),
])
def test_fill_keywords_are_kept(kwargs, fill_type, fill_value):
    b = BristelInterpolator("fill", **kwargs)
    assert (b.imputer_fill_type, b.imputer_fill_value) == (fill_type, fill_value)


@pytest.mark.parametrize("append, ts_icol, ts_ocol, columns", [
    (False, -1, -1, 3), (True, -1, -1, 6), (False, [0], [0], 3), (True, [0], [4], 5), (False, [0], [2], 3),
])
def test_one_layout_with_and_without_gaps(table, append, ts_icol, ts_ocol, columns):
    b = BristelInterpolator("linear", append, ts_icol, ts_ocol)
    with_gaps = b.transform(table)
    assert with_gaps.shape == (4, columns)
    assert with_gaps.dtype == np.float64
    filled = np.isfinite(with_gaps).all(axis=0)
    assert filled.sum() == columns - (2 if append else 0)


@pytest.mark.parametrize("append, ts_icol, ts_ocol", [
    (False, -1, -1), (True, -1, -1), (False, [0], [0]), (True, [0], [4]), (False, [5], [9]),
])
def test_table_without_gaps_comes_back_unchanged(table, append, ts_icol, ts_ocol):
    gapless = np.nan_to_num(table, nan=5.0)
    b = BristelInterpolator("linear", append, ts_icol, ts_ocol)
    out = b.transform(gapless)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, gapless)
    assert b._timestamps is None and not hasattr(b, "n_features_")
    integers = BristelInterpolator("linear", append, ts_icol, ts_ocol).transform([[1, 2], [3, 4]])
    assert integers.dtype == np.float64
    np.testing.assert_array_equal(integers, [[1.0, 2.0], [3.0, 4.0]])


@pytest.mark.parametrize("as_frame", [False, True])
def test_table_without_gaps_comes_back_as_a_new_array(table, as_frame):
    gapless = np.nan_to_num(table, nan=5.0)
    given = pd.DataFrame(gapless.copy()) if as_frame else gapless.copy()
    out = BristelInterpolator("linear").transform(given)
    out[:] = -1.0
    np.testing.assert_array_equal(np.asarray(given), gapless)


def test_layout_with_timestamps_and_pass_through(table):
    out = BristelInterpolator("linear", True, [0], [0], missing_val_identifier=-999).transform(
        np.where(np.isnan(table), -999, table))
    np.testing.assert_array_equal(out[:, 0], [0, 1, 2, 3])  # integer-converted timestamps
    np.testing.assert_array_equal(out[:, 1], [1, np.nan, 3, 4])  # pass-through shows NaN at the marker
    np.testing.assert_array_equal(out[:, 3], [1, 2, 3, 4])
    np.testing.assert_array_equal(out[:, 4], [10, 20, 30, 40])


@pytest.mark.parametrize("position", [-1, 3])
def test_out_of_range_timestamp_input_position_raises(table, position):
    b = BristelInterpolator("linear", ts_icol_loc=[position])
    with pytest.raises(AssertionError) as info:
        b.transform(table)
    assert info.value.args == (Messages.get_message(str(position), message_id="VARNEXTS0029E"),)


@pytest.mark.parametrize("stamp, error", [
    (np.nan, ValueError), (np.inf, OverflowError), (1e19, OverflowError), (-1e19, OverflowError),
])
def test_timestamps_that_are_no_64_bit_integers_raise(table, stamp, error):
    table[3, 0] = stamp
    with pytest.raises(error):
        BristelInterpolator("linear", ts_icol_loc=[0]).transform(table)
    table[3, 0] = -2.0 ** 63  # the least 64-bit integer is a timestamp
    out = BristelInterpolator("linear", ts_icol_loc=[0], ts_ocol_loc=[0]).transform(table)
    assert out[3, 0] == -2.0 ** 63


@pytest.mark.parametrize("append, position, columns", [
    (False, [4], 4), (False, [-1], 4), (False, -2, 4), (False, 4, 4), (True, [7], 7),
])
def test_out_of_range_timestamp_output_position_prints_and_goes_first(table, capsys, append, position, columns):
    out = BristelInterpolator("linear", append, -1, position).transform(table)
    shown = position[0] if isinstance(position, list) else position
    assert capsys.readouterr().out == "Timestamp output location is outside range ts_ocol_loc=%d\n" % shown
    assert out.shape == (4, columns)
    np.testing.assert_array_equal(out[:, 0], [0, 1, 2, 3])
    np.testing.assert_array_equal(out[:, -3:], BristelInterpolator("linear").transform(table))


@pytest.mark.parametrize("position", [0, 2, np.int64(3)])
def test_integer_timestamp_output_position_reads_as_a_one_element_list(table, position):
    as_int = BristelInterpolator("linear", True, [0], position).transform(table)
    np.testing.assert_array_equal(as_int, BristelInterpolator("linear", True, [0], [int(position)]).transform(table))
    np.testing.assert_array_equal(as_int[:, position], [0, 1, 2, 3])


@pytest.mark.filterwarnings("error::DeprecationWarning")  # numpy deprecates its truth values as indices
def test_a_boolean_timestamp_position_is_read_as_its_integer(table):
    # The output position [True] wrote the timestamps into every column before the filled ones
    # overwrote theirs, leaving a column of ones where the timestamps belonged.
    for given, plain in (([True], [1]), ([np.True_], [1]), ([False], [0])):
        np.testing.assert_array_equal(BristelInterpolator("linear", False, [0], given).transform(table),
                                      BristelInterpolator("linear", False, [0], plain).transform(table))
    for given in ([False], [np.False_]):   # the input's timestamp column (the first one)
        np.testing.assert_array_equal(BristelInterpolator("linear", True, given).transform(table),
                                      BristelInterpolator("linear", True, [0]).transform(table))
    out = BristelInterpolator("linear", False, [0], [True]).transform(table)
    np.testing.assert_array_equal(out[:, 1], [0, 1, 2, 3])


@pytest.mark.parametrize("layout", ["float32", "float16", "unaligned"])
@pytest.mark.parametrize("marker", [np.nan, -999.0])
def test_tables_of_other_float_types_and_unaligned_ones_are_filled(table, layout, marker):
    # With a marker the replacement kept a float32 table float32, which the native fill refused
    # (TypeError); an unaligned view was refused (ValueError).
    given = np.where(np.isnan(table), marker, table)
    if layout == "unaligned":
        raw = np.zeros(given.nbytes + 1, dtype=np.uint8)
        view = np.frombuffer(raw[1:].data, dtype=np.float64).reshape(given.shape)
        view[:] = given
        given = view
    else:
        given = given.astype(layout)
    expected = BristelInterpolator("linear", True, [0], [0], missing_val_identifier=marker).transform(
        np.asarray(given, dtype=np.float64))
    out = BristelInterpolator("linear", True, [0], [0], missing_val_identifier=marker).transform(given)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == np.float64 and not np.isnan(out[:, 3:]).any()


def test_fill_mean_per_column_keeps_the_last_statistic():
    b = BristelInterpolator("fill", imputer_fill_type="mean")
    out = b.transform(np.array([[1, 10], [np.nan, np.nan], [3, 30]]))
    np.testing.assert_array_equal(out[1], [2, 20])
    assert b.imputer_fill_value == 20.0


@pytest.mark.parametrize("kind, reference", [
    ("linear", lambda f: f.interpolate(limit_direction="both")),
    ("prev", lambda f: f.ffill().fillna(0.0)),
    ("next", lambda f: f.bfill().fillna(0.0)),
])
def test_filled_columns_match_pandas(kind, reference):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(200, 4))
    x[rng.random(x.shape) < 0.1] = np.nan
    np.testing.assert_allclose(BristelInterpolator(kind).transform(x), reference(pd.DataFrame(x)).to_numpy())


def _column_by_column(b, x):
    """The plain road: every column its own engine series, filled by `fillna` and read back."""
    import varnex_ts_libs.deps.tivra as tivra

    out = []
    for j in range(x.shape[1]):
        column = np.ascontiguousarray(x[:, j])
        if b.interpolator_type == "fill" and b.imputer_fill_type in ("mean", "median"):
            b.imputer_fill_value = (np.nanmean if b.imputer_fill_type == "mean" else np.nanmedian)(column)
        model = b._getTransform(b.all_args)
        out.append(tivra.time_series(column).fillna(model, np.nan).to_df()["value"].to_numpy())
    return np.column_stack(out)


@pytest.mark.parametrize("kwargs", [
    dict(interpolator_type="linear"), dict(interpolator_type="cubic", default_value=-3.0),
    dict(interpolator_type="nearest"), dict(interpolator_type="next", default_value=7.0), dict(interpolator_type="prev"),
    dict(interpolator_type="fill", imputer_fill_type="value", imputer_fill_value=2.5),
    dict(interpolator_type="fill", imputer_fill_type="mean"), dict(interpolator_type="fill", imputer_fill_type="median"),
])
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
@pytest.mark.filterwarnings("ignore:Mean of empty slice", "ignore:All-NaN slice")
def test_one_pass_over_the_table_equals_the_series_road(kwargs, layout):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(301, 12))
    x[rng.random(x.shape) < 0.15] = np.nan
    x[:5, 1] = x[-4:, 2] = np.nan  # gaps at both ends
    x[:, 3] = np.nan  # a column without values
    x[::7, 4] = np.nan
    table = {"C": x, "F": np.asfortranarray(x), "strided": np.repeat(x, 2, axis=1)[::-1, ::2][::-1]}[layout]
    b = BristelInterpolator(**kwargs)
    got = b.transform(table)
    np.testing.assert_array_equal(got, _column_by_column(BristelInterpolator(**kwargs), x))
    if kwargs.get("imputer_fill_type") in ("mean", "median"):
        assert b.imputer_fill_value == got[np.isnan(x[:, -1]), -1][0]


def test_the_native_pass_refuses_what_it_cannot_read():
    model = BristelInterpolator("prev")._getTransform({"interpolator_type": "prev"})
    table, out = np.zeros((4, 2)), np.zeros((4, 2), order="F")
    for args, error in [((table, [2], out, [0]), ValueError), ((table, [0], out, [5]), ValueError),
                        ((table, [0], np.zeros((3, 2)), [0]), ValueError), ((table, [0], table, [1]), ValueError),
                        ((table.astype(np.float32), [0], out, [0]), TypeError), ((table, [0.0], out, [0]), TypeError),
                        ((table, [0, 1], out, [0]), ValueError), ((table, [0, 1], out, [1, 1]), ValueError),
                        ((table, [2 ** 64], out, [0]), ValueError), ((table, [0], out, [-2 ** 70]), ValueError)]:
        with pytest.raises(error):
            model.fillColumns(*args)


def test_parameters_survive_get_params_and_clone():
    b = BristelInterpolator("fill", missing_val_identifier=-999, imputer_fill_type="median")
    params = b.get_params()
    assert params["missing_val_identifier"] == -999 and params["imputer_fill_type"] == "median"
    copy = clone(b)
    assert copy.input_missing_val_identifier == -999 and copy.imputer_fill_type == "median"
    out = copy.transform(np.array([[1.0], [-999.0], [3.0], [10.0]]))
    np.testing.assert_array_equal(out[:, 0], [1, 3, 3, 10])


@pytest.mark.parametrize("statistic", ["mean", "median"])
def test_set_params_to_the_fill_value_type_alone_fills_with_zero(statistic):
    # A "mean" or "median" fill holds no fill value: switched to "value" alone, it filled with None,
    # which left every gap NaN.
    X = np.array([[1.0, 10.0], [np.nan, np.nan], [3.0, 40.0]])
    b = BristelInterpolator("fill", imputer_fill_type=statistic)
    b.set_params(interpolator_type="fill", imputer_fill_type="value")
    np.testing.assert_array_equal(b.transform(X)[1], [0.0, 0.0])
    given = BristelInterpolator("fill", imputer_fill_type=statistic)
    given.set_params(interpolator_type="fill", imputer_fill_type="value", imputer_fill_value=4)
    np.testing.assert_array_equal(given.transform(X)[1], [4.0, 4.0])


def test_set_params_reaches_attributes_clone_and_transform(table):
    b = BristelInterpolator("nearest", ts_icol_loc=[0])
    assert b.set_params(interpolator_type="linear") is b
    assert b.get_model_params() == {"interpolator_type": "linear"}
    assert b.get_params()["interpolator_type"] == "linear" and clone(b).interpolator_type == "linear"
    b.set_params(default_value=2.0)  # no interpolator_type: the attribute decides
    assert b.get_model_params() == {"default_value": 2.0}
    np.testing.assert_array_equal(b.transform(table)[:, 0], [1, 2, 3, 4])


def test_search_spaces_and_fit():
    assert BristelInterpolator.get_param_dist(size=100) == {
        "interpolator_type": ["linear", "cubic", "prev", "next", "nearest", "fill"]}
    ranges, indices = BristelInterpolator.get_param_ranges()
    assert ranges["transform_name"][0] == "linear" and indices == {"transform_name": (0, 5, 0)}
    b = BristelInterpolator()
    assert b.fit(None) is b and b.transform(None) is None


def test_pickling_drops_library_objects(table):
    b = BristelInterpolator("cubic", default_value=-1.0)
    first = b.transform(table)
    assert b.model is not None
    state = b.__getstate__()
    assert state["model"] is None and state["_timeseries"] is None and state["tivra_interpolators"] is None
    restored = pickle.loads(pickle.dumps(b))
    assert restored.model is None and restored.tivra_interpolators is b.tivra_interpolators
    np.testing.assert_array_equal(restored.transform(table), first)
    assert b.model is not None


def test_a_library_that_fails_to_import_is_reported_and_tried_once_more():
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import logging, sys

        class Block:
            def find_spec(self, name, path, target=None):
                if name == "varnex_ts_libs.deps.tivra.functions.interpolators":
                    raise ImportError("blocked")

        sys.meta_path.insert(0, Block())
        logging.basicConfig(format="%(message)s")
        import varnex_ts_libs.bristel.hostrabel as h
        print(hasattr(h, "tivra_interpolators"), len(h.BristelInterpolator.get_param_dist()["interpolator_type"]))
        try:
            h.BristelInterpolator()
        except NameError:
            print("NameError")
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.stdout.split() == ["False", "6", "NameError"]
    assert done.stderr.splitlines() == ["Exception importing tivra", "blocked", "Exception importing tivra twice",
                                        "blocked"]


class _Interleaved(BristelInterpolator):
    """An interpolator on which a second transform of `other` runs as soon as a transform has
    recorded its timestamps, as another thread's call on the same object can."""

    other = None

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "_timestamps" and self.other is not None:
            other, self.other = self.other, None
            self.inner = self.transform(other)


@pytest.mark.parametrize("kwargs, inner_rows", [
    ({"ts_ocol_loc": [0]}, 6),                              # row positions as the output timestamps
    ({"ts_icol_loc": [0], "ts_ocol_loc": [2]}, 4),          # the input's timestamp column
    ({"interpolator_type": "prev", "ts_ocol_loc": [0]}, 3),
])
def test_a_transform_keeps_its_own_timestamps_while_another_runs(table, kwargs, inner_rows):
    kwargs = dict({"interpolator_type": "linear"}, **kwargs)
    inner_table = np.column_stack([np.arange(inner_rows) * 5.0 + 100, np.arange(inner_rows) + 0.5,
                                   np.where(np.arange(inner_rows) == 1, np.nan, 7.0)])
    expected, expected_inner = (BristelInterpolator(**kwargs).transform(t) for t in (table, inner_table))
    shared = _Interleaved(**kwargs)
    shared.other = inner_table
    np.testing.assert_array_equal(shared.transform(table), expected)
    np.testing.assert_array_equal(shared.inner, expected_inner)
