"""Every kernel binding refuses values it would otherwise truncate or drop: complex or
non-numeric tables, None, and index lists that are not integers; a result without values comes
back at once, and a size that does not fit is refused."""

import subprocess
import sys

import numpy as np
import pytest

from varnex_ts_libs import _hawkes, _kernels

TABLE = np.arange(12.0).reshape(4, 3)
WINDOWS = np.arange(24.0).reshape(2, 4, 3)

CALLS = {
    "shift_stack": lambda x, idx: _kernels.shift_stack(x, idx),
    "average_overlapping_forecasts": lambda x, idx: _kernels.average_overlapping_forecasts(x),
    "segment_windows": lambda x, idx: _kernels.segment_windows(x.reshape(2, 2, 3), 1, idx, [0]),
    "gather_windows": lambda x, idx: _kernels.gather_windows(x, 1, 2, idx, [0, -1]),
    "haar_features": lambda x, idx: _kernels.haar_features(x.reshape(-1) if x is not None else None),
    "haar_window_features": lambda x, idx: _kernels.haar_window_features(x.reshape(2, 2, 3)),
    "window_statistics": lambda x, idx: _kernels.window_statistics(x.reshape(2, 2, 3), ["mean"]),
    "roll_linear": lambda x, idx: _kernels.roll_linear(x, np.ones((1, 3)), [0.0], 2, 3, idx, [0] * len(idx), []),
    "running_median": lambda x, idx: _kernels.running_median(x.reshape(-1), 2),
    "theil_sen_slope": lambda x, idx: _kernels.theil_sen_slope(x.reshape(-1)),
    "gcv_scores": lambda x, idx: _kernels.gcv_scores(x.reshape(-1), [2]),
    "fast_periodogram": lambda x, idx: _kernels.fast_periodogram(np.arange(12.0), x.reshape(-1), 4.0, 1.0)[1],
    "sliding_window_statistics": lambda x, idx: _kernels.sliding_window_statistics(x, 2, ["mean"]),
    "haar_window_energies": lambda x, idx: _kernels.haar_window_energies(x.reshape(2, 2, 3)),
    "haar_sliding_energies": lambda x, idx: _kernels.haar_sliding_energies(x, 2),
    "fold_windows_mean": lambda x, idx: _kernels.fold_windows_mean(x, 6, 1),
    "fold_windows_nanmean": lambda x, idx: _kernels.fold_windows_nanmean(x, 1),
    "lagged_partial_correlation_pvalue": lambda x, idx: _kernels.lagged_partial_correlation_pvalue(
        x, 0, 1, [], 1, [0, 1, 2]),
    "align_events": lambda x, idx: _hawkes.align_events(x.reshape(-1), 0.0, 1.0, 1.0, 12.0, 12, True, 0)[0],
}
GOOD_INDICES = [0, 1]


@pytest.mark.parametrize("name", list(CALLS))
@pytest.mark.parametrize("table", [TABLE + 0.5j, TABLE.astype(object), np.full((4, 3), "1.0")],
                         ids=["complex", "object", "text"])
def test_non_real_tables_are_refused(name, table):
    if name == "gather_windows" and table.dtype.kind == "c":
        # A gather copies the elements of any numeric type unchanged: complex values stay whole.
        got = CALLS[name](table, GOOD_INDICES)
        np.testing.assert_array_equal(got, [[table[1, 0], table[0, 1]], [table[2, 0], table[1, 1]]])
        return
    with pytest.raises(TypeError):
        CALLS[name](table, GOOD_INDICES)


@pytest.mark.parametrize("name", ["shift_stack", "segment_windows", "gather_windows", "roll_linear"])
@pytest.mark.parametrize("indices", [[0.0, 1.0], [0.5, 1], np.array([0.0, 1.0]), [True, False]],
                         ids=["integral-floats", "fraction", "float-array", "booleans"])
def test_non_integer_indices_are_refused(name, indices):
    with pytest.raises(TypeError):
        CALLS[name](TABLE, indices)


@pytest.mark.parametrize("call", [
    lambda: _kernels.shift_stack(None, [0]),
    lambda: _kernels.shift_stack(TABLE, None),
    lambda: _kernels.average_overlapping_forecasts(None),
    lambda: _kernels.segment_windows(None, 0, [0], []),
    lambda: _kernels.gather_windows(TABLE, 1, 1, None, [0]),
    lambda: _kernels.haar_features(None),
    lambda: _kernels.haar_window_features(None),
    lambda: _kernels.window_statistics(None, ["mean"]),
    lambda: _kernels.roll_linear(None, np.ones((1, 3)), [0.0], 2, 3, [0], [0], []),
], ids=["shift-table", "shift-list", "average", "segments", "gather-indices", "haar", "haar-windows", "statistics",
        "roll"])
def test_none_is_refused(call):
    with pytest.raises((ValueError, TypeError)):
        call()


@pytest.mark.parametrize("name", list(CALLS))
def test_real_tables_of_any_numeric_type_are_taken(name):
    """Integer and single-precision tables are still converted as before."""
    for table in (TABLE.astype(np.int32), TABLE.astype(np.float32), TABLE > 4):
        out = CALLS[name](table, GOOD_INDICES)
        assert np.asarray(out).size > 0


