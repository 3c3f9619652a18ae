"""Holdout split and its size, column and timestamp checks."""

import datetime
import statistics

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.utils import jindrelo
from varnex_ts_libs.utils.jindrelo import (
    _parse_time_col,
    _validate_data_len,
    _validate_holdout_len,
    _validate_time,
    _validate_time_interval,
    _validate_training_holdout_metadata,
    make_holdout_split,
)
from varnex_ts_libs.utils.messages.messages import Messages


def msg(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def frame(n, columns=("a", "b", "c")):
    data = {name: np.arange(n, dtype=float) + 1000 * i for i, name in enumerate(columns)}
    return pd.DataFrame(data)


def test_module_is_compiled():
    assert not jindrelo.__file__.endswith(".py")


# --- the split -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "n, test_size, lookback, holdout",
    [
        (100, 20, 0, 20),       # defaults
        (100, 20, 5, 20),       # holdout inputs reach 5 rows back
        (100, 0.2, 0, 20),      # fraction of the rows
        (100, 20.0, 0, 20),     # a whole row count given as a float
        (100, 33, 0, 33),       # a third of the rows at most
        (10, 0.25, 0, 2),       # int(2.5)
        (10, 0.05, 0, 0),       # int(0.5): an empty holdout
        (90, 0.005, 3, 0),      # the empty holdout's inputs are the last lookback rows
    ],
)
def test_split_parts_and_indices(n, test_size, lookback, holdout):
    df = frame(n)
    warn = []
    X_tr, X_te, y_tr, y_te, Xi_tr, Xi_te, yi_tr, yi_te = make_holdout_split(
        df, "b", test_size=test_size, lookback_window=lookback, warn_msg=warn
    )
    t = n - holdout
    b = df["b"].to_numpy()[:, None]
    np.testing.assert_array_equal(X_tr, b[:t])
    np.testing.assert_array_equal(y_tr, b[:t])
    np.testing.assert_array_equal(X_te, b[t - lookback:])
    np.testing.assert_array_equal(y_te, b[t:])
    np.testing.assert_array_equal(Xi_tr, np.arange(t))
    np.testing.assert_array_equal(yi_tr, np.arange(t))
    np.testing.assert_array_equal(Xi_te, np.arange(t - lookback, n))
    np.testing.assert_array_equal(yi_te, np.arange(t, n))
    assert X_tr.dtype == np.float64
    assert warn == ([msg("VARNEXTSLIBS0007W")] if n <= 36 else [])


@pytest.mark.parametrize("lookback", [0, 1, 5])
@pytest.mark.parametrize("changed", [0, 1, 2, 3])
def test_each_part_is_an_array_of_its_own(lookback, changed):
    """The holdout inputs reach back `lookback` rows into the training rows; a part changed in
    place leaves the other parts and the caller's frame as they were."""
    df = frame(60)
    given = df.copy()
    parts = list(make_holdout_split(df, ["b", "c"], feature_columns="a", lookback_window=lookback,
                                    return_indices=False))
    kept = [part.copy() for part in parts]
    parts[changed] *= -1.0
    for position, (part, expected) in enumerate(zip(parts, kept)):
        if position != changed:
            np.testing.assert_array_equal(part, expected)
    pd.testing.assert_frame_equal(df, given)


@pytest.mark.parametrize(
    "only_holdout, indices, length",
    [(False, True, 8), (False, False, 4), (True, True, 4), (True, False, 2)],
)
def test_result_forms(only_holdout, indices, length):
    out = make_holdout_split(frame(60), 0, return_only_holdout=only_holdout, return_indices=indices)
    assert len(out) == length
    if only_holdout:
        assert out[1].shape == (20, 1)


