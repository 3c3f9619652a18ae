"""The engine bridge: type tests, collection conversions, casts and callback proxies."""

import os

import numpy as np
import pytest

from varnex_ts_libs.deps.tivra.data_structures.cross_language.Lormique import Lormique


@pytest.fixture
def bridge(tsc):
    return tsc.lenvatri


def test_context_is_one_per_process_and_wires_the_bridge(tsc):
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.data_structures.context import get_or_create

    assert get_or_create() is tsc is tivra._get_context()
    assert tsc.lenvatri._tsc is tsc
    assert tsc.lenvatri.package_root is tsc.packages
    assert tsc.lenvatri.converters is tsc.lenvatri.converters
    assert tsc.lenvatri.converters._tsc is tsc
    assert tsc.lenvatri.startJVM(anything=1) is None and tsc.lenvatri.stopJVM() is None
    assert tsc.packages.time_series.core.timeseries.TimeSeries is not None


@pytest.mark.parametrize("make,name,expected", [
    (lambda b: b.convert_to_java_list([1, 2]), "java.util.List", True),
    (lambda b: b.convert_to_java_list([1, 2]), "java.util.ArrayList", True),
    (lambda b: b.convert_to_java_map({"a": 1}), "java.util.HashMap", True),
    (lambda b: b.convert_to_java_map({"a": 1}), "java.util.List", False),
    (lambda b: b.convert_to_java_set([1]), "java.util.HashSet", True),
    (lambda b: [1, 2], "java.util.List", False),
    (lambda b: {"a": 1}, "java.util.HashMap", False),
    (lambda b: "text", "java.lang.String", False),
    (lambda b: 1.5, "java.lang.Double", False),
    (lambda b: b.convert_to_java_list([]), "no.such.Class", False),
    (lambda b: b.convert_to_java_list([]), None, False),
])
def test_is_instance_of_java_class(bridge, make, name, expected):
    assert bridge.is_instance_of_java_class(make(bridge), name) is expected


def test_collection_conversions_keep_order_and_elements(bridge, engine):
    inner = bridge.convert_to_java_list(["x"])
    lst = bridge.convert_to_java_list([3, "a", None, inner, np.int64(7), 2.5])
    assert lst.size() == len(lst) == 6
    assert [lst.get(i) for i in range(6)][:3] == [3, "a", None]
    assert lst[3] is not None and bridge.is_instance_of_java_class(lst[3], "java.util.List")
    assert lst.get(4) == 7 and type(lst.get(4)) is int and lst[-1] == 2.5
    with pytest.raises(IndexError):
        lst.get(6)
    assert list(bridge.convert_to_java_list(np.array([1.0, 2.0]))) == [1.0, 2.0]
    mp = bridge.convert_to_java_map({"b": 1, 2: [1, 2], (1, 2): "t"})
    assert mp.keys() == ["b", 2, (1, 2)] and mp.get((1, 2)) == "t" and mp.get("zz") is None
    assert bridge.is_instance_of_java_class(mp.get(2), "java.util.List")
    assert list(bridge.convert_to_java_set([1, 1, 2])) == [1, 2]
    arr = bridge.convert_to_primitive_java_array([1, 2.5, 3], float)
    assert len(arr) == 3 and arr[1] == 2.5 and np.asarray(arr).dtype == np.float64
    words = bridge.convert_to_primitive_java_array(np.array(["a", "bc"]), str)
    assert [words[i] for i in range(len(words))] == ["a", "bc"]
    with pytest.raises(TypeError):
        bridge.convert_to_primitive_java_array([1], complex)
    with pytest.raises(TypeError):
        bridge.convert_to_primitive_java_array(["x"], float)


@pytest.mark.parametrize("values,type_in,error", [
    ([1.0, np.nan], int, ValueError),
    ([np.inf], int, ValueError),
    ([-np.inf, 1.0], int, ValueError),
    ([1e300], int, ValueError),
    (None, float, TypeError),
    (None, str, TypeError),
    (3.5, float, ValueError),
    ("abc", str, ValueError),
    ([[1.0, 2.0]], float, ValueError),
    ([1 + 2j], float, TypeError),
    ([1 + 2j], int, TypeError),
    ([1.5], int, ValueError),
    (np.array([3.0, -0.25]), int, ValueError),
], ids=["nan-long", "inf-long", "minus-inf-long", "huge-long", "none", "none-text", "scalar", "bare-text",
        "two-dimensional", "complex-double", "complex-long", "fraction-long", "negative-fraction-long"])
def test_primitive_arrays_refuse_values_they_cannot_hold(bridge, values, type_in, error):
    with pytest.raises(error):
        bridge.convert_to_primitive_java_array(values, type_in)


def test_primitive_long_arrays_keep_integral_floats(bridge):
    arr = bridge.convert_to_primitive_java_array(np.array([-2.0 ** 62, 0.0, 2.0 ** 62]), int)
    assert [arr[i] for i in range(3)] == [-(2 ** 62), 0, 2 ** 62]


