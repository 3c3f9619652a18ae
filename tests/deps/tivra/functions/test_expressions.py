"""Expression builders and the engine's evaluation of the expressions they build."""

import math
import statistics
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.functions import expressions as e


def _series(values, ticks=None):
    """An engine series over `values` (a list of any values, or a numeric array)."""
    tsc = tivra._get_context()
    values = np.asarray(values) if not isinstance(values, list) else values
    ticks = np.arange(len(values)) if ticks is None else np.asarray(ticks)
    if isinstance(values, list):
        core = tsc.packages.time_series.core
        pairs = [core.utils.Pair(0, core.observation.Observation(t, v)) for t, v in zip(ticks.tolist(), values)]
        return core.timeseries.MultiTimeSeries.fromObservations(tsc.lenvatri.convert_to_java_list(pairs)).get(0)
    coll = tivra.observations(ticks, values)._j_observations
    return tsc.packages.time_series.core.timeseries.TimeSeries.fromObservations(coll, False, None)


def _map(expr, values):
    out = _series(values).map(expr).materialize()
    return [out.getValue(i) for i in range(out.size())]


def _plain(v):
    """Engine lists/maps as Python lists/dicts."""
    if hasattr(v, "items") and callable(v.items):
        return {k: _plain(x) for k, x in v.items()}
    if hasattr(v, "size") and hasattr(v, "get") and not isinstance(v, (str, dict)):
        return [_plain(v.get(i)) for i in range(v.size())]
    return v


@pytest.mark.parametrize("name,count", [
    ("Expressions", 7), ("NumberExpressions", 29), ("StringExpressions", 5), ("RecordExpressions", 2),
    ("BooleanExpressions", 13),
])
def test_engine_expression_classes(tsc, name, count):
    cls = getattr(tsc.packages.time_series.transforms.utils.python, name)
    assert len([m for m in vars(cls) if not m.startswith("_")]) == count


def test_id_makes_markers_without_a_context():
    assert e.id() == (None, None)
    assert e.id(3) == e.id(key=3) == (None, 3)
    assert e.id([1]) == (None, [1])
    with pytest.raises(TypeError):
        e.id(1, 2)


@pytest.mark.parametrize("builder,values,expected", [
    (lambda: e.sqrt(e.add(e.id(), 1)), [0.0, 3.0, 8.0], [1.0, 2.0, 3.0]),
    (lambda: e.sub(1, e.id()), [0.5, 4.0], [0.5, -3.0]),
    (lambda: e.sub(right_exp=e.id(), left_exp=10), [1.0], [9.0]),
    (lambda: e.div(e.id(), 0), [1.0, -1.0, 0.0], [math.inf, -math.inf, math.nan]),
    (lambda: e.log(e.id()), [math.e, -1.0], [1.0, math.nan]),
    (lambda: e.log10(e.id()), [100.0], [2.0]),
    (lambda: e.sin(e.id()), [math.pi / 2], [1.0]),
    (lambda: e.mul(e.abs(e.id()), e.exp(0)), [-2.5], [2.5]),
    (lambda: e.add(e.id(), 1), [2, 5], [3.0, 6.0]),  # integer series: doubles out
    (lambda: e.add(e.id(), 1), ["a", 1.0, None], [None, 2.0, None]),  # wrong kinds give null
    (lambda: e.add(e.id(0), e.id(1)), [[1.0, 2.0], [3.0]], [3.0, None]),
    (lambda: e.add(e.id("x"), 1), [{"x": 1.0}, {"y": 1.0}], [2.0, None]),
    # real constants that no 64-bit integer holds are doubles
    (lambda: e.add(e.id(), 10**30), [1.0], [1.0 + 10**30]),
    (lambda: e.sub(e.id(), np.uint64(2**64 - 1)), [0.0], [0.0 - (2**64 - 1)]),
    (lambda: e.mul(e.id(), Fraction(1, 4)), [2.0], [2.0 * Fraction(1, 4)]),
])
def test_arithmetic_and_math(builder, values, expected):
    got = _map(builder(), values)
    assert len(got) == len(expected)
    for g, x in zip(got, expected):
        if x is None:
            assert g is None
        elif math.isnan(x):
            assert math.isnan(g)
        else:
            assert g == pytest.approx(x)


