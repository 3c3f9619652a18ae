"""Transform callbacks called back by the engine through the bridge's proxies."""

import abc

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures.transforms import Melcatrin, UnaryTransform
from varnex_ts_libs.deps.tivra.data_structures.transforms.Filter import Filter
from varnex_ts_libs.deps.tivra.data_structures.transforms.Lisvorn import Lisvorn
from varnex_ts_libs.deps.tivra.data_structures.transforms.Lobrinet import Lobrinet
from varnex_ts_libs.deps.tivra.data_structures.transforms.Lunavrel import Lunavrel
from varnex_ts_libs.deps.tivra.data_structures.transforms.Mirdosel import Mirdosel
from varnex_ts_libs.deps.tivra.data_structures.transforms.Melcatrin import Melcatrin as MelcatrinModuleClass

TICKS = np.array([10, 20, 30, 40])
VALUES = np.array([1.0, -2.0, 3.0, -4.0])


def _series(values=VALUES, ticks=None):
    ticks = TICKS[:len(values)] if ticks is None else ticks
    if isinstance(values, list):
        b = tivra.builder()
        for t, v in zip(ticks, values):
            b.add(int(t), v)
        return b.result().to_time_series()
    return tivra.observations(ticks, values).to_time_series()


def _run(callback, series=None, window=None):
    """The engine applies `callback` (through PythonUnaryTransform) to `series`; [(tick, value)]."""
    tsc = tivra._get_context()
    proxy = tsc.lenvatri.java_implementations.JavaToPythonUnaryTransformFunction(callback)
    transform = tsc.packages.time_series.core.transform.python.PythonUnaryTransform(proxy)
    j_ts = (series or _series())._j_ts.transform(transform)
    out = j_ts.materialize() if window is None else j_ts.materialize(*window, False)
    return [(out.getTimeTick(i), out.getValue(i)) for i in range(out.size())]


def test_classes_stay_abstract_bases():
    for cls in (Mirdosel, Melcatrin):
        assert type(cls) is abc.ABCMeta
        with pytest.raises(TypeError, match="evaluate|apply_lambda"):
            cls(len) if cls is Mirdosel else cls()
    assert Melcatrin is MelcatrinModuleClass
    assert all(issubclass(c, UnaryTransform) for c in (Filter, Lisvorn, Lunavrel, Lobrinet))

    class Both(Melcatrin):
        def evaluate(self, time_series_left, time_series_right, start, end, inclusive_bounds):
            return super().evaluate(time_series_left, time_series_right, start, end, inclusive_bounds)

    assert Both().evaluate(1, 2, 3, 4, False) is None


@pytest.mark.parametrize("f,values,expected", [
    (lambda v: v > 0, VALUES, [(10, 1.0), (30, 3.0)]),
    (lambda v: "yes" if v > 0 else "", VALUES, [(10, 1.0), (30, 3.0)]),  # truth of the result; input kept
    (lambda v: False, VALUES, []),
    (lambda v: v is not None, [None, 1.0, None, 2.0], [(20, 1.0), (40, 2.0)]),  # object path
])
def test_filter(f, values, expected):
    assert _run(Filter(f), _series(values)) == expected


@pytest.mark.parametrize("f,values,expected", [
    (lambda v: [v, v * 10], VALUES[:2], [(10, 1.0), (10, 10.0), (20, -2.0), (20, -20.0)]),
    (lambda v: [] if v < 0 else [v], VALUES, [(10, 1.0), (30, 3.0)]),
    (lambda v: [] if v > 0 else [v], VALUES, [(20, -2.0), (40, -4.0)]),  # first result empty: object path
    (lambda v: "ab", VALUES[:1], [(10, "a"), (10, "b")]),
])
def test_lisvorn(f, values, expected):
    assert _run(Lisvorn(f), _series(values)) == expected


def _object_series(values):
    array = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        array[i] = value
    return tivra.observations(TICKS[:len(values)], array).to_time_series()


@pytest.mark.parametrize("values", [[None, [1, 2]], [[1, 2], [3]], [{"a": 1}, {"b": 2}]],
                         ids=["none-beside-a-list", "lists-of-two-lengths", "maps"])
def test_object_path_rebuilds_the_values_of_the_window(as_python, values):
    identity = Lunavrel(lambda o: o)
    for callback in (identity, Filter(lambda v: True), Lisvorn(lambda v: [v])):
        got = [(t, as_python(v)) for t, v in _run(callback, _object_series(values))]
        assert got == list(zip(TICKS.tolist(), values))


def test_per_observation_and_whole_window():
    from varnex_ts_libs.deps.tivra.data_structures.observations.Observation import Observation

    tsc = tivra._get_context()
    doubled = Lunavrel(lambda o: Observation(tsc, o.time_tick + 1, o.value * 2))
    assert _run(doubled) == [(11, 2.0), (21, -4.0), (31, 6.0), (41, -8.0)]
    assert _run(doubled, window=(15, 30)) == [(21, -4.0), (31, 6.0)]
    assert _run(Lobrinet(lambda window: window)) == list(zip(TICKS.tolist(), VALUES.tolist()))
    with pytest.raises(TypeError, match="observation collection"):
        _run(Lobrinet(lambda window: None))


def test_numeric_path_calls_each_function_once_per_observation():
    calls = []

    def f(v):
        calls.append(v)
        return v is not None and v > 0

    assert _run(Filter(f)) == [(10, 1.0), (30, 3.0)]
    assert calls == VALUES.tolist()
    calls.clear()
    _run(Filter(f), _series([None, 1.0]))  # object path: the first value twice
    assert calls == [None, None, 1.0]


def test_stop_iteration_inside_the_window_is_a_fault_not_its_end():
    def f(v):
        if v < -3:
            raise StopIteration
        return v > 0

    with pytest.raises(RuntimeError, match="StopIteration") as info:
        _run(Filter(f))
    assert isinstance(info.value.__cause__, StopIteration)


def test_callback_exceptions_reach_the_caller_unchanged():
    class Boom(Exception):
        pass

    def f(v):
        raise Boom(v)

    for callback in (Filter(f), Lisvorn(f), Lunavrel(f), Lobrinet(f)):
        with pytest.raises(Boom):
            _run(callback)


def test_two_series_transform():
    class Sum(Melcatrin):
        def evaluate(self, time_series_left, time_series_right, start, end, inclusive_bounds):
            left = time_series_left.materialize(start, end, inclusive_bounds)
            right = time_series_right.materialize(start, end, inclusive_bounds)
            return tivra.observations(np.array([o.time_tick for o in left]),
                                      np.array([a.value + b.value for a, b in zip(left, right)]))

    tsc = tivra._get_context()
    proxy = tsc.lenvatri.java_implementations.JavaToPythonMelcatrinFunction(Sum())
    binary = tsc.packages.time_series.core.transform.python.PythonMelcatrin(proxy)
    out = _series()._j_ts.transform(_series(VALUES * 10)._j_ts, binary).materialize(15, 35, False)
    assert [(out.getTimeTick(i), out.getValue(i)) for i in range(out.size())] == [(20, -22.0), (30, 33.0)]
    with pytest.raises(TypeError):
        tsc.packages.time_series.core.transform.python.PythonUnaryTransform(proxy)  # wrong proxy kind
    with pytest.raises(TypeError):
        _series()._j_ts.transform(Filter(len))  # a Python callback needs its adapter