def _unaligned(table):
    """A copy of `table` whose data start one byte past an aligned address."""
    odd = np.ndarray(table.shape, table.dtype, buffer=np.zeros(table.nbytes + 1, np.uint8), offset=1)
    odd[...] = table
    assert not odd.flags.aligned and odd.flags.c_contiguous
    return odd


@pytest.mark.parametrize("name", [name for name in CALLS if name != "gather_windows"])
def test_unaligned_tables_give_the_results_of_aligned_ones(name):
    """Data at an odd byte offset are copied before a kernel reads them as float64 (the kernels load
    whole elements; the sanitized build reports a misaligned load). gather_windows refuses them."""
    want = np.asarray(CALLS[name](TABLE, GOOD_INDICES))
    got = np.asarray(CALLS[name](_unaligned(TABLE), GOOD_INDICES))
    np.testing.assert_array_equal(got, want)


def test_unaligned_inputs_of_the_event_kernels_are_copied():
    rng = np.random.default_rng(3)
    times, types = np.sort(rng.uniform(0, 20, 30)), rng.integers(0, 3, 30).astype(np.uint64)
    want = _hawkes.build_history(times, types, 4, np.iinfo(np.int64).max)
    got = _hawkes.build_history(_unaligned(times), _unaligned(types), 4, np.iinfo(np.int64).max)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
    beta = np.ones(3)
    want = _hawkes.initialize_q(times, types, 4, 1, 1.0, beta)
    got = _hawkes.initialize_q(_unaligned(times), _unaligned(types), 4, 1, 1.0, _unaligned(beta))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def _update_q_inputs():
    rng = np.random.default_rng(4)
    times, types = np.sort(rng.uniform(0, 20, 30)), rng.integers(0, 3, 30).astype(np.uint64)
    delta, _ = _hawkes.build_history(times, types, 4, np.iinfo(np.int64).max)
    qself, qhist = _hawkes.initialize_q(times, types, 4, 0, 1.0, np.ones(3))
    return qself, qhist, dict(event_types_idx=types, mu=np.full(3, 0.2), beta=np.ones(3), Delta=delta, eta=1.0,
                              A=np.full((3, 3), 0.1), family=0)


def test_the_event_kernels_write_into_unpickled_and_unaligned_outputs():
    """An output read back from a pickle is float64 under a dtype object of its own, and an output
    at an odd byte offset cannot be stored to as whole elements: both are written in place as any
    other (the second through an aligned copy)."""
    import pickle

    qself, qhist, rest = _update_q_inputs()
    _hawkes.update_q(qself, qhist, **rest)
    again_self, again_hist, _ = _update_q_inputs()
    unpickled_self, unpickled_hist = pickle.loads(pickle.dumps((again_self, again_hist)))
    assert unpickled_self.dtype is not np.dtype(np.float64)
    odd_self, odd_hist = _unaligned(again_self), _unaligned(again_hist)
    for outputs in ((unpickled_self, unpickled_hist), (odd_self, odd_hist)):
        _hawkes.update_q(*outputs, **rest)
        np.testing.assert_array_equal(outputs[0], qself)
        np.testing.assert_array_equal(outputs[1], qhist)


@pytest.mark.parametrize("origins", [1, 2 ** 31, 2 ** 40])
def test_forecasts_without_a_horizon_are_refused_before_the_output_is_made(address_space_cap, origins):
    """A table of origins without columns sized its output of origins - 1 positions first (8 TiB
    for 2**40 origins: MemoryError instead of the refusal)."""
    with pytest.raises(ValueError, match="the horizon must be at least 1"):
        _kernels.average_overlapping_forecasts(np.zeros((origins, 0)))


@pytest.mark.parametrize("nh", [2 ** 61, 2 ** 62, 2 ** 63 - 1])
@pytest.mark.parametrize("events", [0, 5])
def test_history_tables_beyond_any_size_are_refused(nh, events):
    """A history length whose tables' shape overflows numpy's size arithmetic (the row stride of Nh
    float64 values) is refused before a table is shaped."""
    times, types = np.arange(float(events)), np.zeros(events, np.uint64)
    with pytest.raises(ValueError, match="Nh is too large"):
        _hawkes.build_history(times, types, nh, np.iinfo(np.int64).max)
    with pytest.raises(ValueError, match="Nh is too large"):
        _hawkes.initialize_q(times, types, nh, 0, 1.0, np.ones(1))


def _roll_reference(windows, coef, intercept, horizon, step_width, targets, feedback, exog, track):
    out = []
    for r, window in enumerate(windows):
        window = window.copy()
        row = []
        for k in range(horizon):
            y = coef @ window + intercept
            row.append(y)
            step = np.full(step_width, np.nan)
            step[targets] = y[feedback]
            if exog:
                step[exog] = track[r + k]
            window = np.concatenate((window[step_width:], step))
        out.append(np.concatenate(row))
    return np.array(out)