def test_numeric_series_go_buffer_to_buffer():
    x = np.linspace(0.0, 5.0, 10_001)
    out = _series(x).map(e.tanh(e.div(e.sqrt(e.add(e.id(), 1)), 2))).materialize()
    assert out.isDirectBuffer()
    np.testing.assert_allclose(np.asarray(out.getValueBuffer()), np.tanh(np.sqrt(x + 1) / 2), rtol=1e-15)
    np.testing.assert_array_equal(np.asarray(out.getTimeTickBuffer()), np.arange(x.size))


@pytest.mark.parametrize("name", ["sin", "cos"])
def test_sine_and_cosine_over_buffers_are_numpys_within_two_ulp(name):
    """The engine's vectorised sine and cosine against numpy's over many scales, with the values at
    which they switch to the library's functions, the ends and the special values; a series of
    counted ticks maps to one of the same ticks."""
    rng = np.random.default_rng(11)
    x = np.concatenate([rng.uniform(-1, 1, 20_000) * 10.0 ** rng.integers(-30, 12, 20_000),
                        np.arange(-3000, 3001) * (np.pi / 2), [0.0, -0.0, 2.0**20, -2.0**20, 2.0**-26, 1e308,
                                                                np.inf, -np.inf, np.nan]])
    with np.errstate(invalid="ignore"):
        want = getattr(np, name)(x)
    got = tivra.time_series(x).map(getattr(e, name)(e.id())).materialize().to_numpy()[1]
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    assert np.all(np.abs(got[ok] - want[ok]) <= 2 * np.spacing(np.abs(want[ok])))
    assert np.array_equal(np.signbit(got[ok]), np.signbit(want[ok]))


@pytest.mark.parametrize("builder,values,expected", [
    (lambda: e.lt(e.id(), 2), [1.0, 2.0, "a"], [True, False, None]),
    (lambda: e.gte(e.id(), 2), [1.0, 2.0], [False, True]),
    (lambda: e.divisible_by(e.id(), 3), [9.0, 10.0, 1.0], [True, False, False]),
    (lambda: e.divisible_by(e.id(), 0), [0.0], [False]),
    (lambda: e.eq(e.id(), 1), [1, 1.0, True, "1"], [True, True, True, False]),
    # Integers beyond 2**53, which a double rounds onto their neighbours.
    (lambda: e.eq(e.id(), 2**53 + 1), [2**53 + 1, 2**53, float(2**53)], [True, False, False]),
    (lambda: e.eq(2**63 - 1, e.id()), [2**63 - 1, 2**63 - 2, float(2**63)], [True, False, False]),
    (lambda: e.eq(e.id(), np.int64(-2**53 - 1)), [-2**53 - 1, -2**53], [True, False]),
    (lambda: e.eq(e.id(), "a"), ["a", "b"], [True, False]),
    (lambda: e.lt(e.id(), 2**64), [1.0, 2e19], [1.0 < 2**64, 2e19 < 2**64]),
    (lambda: e.eq(e.id(), 2**70), [float(2**70), 2.0**70 + 2.0**18], [True, False]),
    (lambda: e.eq(e.id(), 10**30), [1e30, 1.0], [1e30 == 10**30, False]),  # no double is 10**30
    (lambda: e.eq(e.id(), np.uint64(2**64 - 1)), [2.0**64], [2.0**64 == 2**64 - 1]),
    (lambda: e.contains(e.id(), "ell"), ["hello", "help", 3], [True, False, None]),
    (lambda: e.starts_with(e.id(), "he"), ["hello", "ohe"], [True, False]),
    (lambda: e.ends_with(e.id(), "lo"), ["hello", "lot"], [True, False]),
    (lambda: e.matches(e.id(), "a+b"), ["aab", "aabc", "xaab"], [True, False, False]),  # whole text
    (lambda: e.logical_and(e.gt(e.id(), 0), e.lt(e.id(), 2)), [1.0, 3.0], [True, False]),
    (lambda: e.logical_or(e.gt(e.id(), 2), e.lt(e.id(), 0)), [1.0, 3.0], [False, True]),
    (lambda: e.logical_not(e.gt(e.id(), 0)), [1.0, -1.0], [False, True]),
])
def test_conditions(builder, values, expected):
    assert _map(builder(), values) == expected