def test_features_and_targets_make_the_inputs():
    df = frame(60, ("a", "b", "c", "d"))
    X_tr, X_te, y_tr, y_te = make_holdout_split(
        df, ["c", 0], feature_columns=["d", 2.9, "zz"], return_indices=False
    )
    # features d, c (2.9 -> position 2), then the targets not yet inputs: a
    np.testing.assert_array_equal(X_tr, df[["d", "c", "a"]].to_numpy()[:40])
    np.testing.assert_array_equal(y_te, df[["c", "a"]].to_numpy()[40:])
    X_tr, _, _, _ = make_holdout_split(df, 0, feature_columns=[-1], return_indices=False)
    np.testing.assert_array_equal(X_tr, df[["d", "a"]].to_numpy()[:40])
    # a bool stands for the position it equals
    X_tr, _, y_tr, _ = make_holdout_split(df, True, feature_columns=[True], return_indices=False)
    np.testing.assert_array_equal(X_tr, df[["b"]].to_numpy()[:40])
    np.testing.assert_array_equal(y_tr, X_tr)


def test_unknown_labels_print_notices(capsys):
    df = frame(60)
    make_holdout_split(df, ["zz", "a"], feature_columns="yy", timestamp_column="tt")
    out = capsys.readouterr().out.splitlines()
    assert out == ["target: zz is invalid", "feature: yy is invalid", "timestamp_column: tt is invalid"]


@pytest.mark.parametrize(
    "kwargs, message_id, args",
    [
        (dict(dataset=None), "VARNEXTSLIBS0069E", ()),
        (dict(learning_type="classification"), "VARNEXTSLIBS0068E", ("classification",)),
        (dict(learning_type=None), "VARNEXTSLIBS0068E", ("None",)),
        (dict(test_size=0.34), "VARNEXTSLIBS0070E", (0.34, 90)),
        (dict(test_size=31), "VARNEXTSLIBS0070E", (31, 90)),
        (dict(test_size=0), "VARNEXTSLIBS0070E", (0, 90)),
        (dict(test_size=-5), "VARNEXTSLIBS0070E", (-5, 90)),
        (dict(target_columns=["zz"]), "VARNEXTSLIBS0072E", ()),
        (dict(target_columns=3), "VARNEXTSLIBS0072E", ()),
        (dict(target_columns=-1), "VARNEXTSLIBS0072E", ()),
        (dict(target_columns=np.int64(1)), "VARNEXTSLIBS0072E", ()),
        (dict(timestamp_column="a"), "VARNEXTSLIBS0074E", ("a",)),
        # the lookback reaches before the first row: 60 training rows
        (dict(lookback_window=61, test_size=30), "VARNEXTSLIBS0070E", (30, 90)),
    ],
)
def test_split_errors(kwargs, message_id, args):
    call = dict(dataset=frame(90), target_columns="a")
    call.update(kwargs)
    with pytest.raises(Exception) as info:
        make_holdout_split(**call)
    assert type(info.value) is Exception
    assert info.value.args == (msg(message_id, *args),)


def _all_nan_target():
    data = frame(90)
    data["b"] = np.nan
    return data


def _repeated_labels(n, columns):
    return pd.DataFrame(np.arange(n * len(columns), dtype=float).reshape(n, -1), columns=list(columns))


def _text_target_without_numbers():
    data = frame(90)
    data["b"] = ""
    return data


def _complex_column(name):
    data = frame(90)
    data[name] = data[name] + 1j
    return data


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(test_size=np.nan), Exception, msg("VARNEXTSLIBS0070E", np.nan, 90)),
        (dict(test_size=True), Exception, msg("VARNEXTSLIBS0070E", True, 90)),
        (dict(lookback_window=-5), ValueError, "lookback_window must not be negative, got -5"),
        (dict(lookback_window=2.0), TypeError, "lookback_window must be an integer, not float"),
        (dict(dataset=_all_nan_target(), target_columns="b"), ValueError, "the target column b holds no values"),
        (dict(dataset=_text_target_without_numbers(), target_columns=["a", "b"]), ValueError,
         "the target column b holds no values"),
        (dict(dataset=_repeated_labels(90, "aba")), ValueError, "the column labels must be unique; repeated: a"),
        (dict(test_dataset=_repeated_labels(20, "aac")), ValueError,
         "the column labels must be unique; repeated: a"),
        # Mended: complex values lost their imaginary parts in the conversion to floats.
        (dict(dataset=_complex_column("a")), ValueError, "Complex data not supported"),
        (dict(dataset=_complex_column("c"), feature_columns=["c"]), ValueError, "Complex data not supported"),
    ],
    ids=["nan-size", "boolean-size", "negative-lookback", "float-lookback", "all-nan-target", "empty-text-target", "repeated-labels", "repeated-holdout-labels",
         "complex-target", "complex-feature"],
)
def test_arguments_no_split_can_honour_are_refused(kwargs, error, text):
    call = dict(dataset=frame(90), target_columns="a")
    call.update(kwargs)
    with pytest.raises(Exception) as info:
        make_holdout_split(**call)
    assert type(info.value) is error and str(info.value) == text