def test_roll_linear_matches_a_numpy_roll():
    rng = np.random.default_rng(1)
    windows, coef = rng.normal(size=(5, 12)), 0.2 * rng.normal(size=(2, 12))
    intercept, track = rng.normal(size=2), rng.normal(size=(5 - 1 + 4, 1))
    args = (windows, coef, intercept, 4, 3, [2, 0], [0, 1], [1], track)
    np.testing.assert_allclose(_kernels.roll_linear(*args), _roll_reference(*args), rtol=1e-12)


@pytest.mark.parametrize("kwargs", [
    dict(horizon=0), dict(step_width=0), dict(step_width=13), dict(target_positions=[3]),
    dict(feedback=[2]), dict(feedback=[0, 1]), dict(coef=np.ones((1, 11))), dict(intercept=[0.0, 1.0]),
    dict(exog_positions=[1], exog_track=np.ones((2, 1))), dict(exog_positions=[1], exog_track=None),
], ids=["horizon", "zero-step", "wide-step", "target-outside", "feedback-outside", "feedback-length",
        "coef-width", "intercept-length", "short-track", "no-track"])
def test_roll_linear_refuses_inconsistent_layouts(kwargs):
    args = dict(windows=np.ones((2, 12)), coef=np.ones((1, 12)), intercept=[0.0], horizon=3, step_width=3,
                target_positions=[0], feedback=[0], exog_positions=[], exog_track=None)
    args.update(kwargs)
    with pytest.raises((ValueError, TypeError)):
        _kernels.roll_linear(**args)


# Calls whose result holds no value, over many rows, steps or segments (the tables take no memory):
# each must answer at once with its empty result. Run in a child interpreter with a timeout, since
# a kernel that walks every row instead never returns.
EMPTY_RESULTS = {
    "shift_stack": ("_kernels.shift_stack(np.zeros((2 ** 40, 0)), [1, 0])", (2 ** 40, 0)),
    "shift_stack_mean_impute": ("_kernels.shift_stack_mean_impute(np.zeros((2 ** 40, 0)), [1])[0]", (2 ** 40, 0)),
    "segment_windows": ("_kernels.segment_windows(np.zeros((2 ** 40, 1, 0)), 0, [0, 1], [])", (2 ** 40, 0)),
    "roll_linear": ("_kernels.roll_linear(np.zeros((3, 1)), np.zeros((0, 1)), np.zeros(0), 2 ** 40, 1, [], [], [])",
                    (3, 0)),
}


@pytest.mark.parametrize("name", list(EMPTY_RESULTS))
def test_empty_results_come_back_without_walking_the_rows(name):
    call, shape = EMPTY_RESULTS[name]
    code = f"import numpy as np\nfrom varnex_ts_libs import _kernels\nprint({call}.shape)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(shape)


# Calls with no window (a series shorter than the window) or no column: they made a scratch copy of
# one window of 2**31 values (16 GiB) first. The address space is capped so that such a copy fails.
NO_SCRATCH = {
    "haar_sliding_energies": (lambda: _kernels.haar_sliding_energies(np.zeros((3, 1)), 2 ** 31), (0, 32)),
    "haar_window_features": (lambda: _kernels.haar_window_features(np.zeros((0, 2 ** 31, 1))), (0, 384)),
    "haar_window_energies": (lambda: _kernels.haar_window_energies(np.zeros((2, 2 ** 31, 0))), (2, 0)),
    "window_statistics": (lambda: _kernels.window_statistics(np.zeros((2, 2 ** 31, 0)), ["mean"]), (2, 0)),
    "sliding_window_statistics": (lambda: _kernels.sliding_window_statistics(
        np.zeros((2 ** 31, 0)), 2 ** 30, ["median"], False), (2 ** 30 + 1, 0)),
}


@pytest.mark.parametrize("name", list(NO_SCRATCH))
def test_results_without_values_make_no_window_scratch(address_space_cap, name):
    call, shape = NO_SCRATCH[name]
    assert call().shape == shape


def test_nanmean_fold_refuses_a_table_whose_cell_count_wraps_around():
    # 17 * n_cols + 1 is 2**64: the cell count would wrap to 0 and the fold write outside the table.
    code = ("import numpy as np\nfrom varnex_ts_libs import _kernels\n"
            "try:\n    _kernels.fold_windows_nanmean(np.zeros((18, 1)), (2 ** 64 - 1) // 17)\n"
            "except ValueError as error:\n    print('refused:', error)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd="/")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused: fold: the folded table is too large")
    np.testing.assert_array_equal(_kernels.fold_windows_nanmean(np.array([[1.0, 2.0], [3.0, np.nan]]), 1),
                                  [[1.0], [2.5], [np.nan]])


def test_nanmean_fold_refuses_windows_without_columns(address_space_cap):
    # Two empty windows would have sized a table of 2**31 columns of NaN (16 GiB).
    for rows, n_cols in ((2, 2 ** 31), (10 ** 7, 1000), (1, 1)):
        with pytest.raises(ValueError, match="no column"):
            _kernels.fold_windows_nanmean(np.empty((rows, 0)), n_cols)