def test_matches_runs_in_linear_time_and_refuses_bad_patterns():
    # A pattern that makes backtracking engines take exponential time.
    got = _map(e.matches(e.id(), "(a+)+$"), ["a" * 5000 + "!"])
    assert got == [False]
    with pytest.raises(ValueError, match="invalid pattern"):
        e.matches(e.id(), "(unclosed")


@pytest.mark.parametrize("builder,values,expected", [
    (lambda: e.sum(e.id()), [[1.0, 2.0, 3.5], [], "x"], [6.5, 0.0, None]),
    (lambda: e.avg(e.id()), [[1.0, 2.0], []], [1.5, None]),
    (lambda: e.min(e.id()), [[3, 1, 2]], [1.0]),
    (lambda: e.max(e.id()), [[3, 1, 2]], [3.0]),
    (lambda: e.count(e.id()), [[3, "a", None], []], [3, 0]),
    (lambda: e.stdev(e.id()), [[1.0, 2.0, 3.0, 4.0]], [float(np.std([1.0, 2.0, 3.0, 4.0]))]),
    (lambda: e.var(e.id()), [[1.0, 2.0, 3.0, 4.0], [1.0, "a"]], [float(np.var([1.0, 2.0, 3.0, 4.0])), None]),
])
def test_aggregations_over_list_values(builder, values, expected):
    got = _map(builder(), values)
    assert got == pytest.approx(expected) if None not in expected else got == expected


# Sums that overflow (1e308), squares that overflow or underflow (1e200, 1e-200) and large terms
# that cancel (1e16); the statistics module computes their moments exactly.
EXTREME = [[1e308, 1e308, 1e308], [1e200, -1e200, 3e200], [1e-200, -1e-200, 3e-200], [1e16, 1.0, -1e16]]


@pytest.mark.parametrize("builder,reference,rows", [
    (lambda: e.avg(e.id()), statistics.mean, EXTREME),
    (lambda: e.stdev(e.id()), statistics.pstdev, EXTREME),
    (lambda: e.var(e.id()), statistics.pvariance, [EXTREME[0], EXTREME[2], EXTREME[3]]),
    (lambda: e.sum(e.id()), lambda v: float(sum(map(Fraction, v))), EXTREME[1:] + [[1e308, 1e308, -1e308]]),
])
def test_aggregations_of_extreme_magnitudes(builder, reference, rows):
    assert _map(builder(), rows) == pytest.approx([reference(v) for v in rows], rel=1e-14)


# Values far from zero beside their spread: the mean of 2**53 and 2**53 + 2 rounds to 2**53 (numpy's
# variance is 2, not 1), and the mean of values near 1e12 rounds to a tenth of their spread.
OFFSET = [[2.0 ** 53, 2.0 ** 53 + 2], list(2.0 ** 53 + 2 * np.arange(7)),
          list(1e12 + 1e-3 * np.random.default_rng(18).normal(size=50))]


@pytest.mark.parametrize("builder,reference", [(lambda: e.stdev(e.id()), statistics.pstdev),
                                               (lambda: e.var(e.id()), statistics.pvariance)])
def test_spread_of_values_far_from_zero(builder, reference):
    assert _map(builder(), OFFSET) == pytest.approx([reference(v) for v in OFFSET], rel=1e-14)


