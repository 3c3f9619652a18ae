"""Input adapters: interfaces, PCA embedder, grid alignment (native and Python roads) and windowing."""

import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import sentrava as sv

TS = sv.timeStampedToTimeEquidistant
TW = sv.timeEquidistantToWindowed


def _python_road(rule):
    """The same rule behind another callable, which takes the alignment's Python road."""
    return lambda grid, timestamp: rule(grid, timestamp)


class _Full(sv.embedder):
    def fit(self):
        return None

    def transform(self):
        return None

    def save(self):
        return None

    def load(self):
        return None


def test_interfaces_refuse_incomplete_subclasses():
    with pytest.raises(TypeError):
        sv.InputAdapterRawToEncoded()

    class Half(sv.embedder):
        def fit(self):
            return None

    with pytest.raises(TypeError):
        Half()
    full = _Full(1, k=2)
    assert vars(full) == {}
    with pytest.raises(NotImplementedError):
        sv.embedder.fit(full)
    assert TW.PADDING_MODE_TAILPADDING == "tailnopadding" and TW.PADDING_INDEX_MARKER == sv.PADDING_INDEX_MARKER == -1


def test_pca_embedder_matches_sklearn_and_round_trips(tmp_path, capsys):
    X = np.random.default_rng(0).normal(size=(5, 7, 10))
    emb = sv.staticPCAEmbedder(10, 3)
    out = emb.fit(X)
    assert out.shape == (5, 7, 3)
    rows = X.reshape(-1, 10)
    want = PCA(n_components=3).fit_transform(StandardScaler().fit_transform(rows))
    np.testing.assert_allclose(np.abs(out.reshape(-1, 3)), np.abs(want), atol=1e-9)
    assert capsys.readouterr().out == "staticPCAEmbedder (INFO): Generating standardization object.\n"
    path = str(tmp_path / "params.pkl")
    emb.save(path)
    other = sv.staticPCAEmbedder(4, 1, standardize=False)
    other.load(path)
    assert (other.proj_dim, other.orig_dim) == (3, 10) and other.stdscaler is not None
    np.testing.assert_allclose(other.transform(X), emb.transform(X))


def test_pca_embedder_errors(tmp_path):
    emb = sv.staticPCAEmbedder(3, 1, verbose=False)
    with pytest.raises(RuntimeError, match=r"^staticPCAEmbedder \(ERROR\): Need to call fit\(\) before save\(\)$"):
        emb.save(str(tmp_path / "x.pkl"))
    assert not (tmp_path / "x.pkl").exists()
    with pytest.raises(ValueError) as err:
        emb.load(3)
    assert str(err.value) == "staticPCAEmbedder (ERROR): unsupported handle type <class 'int'>"
    with pytest.raises(AssertionError):
        emb.fit(np.ones(4))


@pytest.mark.parametrize("standardize", [True, False])
@pytest.mark.parametrize("bad", [np.ones((2, 6)), np.full((40, 6), np.nan)], ids=["fewer rows than components", "nan"])
def test_a_refused_fit_leaves_the_fitted_embedder_as_it_was(tmp_path, standardize, bad):
    """The new projection replaced the fitted one before it was fitted, and the scaler was refitted
    on the refused rows: transform then failed (the projection had no components) and save wrote
    the unfitted projection."""
    X = np.random.default_rng(1).normal(size=(40, 6)) * np.arange(1, 7)
    emb = sv.staticPCAEmbedder(6, 3, standardize=standardize, verbose=False)
    emb.fit(X)
    before, scaler = emb.transform(X), emb.stdscaler
    with pytest.raises(ValueError):
        emb.fit(bad)
    assert emb.stdscaler is scaler
    np.testing.assert_array_equal(emb.transform(X), before)
    emb.save(str(tmp_path / "params.pkl"))
    restored = sv.staticPCAEmbedder(6, 3, verbose=False)
    restored.load(str(tmp_path / "params.pkl"))
    np.testing.assert_array_equal(restored.transform(X), before)


class _Payload:
    def __reduce__(self):
        return (print, ("executed",))


def test_pca_embedder_load_refuses_foreign_globals(tmp_path, capsys):
    path = tmp_path / "evil.pkl"
    path.write_bytes(pickle.dumps({"pcaobj": _Payload(), "stdscaler": None, "proj_dim": 1, "orig_dim": 1}))
    with pytest.raises(pickle.UnpicklingError):
        sv.staticPCAEmbedder(1, 1).load(str(path))
    assert "executed" not in capsys.readouterr().out