@pytest.mark.parametrize("n, test_size, holdout", [(100, 20.7, 20), (90, 1.5, 1), (90, 29.99, 29)])
def test_fractional_row_counts_are_cut_to_their_integer_part(n, test_size, holdout):
    X_tr, X_te, y_tr, y_te, *_ = make_holdout_split(frame(n), "a", test_size=test_size)
    assert len(y_te) == len(X_te) == holdout and len(y_tr) == n - holdout


def test_a_size_that_is_no_number_fails_its_comparison():
    with pytest.raises(TypeError):
        make_holdout_split(frame(90), "a", test_size="10")


@pytest.mark.parametrize("tshirt_size", ["s", "m", "XXL", "small"])
def test_other_size_classes_cap_nothing(monkeypatch, tshirt_size):
    for name in ("SMALL", "MEDIUM", "LARGE", "EXTRAL_LARGE"):
        monkeypatch.setattr(jindrelo, "UPPER_BOUND_INPUT_DATA_SIZE_FOR_%s_TSHIRT_SIZE" % name, 40)
    warn = []
    out = make_holdout_split(frame(90), "a", test_size=10, tshirt_size=tshirt_size, warn_msg=warn)
    assert len(out[0]) == 80 and len(out[2]) == 80 and warn == []


@pytest.mark.parametrize("test_size", [2.0, np.int64(3), np.float64(0.2)])
def test_whole_and_numpy_holdout_sizes_are_taken(test_size):
    out = make_holdout_split(frame(90), "a", test_size=test_size)
    assert len(out[3]) == (18 if test_size < 1 else int(test_size))


def test_lookback_equal_to_training_rows_is_accepted():
    X_tr, X_te, _, _, _, X_te_idx, _, _ = make_holdout_split(frame(90), "a", test_size=30, lookback_window=60)
    assert len(X_te) == len(X_te_idx) == 90


def test_size_cap_that_leaves_no_training_rows_is_refused(monkeypatch):
    monkeypatch.setattr(jindrelo, "UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE", 40)
    warn = []
    with pytest.raises(Exception) as info:
        make_holdout_split(frame(150), "a", test_size=45, tshirt_size="S", warn_msg=warn)
    assert info.value.args == (msg("VARNEXTSLIBS0070E", 45, 40),)
    # with room for training rows, the cap keeps the last rows
    out = make_holdout_split(frame(150), "a", test_size=20, tshirt_size="S", warn_msg=warn)
    np.testing.assert_array_equal(out[1][:, 0], np.arange(130, 150.0))


class TextSubclass(str):
    pass


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("learning_type", 1, "str"),
        ("tshirt_size", b"L", "str"),
        ("tshirt_size", TextSubclass("L"), "str"),
        ("warn_msg", (), "list"),
    ],
)
def test_argument_types(name, value, expected):
    with pytest.raises(TypeError, match=f"{name}.*{expected}"):
        make_holdout_split(frame(60), "a", **{name: value})


def test_warn_list_given_as_none_is_a_fresh_list():
    out = make_holdout_split(frame(20), "a", test_size=5, warn_msg=None)
    assert len(out) == 8