@pytest.mark.parametrize("builder,reference", [(lambda: e.min(e.id()), np.min), (lambda: e.max(e.id()), np.max)])
def test_extremes_of_lists_holding_nan_wherever_it_stands(builder, reference):
    rows = [[np.nan, 1.0, 0.0], [1.0, np.nan, 0.0], [1.0, 0.0, np.nan], [1.0, 0.0, 2.0]]
    np.testing.assert_array_equal(_map(builder(), rows), [reference(v) for v in rows])


def test_conditionals_records_and_concat():
    cases = [e.if_then(e.lt(e.id(), 0), "neg"), e.if_then(e.lt(e.id(), 10), "small"), e.if_then(e.lt(e.id(), 0), "never")]
    assert _map(e.match_case(cases, "big"), [-1.0, 5.0, 50.0]) == ["neg", "small", "big"]
    assert _map(e.match_case([], 0), [1.0]) == [0.0]
    assert _map(e.if_then(e.gt(e.id(), 0), 5), [1.0, -1.0]) == [5.0, None]
    assert _map(e.if_then_else(if_exp=e.gt(e.id(), 0), then_exp="a", else_exp="b"), [1.0, -1.0]) == ["a", "b"]
    assert _map(e.if_then(True, 1), [0.0]) == [1.0]  # a plain condition reaches the engine as a constant
    assert _map(e.concat(("<", e.id("name"), ">")), [{"name": "x"}, {"name": 1}]) == ["<x>", None]
    assert _map(e.concat(s for s in ["a", "b"]), [0.0]) == ["ab"]
    records = _map(e.with_attr("total", e.add(e.id("a"), 1)), [{"a": 1.0, "b": "k"}, 3.0])
    assert _plain(records[0]) == {"a": 1.0, "b": "k", "total": 2.0}
    assert _plain(records[1]) == {"total": None}  # not a record: a new one
    with pytest.raises(TypeError):
        e.concat(5)
    with pytest.raises(TypeError):
        e.match_case([e.lt(e.id(), 0)], 0)  # a case must be made by if_then


def test_wrappers_by_operand_kind():
    kinds = {
        e._wrap_object_expression: (True, True, True),
        e._wrap_double_expression: (True, True, False),
        e._wrap_string_expression: (True, False, True),
        e._wrap_record_expression: (True, True, True),
    }
    for wrap, (marker, number, string) in kinds.items():
        for value, converted in (((None, 1), marker), (2.5, number), ("s", string)):
            result = wrap(value)
            assert (result is not value) == converted
        for unchanged in (None, [None, 1], (1, None), len):
            assert wrap(unchanged) is unchanged
    # bool keys are integer keys (index form); the record wrapper has no index form
    assert _map(e._wrap_object_expression((None, True)), [[5.0, 6.0]]) == [6.0]
    assert _map(e._wrap_object_expression((None, 1, "ignored")), [[5.0, 6.0]]) == [6.0]
    assert _map(e._wrap_record_expression(e.id(1)), [{1: "one"}, [0, 1]]) == ["one", None]
    assert _map(e._wrap_object_expression(e.id(2.0)), [{2: "two"}]) == ["two"]
    with pytest.raises(TypeError):
        e._wrap_object_expression(1 + 2j)
    with pytest.raises(OverflowError):
        e._wrap_double_expression(10**400)
    with pytest.raises(IndexError):
        e._wrap_object_expression((None,))


def test_wrappers_walk_to_an_engine_class_only_for_what_they_convert(monkeypatch):
    # A context without the engine's packages: values handed back unchanged need none of them,
    # the others fail at the walk.
    monkeypatch.setattr(e, "_get_context", lambda: object())
    for wrap in (e._wrap_object_expression, e._wrap_double_expression, e._wrap_string_expression,
                 e._wrap_record_expression):
        for unchanged in (None, [None, 1], len):
            assert wrap(unchanged) is unchanged
        with pytest.raises(AttributeError, match="packages"):
            wrap(e.id())
    assert e._wrap_double_expression("s") == "s" and e._wrap_string_expression(3) == 3


