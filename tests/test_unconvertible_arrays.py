"""An array argument that cannot be converted (a float64 copy of a 2**34-element broadcast view
does not fit in memory) raises MemoryError or ValueError from every native binding and window
transformer: the process never reads through a failed conversion. The calls run in a child
interpreter, so that a crash fails the test instead of the test run."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(r"""
    import sys
    import numpy as np
    from varnex_ts_libs import _engine, _hawkes, _kernels
    from varnex_ts_libs.deps import tivra
    from varnex_ts_libs.sklearn import jurmexa, kestrune
    from varnex_ts_libs.vesk.transformers.preprocessing import cadrimo

    N = 2 ** 17
    TABLE = np.broadcast_to(np.zeros(1, np.float32), (N, N))   # 128 GiB once converted to float64
    FLAT = np.broadcast_to(np.zeros(1, np.float32), (N * N,))
    TICKS = np.broadcast_to(np.zeros(1, np.int32), (N * N,))    # 128 GiB once converted to int64
    WINDOWS = np.broadcast_to(np.zeros(1, np.float32), (N, N // 2, 2))
    SMALL = np.zeros((4, 3))


    def fit_transform(estimator, X, y=None):
        estimator.fit(X, y)
        return estimator.transform(X)


    CALLS = {
        "shift_stack": lambda: _kernels.shift_stack(TABLE, [0, 1]),
        "shift_stack-shifts": lambda: _kernels.shift_stack(SMALL, TICKS),
        "average_overlapping_forecasts": lambda: _kernels.average_overlapping_forecasts(TABLE),
        "segment_windows": lambda: _kernels.segment_windows(WINDOWS, 1, [0], [0]),
        "haar_features": lambda: _kernels.haar_features(FLAT),
        "haar_window_features": lambda: _kernels.haar_window_features(WINDOWS),
        "haar_window_energies": lambda: _kernels.haar_window_energies(WINDOWS),
        "haar_sliding_energies": lambda: _kernels.haar_sliding_energies(TABLE, 4),
        "window_statistics": lambda: _kernels.window_statistics(WINDOWS, ["mean"]),
        "sliding_window_statistics": lambda: _kernels.sliding_window_statistics(TABLE, 4, ["mean"]),
        "roll_linear": lambda: _kernels.roll_linear(TABLE, np.ones((1, 3)), [0.0], 2, 3, [0], [0], []),
        "fold_windows_mean": lambda: _kernels.fold_windows_mean(TABLE, 4, 2),
        "fold_windows_nanmean": lambda: _kernels.fold_windows_nanmean(TABLE, 2),
        "running_median": lambda: _kernels.running_median(FLAT, 2),
        "theil_sen_slope": lambda: _kernels.theil_sen_slope(FLAT),
        "gcv_scores": lambda: _kernels.gcv_scores(FLAT, [2]),
        "fast_periodogram": lambda: _kernels.fast_periodogram(FLAT, FLAT, 4.0, 1.0),
        "lagged_partial_correlation_pvalue": lambda: _kernels.lagged_partial_correlation_pvalue(
            TABLE, 0, 1, [], 1, [0]),
        "rbf_mmd": lambda: _kernels.rbf_mmd([TABLE], [TABLE], [1.0]),
        "align_events": lambda: _hawkes.align_events(FLAT, 0.0, 1.0, 1.0, 10.0, 10, True, 0),
        "build_history": lambda: _hawkes.build_history(FLAT, TICKS, 2, -1),
        "initialize_q": lambda: _hawkes.initialize_q(FLAT, TICKS, 2, 0, 1.0, [1.0]),
        "to_primitive_array": lambda: _engine.to_primitive_array(FLAT, "double"),
        "group_order": lambda: _engine.group_order(TICKS, 3),
        "time_series": lambda: tivra.time_series(FLAT),
        "observations": lambda: tivra.observations(TICKS, FLAT),
        "SmallDataWindowTransformer": lambda: fit_transform(kestrune.SmallDataWindowTransformer(lookback_window=2),
                                                            TABLE),
        "SmallDataWindowExogenousTransformer": lambda: fit_transform(
            kestrune.SmallDataWindowExogenousTransformer(lookback_window=2), TABLE),
        "SmallDataWindowTargetTransformer": lambda: fit_transform(
            kestrune.SmallDataWindowTargetTransformer(prediction_horizon=2), TABLE),
        "WindowTransformerMTS": lambda: fit_transform(jurmexa.WindowTransformerMTS(lookback_window=2), TABLE),
        "WindowStandardRowMeanCenterUTS": lambda: fit_transform(jurmexa.WindowStandardRowMeanCenterUTS(), TABLE),
        "Flatten": lambda: fit_transform(cadrimo.Flatten([0, 1], [0], lookback_win=2), TABLE),
    }
    for name in sys.argv[1:]:
        print(name, end=" ", flush=True)
        try:
            CALLS[name]()
            print("returned", flush=True)
        except Exception as e:
            print(type(e).__name__, str(e).replace("\n", " ")[:200], flush=True)
""")

NAMES = [
    "shift_stack", "shift_stack-shifts", "average_overlapping_forecasts", "segment_windows", "haar_features",
    "haar_window_features", "haar_window_energies", "haar_sliding_energies", "window_statistics",
    "sliding_window_statistics", "roll_linear", "fold_windows_mean", "fold_windows_nanmean", "running_median",
    "theil_sen_slope", "gcv_scores", "fast_periodogram", "lagged_partial_correlation_pvalue", "rbf_mmd",
    "align_events", "build_history", "initialize_q", "to_primitive_array", "group_order", "time_series",
    "observations", "SmallDataWindowTransformer", "SmallDataWindowExogenousTransformer",
    "SmallDataWindowTargetTransformer", "WindowTransformerMTS", "WindowStandardRowMeanCenterUTS",
    "Flatten",
]
# Gathers only the chosen columns of the view: there is nothing too large to convert.
RETURNS = {"Flatten"}


@pytest.fixture(scope="module")
def outcomes():
    # the limit only catches a hang: the child takes minutes on a loaded machine
    run = subprocess.run([sys.executable, "-c", CHILD, *NAMES], capture_output=True, text=True, timeout=1800)
    lines = dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)
    assert run.returncode == 0, f"child died ({run.returncode}) after {run.stdout.splitlines()[-1:]}: " \
                                f"{run.stderr[-2000:]}"
    return lines


@pytest.mark.parametrize("name", NAMES)
def test_unconvertible_array_raises(outcomes, name):
    outcome = outcomes[name]
    allowed = ("MemoryError", "ValueError") + (("returned",) if name in RETURNS else ())
    assert outcome.split(" ", 1)[0] in allowed, outcome