def test_size_class_none_caps_nothing(monkeypatch):
    monkeypatch.setattr(jindrelo, "UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE", 40)
    warn = []
    out = make_holdout_split(frame(60), "a", tshirt_size=None, warn_msg=warn)
    assert len(out[0]) == 40 and warn == []


def test_text_target_converted_in_callers_frame():
    df = frame(30)
    df["b"] = pd.Series(['"1.5"', "", "2"] * 10, dtype=object)
    make_holdout_split(df, "b", test_size=5)
    assert df["b"].dtype == np.float64
    np.testing.assert_array_equal(df["b"].to_numpy()[:3], [1.5, np.nan, 2.0])
    df["c"] = pd.Series(["x"] * 30, dtype=object)
    with pytest.raises(Exception) as info:
        make_holdout_split(df, "c", test_size=5)
    assert info.value.args[0] == msg("VARNEXTSLIBS0073E", "c", "could not convert string to float: 'x'")
    # A column labelled None is named as text: the catalogue drops None, and its text then failed
    # to format (IndexError) in place of this error.
    unnamed = pd.DataFrame({"a": np.arange(30.0), "b": ["x"] * 30}).set_axis(["a", None], axis=1)
    with pytest.raises(Exception) as info:
        make_holdout_split(unnamed, 1, test_size=5)
    assert info.value.args[0] == msg("VARNEXTSLIBS0073E", "None", "could not convert string to float: 'x'")
    # A label whose text cannot be made: its own error took the place of this one.
    unnamed.columns = ["a", _NoText()]
    with pytest.raises(Exception) as info:
        make_holdout_split(unnamed, 1, test_size=5)
    assert info.value.args[0] == msg("VARNEXTSLIBS0073E", "<unprintable _NoText object>",
                                     "could not convert string to float: 'x'")


class _NoText:
    def __str__(self):
        raise RuntimeError("no text")


def test_holdout_frame_is_appended_and_capped():
    train, hold = frame(100), frame(30)
    warn = []
    out = make_holdout_split(train, "a", test_size=5, test_dataset=hold, warn_msg=warn)
    assert out[3].shape == (30, 1) and out[0].shape == (100, 1)
    assert warn == []
    out = make_holdout_split(train, "a", test_dataset=frame(60), warn_msg=warn)
    assert out[3].shape == (53, 1)
    assert warn == [msg("VARNEXTSLIBS0006W")]
    with pytest.raises(Exception) as info:
        make_holdout_split(train, "a", test_dataset=frame(0))
    assert info.value.args == (msg("VARNEXTSLIBS0070E", 0, 100),)


def test_timestamps_order_rows_and_are_parsed_in_place():
    days = pd.date_range("2024-01-01", periods=40, freq="D").strftime("%Y-%m-%d")
    order = np.r_[np.arange(20, 40), np.arange(20)]
    df = pd.DataFrame({"t": list(days[order]), "v": order.astype(float)})
    X_tr, X_te, y_tr, y_te = make_holdout_split(df, "v", test_size=10, timestamp_column="t", return_indices=False)
    np.testing.assert_array_equal(np.r_[y_tr[:, 0], y_te[:, 0]], np.arange(40.0))
    assert pd.api.types.is_datetime64_any_dtype(df["t"])
    assert df["v"].iloc[0] == 20  # the caller's rows keep their order


def test_timestamp_checks_with_holdout_frame_warn_three_times():
    steps = np.cumsum([1, 3] * 10)
    train = pd.DataFrame({"t": steps, "v": np.arange(20.0)})
    hold = pd.DataFrame({"t": steps[-1] + np.cumsum([1, 3, 1, 3, 1, 3]), "v": np.arange(6.0)})
    warn = []
    make_holdout_split(train, "v", timestamp_column=0, test_dataset=hold, warn_msg=warn)
    assert warn == [
        msg("VARNEXTSLIBS0004W", " in the training data"),
        msg("VARNEXTSLIBS0004W", " in the holdout data"),
        msg("VARNEXTSLIBS0004W", ""),
        msg("VARNEXTSLIBS0007W"),
    ]
    with pytest.raises(Exception) as info:
        make_holdout_split(train, "v", timestamp_column=0, test_dataset=hold.assign(t=hold["t"] - 30))
    assert info.value.args == (msg("VARNEXTSLIBS0087E"),)