@pytest.mark.parametrize("events,ts,kwargs,want_events,want_times,want_orig", [
    ([7, 8, 9], [0, 1, 2], {}, [7, 8, 9], [0, 1, 2], [0, 1, 2]),
    ([7, 8, 9], [0, 0.4, 2.5], {}, [7, 0, 9], [0, 1, 2], [0, -1, 2]),
    ([7, 8], [0, 5], {"drop_n_consecutive_paddings": 2}, [7, 0, 8], [0, 1, 5], [0, -1, 1]),
    ([7, 8], [0, 5], {"drop_n_consecutive_paddings": 1}, [7, 8], [0, 5], [0, 1]),
    ([5, 0, 0], [0, 1, 2], {}, [5, 0, 0], [0, 1, 2], [0, 1, 2]),
    ([0], [4.0], {}, [0], [4.0], [0]),
])
@pytest.mark.parametrize("road", ["native", "python"])
def test_alignment_examples(road, events, ts, kwargs, want_events, want_times, want_orig):
    rule = TS._causal_bucket_assignment_function
    adapter = TS(1, 0, bucket_assignment_func=rule if road == "native" else _python_road(rule), verbose=False)
    got = adapter.transform(events, ts, **kwargs)
    np.testing.assert_array_equal(got[0], want_events)
    np.testing.assert_array_equal(got[1], want_times)
    np.testing.assert_array_equal(got[2], want_orig)


def test_alignment_summary_lines(capsys):
    TS(1, 0).transform(np.array([7, 8, 9]), np.array([0, 0.4, 2.5]))
    out = capsys.readouterr().out
    assert out.endswith("timeStampedToTimeEquidistant (INFO): Aligned 3 original objects onto 3 grid points "
                        "(resolution 1)\n Padded 1 (pads/obj = 0.3333)\n Dropped 1 (drops/obj = 0.3333)\n")


@pytest.mark.parametrize("nearest", [False, True])
@pytest.mark.parametrize("drop", [None, 3])
@pytest.mark.parametrize("kind", ["float", "int", "vectors", "unsorted"])
def test_native_road_equals_python_road(kind, drop, nearest, capsys):
    rng = np.random.default_rng(7)
    n = 250
    if kind == "int":
        ts = np.sort(rng.integers(0, 2000, n))
        res = 7
    else:
        ts = np.sort(rng.uniform(0, 300, n)).round(1)
        res = 0.5 if kind == "float" else 1.3
    if kind == "unsorted":
        ts = rng.permutation(ts)
    events = rng.integers(0, 3, (n, 2)) if kind == "vectors" else rng.integers(0, 3, n)
    padding = np.zeros(2) if kind == "vectors" else 0.0
    rule = TS._min_distance_bucket_assignment_function if nearest else TS._causal_bucket_assignment_function
    native = TS(res, padding, bucket_assignment_func=rule).transform(events, ts, drop_n_consecutive_paddings=drop)
    native_out = capsys.readouterr().out
    python = TS(res, padding, bucket_assignment_func=_python_road(rule)).transform(
        events, ts, drop_n_consecutive_paddings=drop)
    python_out = capsys.readouterr().out
    for a, b in zip(native, python):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    assert native_out == python_out
    assert native_out.count("Bucket distribution") == 125


@pytest.mark.parametrize("drop", [0, -3])
def test_run_length_below_one_is_refused(drop):
    with pytest.raises(ValueError, match=r"^timeStampedToTimeEquidistant \(ERROR\): drop_n_consecutive_paddings"):
        TS(1, 0, verbose=False).transform([7, 8], [0, 5], drop_n_consecutive_paddings=drop)


_UNSIGNED_TIMES_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import timeStampedToTimeEquidistant as TS
    # At most 1 GiB more address space than the imports took: a grid of 2 ** 64 points cannot fit.
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 2 ** 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    for resolution in (1, 5):
        for dtype in (np.uint64, np.float64):
            try:
                out = TS(resolution, 0.0, verbose=False).transform(np.array([1.0, 2.0]), np.array([5, 3], dtype=dtype))
                print([a.tolist() for a in out])
            except AssertionError:
                print("AssertionError")