def test_casts_answer_pairs(bridge):
    value, kind = bridge.cast_to_py_if_necessary(3)
    assert (value, kind) == (3, int)
    assert bridge.cast_to_py_if_necessary("x", str) == ("x", str)
    assert bridge.is_instance_of_java_class(bridge.cast_to_j_if_necessary([1]), "java.util.List")
    assert bridge.cast_to_j_if_necessary(5) == 5
    assert bridge.is_java_obj(bridge.convert_to_java_list([])) and not bridge.is_java_obj([])


def test_jclass_finds_registered_classes(engine):
    assert engine.JClass("java.util.HashMap") is engine.java.util.HashMap
    assert engine.JClass("com.norvell.research.time_series.core.timeseries.TimeSeries") is \
        engine.time_series.core.timeseries.TimeSeries
    with pytest.raises(KeyError):
        engine.JClass("com.norvell.research.time_series.Nothing")


PROXY_OPERATIONS = sorted(Lormique.__abstractmethods__)


@pytest.mark.parametrize("operation", PROXY_OPERATIONS)
def test_every_proxy_wraps_without_check_and_has_no_call(bridge, operation):
    sentinel = object()
    proxy = getattr(bridge.java_implementations, operation)(sentinel)
    assert proxy.kind == operation and proxy.wrapped is sentinel
    assert not hasattr(proxy, "__call__")
    assert bridge.is_java_obj(proxy)


def test_callbacks_run_in_engine_calls_and_their_errors_reach_the_caller(tsc):
    import varnex_ts_libs.deps.tivra as tivra

    j_ts = tivra.time_series(np.array([1.0, 2.0, 3.0]))._j_ts
    factory = tsc.lenvatri.java_implementations
    seen = []

    def double(v):
        seen.append(v)
        return {"v": v * 2}

    mapped = j_ts.map(factory.UnaryMapFunction(double)).materialize()
    assert seen == [1.0, 2.0, 3.0]
    assert tsc.lenvatri.is_instance_of_java_class(mapped.getValue(0), "java.util.HashMap")
    assert mapped.getValue(2).get("v") == 6.0 and not mapped.isPythonBacked()

    def fail(v):
        raise ArithmeticError("from the callback %s" % v)

    with pytest.raises(ArithmeticError, match="from the callback 1.0"):
        j_ts.map(factory.UnaryMapFunction(fail)).materialize()
    with pytest.raises(TypeError):
        j_ts.map(factory.UnaryMapFunction(42)).materialize()  # not callable: fails when called
    with pytest.raises(TypeError):
        j_ts.map(lambda v: v)  # a bare Python function is no engine function


def test_engine_calls_from_several_threads_call_back_without_deadlock(tsc):
    import threading

    import varnex_ts_libs.deps.tivra as tivra

    j_ts = tivra.time_series(np.arange(2000.0))._j_ts
    proxy = tsc.lenvatri.java_implementations.UnaryMapFunction(lambda v: v + 1)
    results, errors = {}, []

    def work(i):
        try:
            results[i] = np.asarray(j_ts.map(proxy).materialize().getValueList())[-1]
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and results == {i: 2000.0 for i in range(4)}


def test_available_processors_follow_the_thread_budget(tsc, monkeypatch):
    """The bridge counts the CPUs of the affinity mask, lowered by VARNEX_NUM_THREADS, as the engine does."""
    runtime = tsc.packages.java.lang.Runtime.getRuntime()
    monkeypatch.delenv("VARNEX_NUM_THREADS", raising=False)
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    assert runtime.availableProcessors() == len(os.sched_getaffinity(0))
    monkeypatch.setenv("VARNEX_NUM_THREADS", "1")
    assert runtime.availableProcessors() == 1


def test_a_child_forked_while_another_thread_makes_the_context_makes_its_own():
    # The thread that made the context held the context's lock in the child, where it does not
    # run: the child's first engine call waited for that lock for ever.
    import subprocess
    import sys
    import textwrap

    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, signal, threading
        from varnex_ts_libs.deps.tivra.data_structures import context

        entered, release = threading.Event(), threading.Event()

        class Held(context.TSContext):
            def __init__(self):
                entered.set()
                release.wait()
                super().__init__()

        context.TSContext = Held
        maker = threading.Thread(target=context.get_or_create)
        maker.start()
        entered.wait()
        pid = os.fork()
        if pid == 0:
            signal.alarm(120)  # a hang ends the child, not the test's run
            release.set()  # the child's event: its own context is made without waiting
            tsc = context.get_or_create()
            os._exit(5 if tsc is context.get_or_create() else 1)
        release.set()
        maker.join()
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), context.get_or_create() is context._context)
    """)], capture_output=True, text=True, timeout=240)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["5", "True"]