@pytest.mark.parametrize("n_train, n_hold", [(5, None), (7, None), (4, 3)])
def test_short_data_with_timestamps_get_the_length_error(n_train, n_hold):
    train = pd.DataFrame({"t": np.arange(n_train), "v": np.arange(n_train, dtype=float)})
    kwargs = dict(test_size=1)
    if n_hold is not None:
        kwargs = dict(test_dataset=pd.DataFrame({"t": np.arange(n_train, n_train + n_hold), "v": np.ones(n_hold)}))
    with pytest.raises(Exception) as info:
        make_holdout_split(train, "v", timestamp_column="t", **kwargs)
    assert info.value.args == (msg("VARNEXTSLIBS0084E"),)


@pytest.mark.parametrize("n_train, n_hold", [(2, 1), (10, 2)])
def test_fewer_than_three_timestamps_fail_in_the_interval_check(n_train, n_hold):
    """Mended: short data with timestamps was refused with the length error before the timestamp
    checks ran; the interval check comes first and needs three timestamps."""
    train = pd.DataFrame({"t": np.arange(n_train), "v": np.arange(n_train, dtype=float)})
    hold = pd.DataFrame({"t": np.arange(n_train, n_train + n_hold), "v": np.ones(n_hold)})
    with pytest.raises(statistics.StatisticsError, match="at least two data points"):
        make_holdout_split(train, "v", timestamp_column="t", test_dataset=hold)


@pytest.mark.parametrize(
    "times, error",
    [(["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-05"], ("VARNEXTSLIBS0084E",)),
     (["a", "b", "c", "d"], ("VARNEXTSLIBS0076E", "t", "")),
     (["2020-01-01", "2020-01-01 00:00:00", "2020-01-01T00:00", "2020-01-01 00:00"], ("VARNEXTSLIBS0071E", "t", ""))],
)
def test_timestamp_checks_run_before_the_length_check(times, error):
    """Mended: the length error came first, so an unreadable or standing time column of short data
    was not reported and the caller's column was not parsed."""
    df = pd.DataFrame({"t": times, "v": np.arange(4.0)})
    with pytest.raises(Exception) as info:
        make_holdout_split(df, "v", test_size=1, timestamp_column="t")
    assert info.value.args == (msg(*error),)
    assert pd.api.types.is_datetime64_any_dtype(df["t"]) == (error[0] != "VARNEXTSLIBS0076E")


def test_repeated_timestamps_are_refused():
    df = pd.DataFrame({"t": [1, 2, 2, 3] * 5, "v": np.arange(20.0)})
    with pytest.raises(Exception) as info:
        make_holdout_split(df, "v", test_size=2, timestamp_column="t")
    assert info.value.args == (msg("VARNEXTSLIBS0075E"),)


# --- length, class and metadata checks ------------------------------------------------------

@pytest.mark.parametrize(
    "size_class, n, kept, warnings",
    [
        ("L", 8, 8, [("VARNEXTSLIBS0007W",)]),
        ("L", 36, 36, [("VARNEXTSLIBS0007W",)]),
        ("L", 37, 37, []),
        ("S", 20000, 20000, []),
        ("S", 20001, 20000, [("VARNEXTSLIBS0005W", "20000")]),
        ("M", 80001, 80000, [("VARNEXTSLIBS0005W", "80000")]),
        ("L", 300001, 300000, [("VARNEXTSLIBS0005W", "300000")]),
        ("xl", 300001, 300001, []),
        (None, 300001, 300001, []),
    ],
)
def test_validate_data_len(size_class, n, kept, warnings):
    df = pd.DataFrame({"a": np.arange(n)})
    warn = []
    out = _validate_data_len(size_class, df, warn)
    assert len(out) == kept
    assert out["a"].iloc[-1] == n - 1
    assert warn == [msg(w[0], *w[1:]) for w in warnings]