""")


def test_unsigned_times_ending_below_their_start_align_as_any_other_times():
    # The unsigned span of times 5 and 3 wrapped around to 2 ** 64 - 2: a grid of that many points
    # was built (MemoryError under the limit of the child, no end without it).
    run = subprocess.run([sys.executable, "-c", _UNSIGNED_TIMES_CHILD], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert lines == ["AssertionError", "AssertionError", "[[1.0], [5.0], [0]]", "[[1.0], [5.0], [0]]"]


def test_grids_larger_than_memory_are_refused(monkeypatch):
    # A resolution far finer than the span asked for a grid point per step: the configured callables'
    # grid list, or the built-in rules' output frames, grew until the memory ran out (10^306 points
    # ran into a type error of the native call).
    events, times = np.array([1.0, 2.0]), np.array([0.0, 1e6])
    with pytest.raises(ValueError, match=r"time_resolution=1e-300 \(\d{300,} output frames\) asks for"):
        TS(1e-300, 0.0, verbose=False).transform(events, times)
    # With a padding-run limit the native road builds no grid, but it counts the points in 64 bits:
    # more of them ran into a type error of the native call.
    with pytest.raises(ValueError, match=r"time_resolution=1e-300 \(\d{300,} grid points\) asks for"):
        TS(1e-300, 0.0, verbose=False).transform(events, times, drop_n_consecutive_paddings=3)
    monkeypatch.setattr("varnex_ts_libs.utils.capacity.usable_memory_bytes", lambda: 16 * 10 ** 6)
    with pytest.raises(ValueError, match=r"time_resolution=1 \(1000001 output frames\) asks for"):
        TS(1, 0.0, verbose=False).transform(events, times)
    out = TS(1, 0.0, verbose=False).transform(events, times, drop_n_consecutive_paddings=3)
    assert out[2].tolist() == [0, -1, -1, 1]

    def nearest(grid, timestamp):
        return TS._min_distance_bucket_assignment_function(grid, timestamp)

    with pytest.raises(ValueError, match=r"time_resolution=20 \(50001 grid points\) asks for"):
        TS(20, 0.0, bucket_assignment_func=nearest, verbose=False).transform(events, times)
    assert TS(200, 0.0, bucket_assignment_func=nearest, verbose=False).transform(events, times)[0].shape == (5001,)


_I64 = np.iinfo(np.int64)


@pytest.mark.parametrize("ts,resolution,want_times,want_orig", [
    # Spans beyond 2**63 - 1 wrapped around to a grid of one point (all events but one dropped) or
    # to an empty grid (AssertionError): they are measured exactly, and a grid that integer
    # arithmetic cannot hold is refused; a whole-number float resolution lays the grid in integers.
    ([_I64.min, 0, _I64.max], 2 ** 62, OverflowError, None),
    ([_I64.min + 5, _I64.max - 5], 2 ** 61, OverflowError, None),
    ([-2 ** 63 + 1, 0, 2 ** 62], 2 ** 62, OverflowError, None),
    ([-2 ** 62, 2 ** 62], 2.0 ** 62, [-2.0 ** 62, 0.0, 2.0 ** 62], [0, -1, 1]),
    # A span within range whose last grid time lies beyond it wrapped around below the first.
    ([2 ** 62, _I64.max], 2 ** 61 + 1, OverflowError, None),
    # Grids at either end of the range.
    ([_I64.max - 2, _I64.max], 1, [_I64.max - 2, _I64.max - 1, _I64.max], [0, -1, 1]),
    ([_I64.min, _I64.min + 2], 1, [_I64.min, _I64.min + 1, _I64.min + 2], [0, -1, 1]),
])
@pytest.mark.parametrize("road", ["native", "python"])
def test_integer_times_at_the_ends_of_the_64_bit_range(road, ts, resolution, want_times, want_orig):
    rule = TS._causal_bucket_assignment_function
    adapter = TS(resolution, 0.0, verbose=False, bucket_assignment_func=rule if road == "native" else _python_road(rule))
    events, times = np.arange(1.0, len(ts) + 1), np.array(ts, dtype=np.int64)
    if want_times is OverflowError:
        with pytest.raises(OverflowError, match="beyond the range of int64"):
            adapter.transform(events, times)
        return
    got_events, got_times, got_orig = adapter.transform(events, times)
    assert got_times.tolist() == want_times and got_orig.tolist() == want_orig
    assert got_events.tolist() == [events[k] if k >= 0 else 0.0 for k in want_orig]


_NS = 1_685_779_894_167_501_662  # nanoseconds since 1970, far beyond 2**53


@pytest.mark.parametrize("offsets,resolution", [
    ([0, 7, 14, 35], 7.0),  # a resolution below the spacing of floats there (256): every grid time on one
    ([0, 1, 3, 4], 1.0),
    ([0, 1, 3, 4], np.float64(1.0)),
    ([0, 1000, 2999, 5000, 9000], 1000.0),  # one event 1 ns before a grid time
    ([0, 1000, 2999, 5000, 9000], 1e3),
    ([0, 2, 6], 2),  # unsigned times laid their grid in floats whatever the resolution
])
@pytest.mark.parametrize("rule", [TS._causal_bucket_assignment_function, TS._min_distance_bucket_assignment_function])
@pytest.mark.parametrize("dtype", [np.int64, np.uint64])
def test_nanosecond_times_on_a_grid_of_a_float_resolution(offsets, resolution, rule, dtype):
    # Integer times beyond 2**53 and a whole-number resolution: the grid of the integer resolution
    # in the times' type, whose buckets pandas' floor division of the time stamps' distances gives.
    times = np.array([_NS + o for o in offsets], dtype=dtype)
    events = np.arange(1.0, len(times) + 1)
    got_events, got_times, got_orig = TS(resolution, 0.0, verbose=False, bucket_assignment_func=rule).transform(
        events, times)
    stamps = pd.to_datetime(times)
    step = pd.Timedelta(int(resolution), unit="ns")
    distance = (stamps - stamps[0]) / step
    buckets = np.floor(distance) if rule is TS._causal_bucket_assignment_function else np.round(distance)
    want_orig = np.full(int(buckets.max()) + 1, -1)
    want_orig[buckets.astype(int)] = np.arange(len(times))
    assert got_orig.tolist() == want_orig.tolist()
    assert got_times.tolist() == [_NS + k * int(resolution) for k in range(len(want_orig))]
    assert got_times.dtype == dtype
    assert got_events.tolist() == [events[k] if k >= 0 else 0.0 for k in want_orig]
    want = TS(int(resolution), 0.0, verbose=False, bucket_assignment_func=rule).transform(events, times)
    for a, b in zip(want, (got_events, got_times, got_orig)):
        np.testing.assert_array_equal(a, b)


def test_nanosecond_times_refuse_a_grid_finer_than_whole_numbers():
    times = np.array([_NS, _NS + 1, _NS + 3], dtype=np.int64)
    for dtype in (np.int64, np.uint64):
        with pytest.raises(ValueError, match=r"beyond 2\*\*53, where a grid of the resolution 0.5 cannot be laid"):
            TS(0.5, 0.0, verbose=False).transform(np.arange(3.0), times.astype(dtype))
    # Below 2**53 the grid of floats holds them.
    assert TS(0.5, 0.0, verbose=False).transform(np.arange(3.0), times - _NS)[1].tolist() == [0.0, 0.5, 1.0, 1.5,
                                                                                                2.0, 2.5, 3.0]


def test_column_events_leave_the_padding_object_unchanged():
    adapter = TS(1, 0, verbose=False)
    events, _, _ = adapter.transform(np.array([[7], [8]]), np.array([0, 2]))
    assert events.shape == (3, 1) and adapter.padding_object == 0
    np.testing.assert_array_equal(adapter.transform([7, 8], [0, 2])[0], [7, 0, 8])


def test_bucket_rules_and_reconciliation():
    grid = [[t, set()] for t in (0, 10, 20, 30)]
    causal = [TS._causal_bucket_assignment_function(grid, t) for t in (-5, 0, 9.99, 10, 29.9, 30, 45)]
    nearest = [TS._min_distance_bucket_assignment_function(grid, t) for t in (-5, 4.9, 5, 5.1, 15, 25, 26, 45)]
    assert causal == [0, 0, 0, 1, 2, 3, 3] and nearest == [0, 0, 0, 1, 2, 2, 3, 3]
    assert [TS._default_reconciliation_function(10, [1, 2], np.array(t)) for t in ([7, 13], [12, 9], [10, 10])] \
        == [0, 1, 0]
    _, _, idx = TS._sort_events_by_time(np.arange(4), np.array([3, 1, 3, 2]))
    assert idx == [1, 3, 0, 2]
    assert [TS._is_sorted_ascending(x) for x in ([], [1, 1, 2], [1, 3, 2, 4])] == [True, True, False]


def test_series_input_aligns_and_windows():
    frame = pd.DataFrame({"t": [0, 10, 30], "a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    series = tivra.time_series(frame, ts_column="t")
    aligned, orig = TS(10, np.zeros(2), verbose=False).transform(series, None)
    np.testing.assert_array_equal(orig, [0, 1, -1, 2])
    values = aligned.to_df(convert_dates=False).to_numpy()
    np.testing.assert_array_equal(values[:, 0], [0, 10, 20, 30])
    np.testing.assert_array_equal(values[:, 1:], [[1, 4], [2, 5], [0, 0], [3, 6]])
    windows = TW(2, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=False).fit(series)
    assert windows.shape == (3, 2, 2)


@pytest.mark.parametrize("resolution", [1000, 1000.0])
def test_series_input_keeps_nanosecond_ticks(resolution):
    # The series road aligns what the array road aligns on the series' own ticks.
    ticks = np.array([_NS, _NS + 1000, _NS + 3000], dtype=np.int64)
    series = tivra.time_series(pd.DataFrame({"t": ticks, "a": [1.0, 2.0, 3.0]}), ts_column="t")
    aligned, orig = TS(resolution, 0.0, verbose=False).transform(series, None)
    events, times, want_orig = TS(resolution, 0.0, verbose=False).transform(np.array([[1.0], [2.0], [3.0]]), ticks)
    got_ticks, got_values = aligned.materialize().to_numpy()
    assert got_ticks.tolist() == times.tolist() == [_NS, _NS + 1000, _NS + 2000, _NS + 3000]
    np.testing.assert_array_equal(orig, want_orig)
    np.testing.assert_array_equal(got_values["d_0"], events[:, 0])


M = -1


@pytest.mark.parametrize("mode,step,want", [
    ("nopadding", 1, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
    ("headpadding", 1, [[M, M, 0], [M, 0, 1], [0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
    ("tailnopadding", 1, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6], [5, 6, M], [6, M, M]]),
    ("nopadding", 3, [[0, 1, 2], [3, 4, 5]]),
    ("headpadding", 2, [[M, M, 0], [0, 1, 2], [2, 3, 4], [4, 5, 6]]),
    ("tailpadding", 1, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
    ("tailnopadding", 2, [[0, 1, 2], [2, 3, 4], [4, 5, 6], [6, M, M]]),
    ("tailnopadding", 4, [[0, 1, 2], [4, 5, 6]]),
])
def test_window_index_matrices(mode, step, want):
    x = np.arange(7) * 10 + 1
    adapter = TW(3, step=step, padding_mode=mode)
    out = adapter.fit(np.column_stack([x, -x]), zeroobj=[0, 0])
    np.testing.assert_array_equal(adapter.getOriginalIndexes(), want)
    idx = np.asarray(want)
    np.testing.assert_array_equal(out[..., 0], np.where(idx < 0, 0, idx * 10 + 1))
    assert adapter.getOriginalIndexes() is adapter.getOriginalIndexes()


@pytest.mark.parametrize("wlen", [0, -3])
def test_window_lengths_below_one_are_refused(wlen):
    # wlen 0 or -3 gave 6 or 9 windows of no rows
    with pytest.raises(ValueError, match="wlen must be at least 1"):
        TW(wlen).fit(np.arange(10.0).reshape(5, 2))


def test_a_step_of_zero_fails_in_the_range_of_window_starts():
    with pytest.raises(ValueError):
        TW(2, step=0).fit(np.arange(10.0).reshape(5, 2))


@pytest.mark.parametrize("rows,mode,step", [(5, "nopadding", 1), (0, "nopadding", 1), (0, "headpadding", 1),
                                            (5, "nopadding", -1)])
def test_no_window_fails_in_the_gather(rows, mode, step):
    # too few rows for one window, or a negative step: the window list is empty, its array has no
    # integer type and the gather raises IndexError; the index matrix already holds that array
    adapter = TW(7 if rows < 7 and step > 0 else 2, step=step, padding_mode=mode)
    with pytest.raises(IndexError):
        adapter.fit(np.arange(rows * 2.0).reshape(rows, 2), zeroobj=[0.0, 0.0])
    assert adapter.getOriginalIndexes().size == 0


_NO_WINDOW_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sentrava import timeEquidistantToWindowed as TW
    # At most 1 GiB more address space than the imports took: padding of 2 ** 30 slots needs 8 GiB.
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 2 ** 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
    adapter = TW(2 ** 30, padding_mode=sys.argv[1], verbose=False)
    try:
        adapter.fit(np.zeros((0, 2)), zeroobj=[0.0, 0.0], dropz=True)
    except IndexError:
        print("IndexError", adapter.getOriginalIndexes().shape)
""")