def test_nesting_is_bounded():
    expr = e.id()
    for _ in range(999):
        expr = e.add(expr, 1)
    assert _map(expr, [0.0]) == [999.0]
    with pytest.raises(ValueError, match="nests at most"):
        e.add(expr, 1)


def test_shared_sub_trees_are_evaluated_and_written_once():
    # 40 levels of add(x, x): 2^40 paths through 41 distinct nodes. Run in a child process with a
    # time limit, so that evaluating or writing every path fails the test instead of hanging it.
    code = textwrap.dedent("""
        import numpy as np
        import varnex_ts_libs.deps.tivra as tivra
        from varnex_ts_libs.deps.tivra.functions import expressions as e
        x = e.add(e.id(), e.id())
        for _ in range(39):
            x = e.add(x, x)
        tsc = tivra._get_context()
        values = np.array([1.0, -0.5, 3.0])
        series = tivra.observations(np.arange(3), values)._j_observations
        out = tsc.packages.time_series.core.timeseries.TimeSeries.fromObservations(series, False, None)
        got = np.asarray(out.map(x).materialize().getValueBuffer())
        assert np.array_equal(got, values * 2.0 ** 40), got
        text = str(x)
        assert len(text) < 10_000 and text.startswith("add(e39, e39) where e1 = add(id(), id())"), text[:200]
        mixed = e.add(e.add(e.id(), 1), e.add(e.id(), 1))
        assert str(mixed) == "add(add(id(), 1.0), add(id(), 1.0))"
        print("ok")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-2000:]


def test_filter_functions_and_map_of_proxies(tsc):
    to_filter = tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction
    series = _series([1.0, 2.0, 3.0, 2.0])

    def kept(f):
        out = series.filter(f).materialize()
        return [out.getValue(i) for i in range(out.size())]

    assert kept(to_filter(e.gt(e.id(), 1.5))) == [2.0, 3.0, 2.0]
    assert kept(to_filter(None)) == [1.0, 2.0, 3.0, 2.0]
    assert kept(to_filter(2)) == [2.0, 2.0]
    assert not hasattr(to_filter(None), "__call__") and not hasattr(e.id, "__self__")
    proxy = tsc.lenvatri.java_implementations.UnaryMapFunction(lambda v: v * 10)
    assert _map(e.add(proxy, 1), [1.0, 2.0]) == [11.0, 21.0]  # proxies nest inside expressions


@pytest.mark.parametrize("start,end", [(5, 7), (4, 8), (3, 6), (0, 1), (10, 12), (7, 5)])
def test_windows_of_a_filtered_series_are_windows_of_what_passes(tsc, start, end):
    # The neighbours that an inclusive window adds are the filtered series' own: 2 and 9 around
    # [5, 7], although the source holds 5 and 7 (filtered out) and 4 and 8 (no pass either).
    to_filter = tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction
    values = np.array([0, 1, 0, 0, 0, 1, 0, 0, 1, 0], dtype=float)
    filtered = _series(values, ticks=np.arange(1, 11)).filter(to_filter(e.gt(e.id(), 0.5)))
    passed = _series(values[values > 0.5], ticks=np.arange(1, 11)[values > 0.5])
    for inclusive in (False, True):
        got, expected = filtered.materialize(start, end, inclusive), passed.materialize(start, end, inclusive)
        assert np.asarray(got.getTimeTickBuffer()).tolist() == np.asarray(expected.getTimeTickBuffer()).tolist(), inclusive


def test_callback_errors_reach_the_caller_unchanged(tsc):
    class Boom(Exception):
        pass

    def f(v):
        raise Boom("no")

    proxy = tsc.lenvatri.java_implementations.UnaryMapFunction(f)
    with pytest.raises(Boom):
        _series([1.0]).map(e.add(proxy, 1)).materialize()