def test_validate_data_len_refuses_seven_rows():
    warn = []
    with pytest.raises(Exception) as info:
        _validate_data_len("L", frame(7), warn)
    assert info.value.args == (msg("VARNEXTSLIBS0084E"),) and warn == []


@pytest.mark.parametrize(
    "n_train, n_hold, size, out_rows, out_size, warned",
    [(900, 600, 600, 500, 500.0, True), (900, 450, 450, 450, 450, False), (10, 6, 6, 5, 16 / 3, True)],
)
def test_validate_holdout_len(n_train, n_hold, size, out_rows, out_size, warned):
    warn = []
    hold, new_size = _validate_holdout_len(frame(n_train), frame(n_hold), size, warn)
    assert len(hold) == out_rows and new_size == out_size
    assert warn == ([msg("VARNEXTSLIBS0006W")] if warned else [])


@pytest.mark.parametrize(
    "hold_columns, message_id, args",
    [
        (("a", "b", "c"), "VARNEXTSLIBS0081E", (3, 2)),
        (("b", "a"), "VARNEXTSLIBS0082E", (["b", "a"], ["a", "b"])),
    ],
)
def test_validate_training_holdout_metadata(hold_columns, message_id, args):
    with pytest.raises(Exception) as info:
        _validate_training_holdout_metadata(frame(5, ("a", "b")), frame(5, hold_columns))
    assert info.value.args == (msg(message_id, *args),)
    assert _validate_training_holdout_metadata(frame(5, ("a", "b")), frame(3, ("a", "b"))) is None


# --- timestamp checks -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "values, expected",
    [
        (["2024-01-02", "2024-01-03"], ["2024-01-02", "2024-01-03"]),
        (['"2024-01-02"', '"2024-01-03"'], ["2024-01-02", "2024-01-03"]),
        # the general parser rejects the ISO week date, so the ISO 8601 parser reads the whole column
        (["2024-01-01", "2024-W01-2"], ["2024-01-01", "2024-01-02"]),
    ],
)
def test_parse_time_col(values, expected):
    df = pd.DataFrame({"t": values})
    _parse_time_col(df, "t")
    assert list(df["t"]) == list(pd.to_datetime(expected))


@pytest.mark.parametrize(
    "column, df_type, message_id, args",
    [
        (["2024-01-02 and more", "2024-01-03"], 1, "VARNEXTSLIBS0076E", ("t", " in the training data")),
        (["x", "y"], 2, "VARNEXTSLIBS0076E", ("t", " in the holdout data")),
        (pd.to_datetime(["2024-01-02", "2024-01-03"]), 0, "VARNEXTSLIBS0077E", ("",)),
    ],
)
def test_parse_time_col_errors(column, df_type, message_id, args):
    df = pd.DataFrame({"t": column})
    before = df.copy()
    with pytest.raises(Exception) as info:
        _parse_time_col(df, "t", df_type)
    assert info.value.args == (msg(message_id, *args),)
    pd.testing.assert_frame_equal(df, before)


def test_parse_time_col_keeps_numbers():
    df = pd.DataFrame({"t": [1.5, 2.5]})
    _parse_time_col(df, "t")
    assert df["t"].dtype == np.float64


@pytest.mark.parametrize(
    "times, warned",
    [
        ([0, 4, 9, 15], False),   # ratio exactly 20
        ([0, 10, 24], True),      # about 23.57
        ([0, 10, 22], False),     # about 12.86
        (list(pd.to_datetime(["2024-01-01", "2024-01-11", "2024-01-25"])), True),
        # date-times that pandas keeps as objects: their steps are the standard library's
        ([datetime.datetime(1600, 1, 1), datetime.datetime(1600, 1, 11), datetime.datetime(1600, 1, 25)], True),
        ([datetime.datetime(1600, 1, 1), datetime.datetime(1600, 1, 11), datetime.datetime(1600, 1, 21)], False),
    ],
)
def test_validate_time_interval(times, warned):
    warn = ["kept"]
    _validate_time_interval(pd.DataFrame({"t": times}), "t", warn, 2)
    assert warn == ["kept"] + ([msg("VARNEXTSLIBS0004W", " in the holdout data")] if warned else [])