@pytest.mark.parametrize("mode", ["tailnopadding", "headpadding"])
def test_sequence_without_windows_allocates_no_padding(mode):
    # the padding of wlen - 1 slots was built whatever the data: 8 GiB for an empty sequence that has
    # no window at all (MemoryError under the limit of the child), before the gather's IndexError
    run = subprocess.run([sys.executable, "-c", _NO_WINDOW_CHILD, mode], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split("\n")[0] == "IndexError (0,)"


def test_windows_larger_than_memory_are_refused(monkeypatch):
    # 1000 rows of 4 features in windows of 1000 slots: 10^6 slots of 24 + 32 bytes each against a
    # memory of 32 MB. They were built until the memory ran out.
    monkeypatch.setattr("varnex_ts_libs.utils.capacity.usable_memory_bytes", lambda: 32 * 10 ** 6)
    x = np.zeros((1000, 4))
    with pytest.raises(ValueError, match="wlen=1000, step=1 over 1000 rows asks for a result of"):
        TW(1000, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=False).fit(x)
    assert TW(1000, step=2, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=False).fit(x).shape == (500, 1000, 4)


def test_window_dtypes_follow_padding():
    x = np.arange(5)
    assert TW(3, padding_mode="headpadding").fit(x).dtype == np.float64
    assert TW(3).fit(x).dtype == x.dtype
    np.testing.assert_array_equal(TW(1).fit(x), x[:, None])


def test_drop_rules_narrow_the_index_matrix(capsys):
    x = np.array([[1.0, 1.0], [0.0, 0.0], [0.0, 0.0], [2.0, 0.0], [0.0, 5.0]])
    adapter = TW(2, padding_mode=TW.PADDING_MODE_TAILPADDING)
    out = adapter.fit(x, dropz=True, drop_non_tail=True)
    # dropz removes [1, 2]; drop_non_tail then removes every window whose last row starts with 0.
    np.testing.assert_array_equal(adapter.getOriginalIndexes(), [[2, 3]])
    np.testing.assert_array_equal(out, [[[0.0, 0.0], [2.0, 0.0]]])
    assert capsys.readouterr().out.splitlines() == [
        "timeEquidistantToWindowed (INFO): Dropped 1 (20.0%) windows due to all-pad.",
        "timeEquidistantToWindowed (INFO): Dropped 3 (75.0%) windows due to all-pad.",
    ]


def test_drop_rule_edges(capsys):
    adapter = TW(2)
    d = np.zeros((3, 2, 2))
    d[0, 0, 1] = 1.0
    kept, idx = adapter._drop_full_pad_windows(d, zeroobj=np.zeros(2))
    assert idx == [0]
    nothing = np.ones((2, 2, 2))
    same, idx = adapter._drop_full_pad_windows(nothing, zeroobj=np.zeros(2))
    assert same is nothing and idx == [0, 1]
    empty, idx = adapter._drop_full_pad_windows(np.zeros((0, 2, 2)), zeroobj=np.zeros(2))
    lines = capsys.readouterr().out.splitlines()
    assert lines[1].endswith("Dropped 0 (0.0%) windows due to all-pad.")
    assert lines[2].endswith("Dropped 0 (0.0%) windows due to all-pad.")
    slot = np.zeros((2, 2, 2))
    slot[1, -1, 0] = 3.0
    _, idx = adapter._drop_nth_zero_windows_index_based(slot, -1, zeroobj=np.zeros(2))
    np.testing.assert_array_equal(idx, [1])
    with pytest.raises(AssertionError):
        TW(1)._drop_nth_zero_windows_index_based(np.zeros((2, 1, 2)), -1, np.zeros(2))
    idx_matrix = np.array([[4, M, M], [M, M, M]])
    np.testing.assert_array_equal(adapter._drop_all_zero_windows(idx_matrix), [[4, M, M]])
    assert adapter._drop_all_zero_windows(np.array([[M, M]])).shape == (0,)
    no_pad = np.array([[1, 2]])
    assert adapter._drop_all_zero_windows(no_pad) is no_pad