@pytest.mark.parametrize("zone, start", [
    ("Europe/Berlin", "2021-03-28"),      # an hour missing
    ("Europe/Berlin", "2021-10-31"),      # an hour twice
    ("America/New_York", "2021-11-07"),
])
def test_split_of_time_texts_across_a_daylight_saving_change(zone, start):
    # Hourly texts with their offsets (two offsets in one column), given out of order: the rows are
    # ordered by the instants they name, and an hour is an hour on either side of the change.
    texts = np.array([t.isoformat() for t in pd.date_range(start, periods=12, freq="h", tz=zone)], dtype=object)
    order = np.random.default_rng(3).permutation(12)
    df = pd.DataFrame({"ts": texts[order], "y": np.arange(12.0)[order]})
    warn = []
    X_train, X_test, y_train, y_test = make_holdout_split(
        df, "y", test_size=3, timestamp_column="ts", lookback_window=2, warn_msg=warn, return_indices=False)
    assert y_train.ravel().tolist() == list(range(9))
    assert X_test.ravel().tolist() == list(range(7, 12))
    assert y_test.ravel().tolist() == [9.0, 10.0, 11.0]
    assert warn == [msg("VARNEXTSLIBS0007W")]  # evenly spaced: no word of irregular steps


def test_validate_time_interval_errors():
    with pytest.raises(Exception) as info:
        _validate_time_interval(pd.DataFrame({"t": [5, 5, 5]}), "t", [])
    assert info.value.args == (msg("VARNEXTSLIBS0071E", "t", ""),)
    with pytest.raises(ValueError):
        _validate_time_interval(pd.DataFrame({"t": [1, 2]}), "t", [])


def test_validate_time():
    train = pd.DataFrame({"t": [1, 2, 3]})
    assert _validate_time(train, pd.DataFrame({"t": [3, 4]}), "t") is None
    with pytest.raises(Exception) as info:
        _validate_time(train, pd.DataFrame({"t": [2, 9]}), "t")
    assert info.value.args == (msg("VARNEXTSLIBS0087E"),)


@pytest.mark.parametrize("copy_on_write", [False, True], ids=["plain", "copy-on-write"])
@pytest.mark.parametrize("make, timestamps", [
    (lambda n: pd.DataFrame({"a": np.sin(np.arange(n) / 3.0), "b": np.arange(n) * 1.5}), -1),
    (lambda n: pd.DataFrame({"t": np.arange(n), "a": np.sin(np.arange(n) / 3.0), "b": np.arange(n) * 1.5}), -1),
    (lambda n: pd.DataFrame({"t": np.arange(n), "a": np.sin(np.arange(n) / 3.0), "b": np.arange(n) * 1.5}), "t"),
], ids=["one-block", "mixed-blocks", "timestamps"])
def test_the_parts_are_arrays_of_their_own(copy_on_write, make, timestamps):
    """Writing the caller's frame after the split leaves every part as it was, and every part can
    be written: under copy-on-write the columns came out as read-only views of the caller's frame."""
    with pd.option_context("mode.copy_on_write", copy_on_write):
        df = make(60)
        parts = make_holdout_split(df, ["a"], test_size=10, feature_columns=["a", "b"],
                                   timestamp_column=timestamps, lookback_window=3, return_indices=False)
        kept = [part.copy() for part in parts]
        df.iloc[:, df.columns.get_loc("a")] = 1e6
        df.loc[:, "b"] = -1.0
    for part, was in zip(parts, kept, strict=True):
        np.testing.assert_array_equal(part, was)
        assert part.flags.writeable
