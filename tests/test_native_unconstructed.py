"""Objects of the native classes made without their __init__ (``Cls.__new__(Cls)``, as copyreg and
unpickling make them before ``__setstate__``, or a Python subclass whose __init__ does not call the
native one) hold no C++ object: every use of one raises TypeError naming the class, where it read
through a null pointer and ended the process. Unpickling and copying objects that were constructed
work as before, whatever order the native modules were loaded in."""

import inspect
import json
import subprocess
import sys
import textwrap
import types

import pytest

from varnex_ts_libs import _engine, _hawkes, _kernels

NATIVE_MODULES = (_engine, _hawkes, _kernels)


def bound_classes():
    """Every class the native modules bind, nested ones included, by qualified name."""
    found, seen = {}, set()

    def visit_type(cls):
        if cls in found.values() or not any(b.__name__ == "pybind11_object" for b in cls.__mro__[1:]):
            return
        found[f"{cls.__module__}.{cls.__qualname__}"] = cls
        for value in vars(cls).values():
            if isinstance(value, type):
                visit_type(value)

    def visit_module(module):
        if module.__name__ in seen:
            return
        seen.add(module.__name__)
        for value in vars(module).values():
            if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__ + "."):
                visit_module(value)
            elif isinstance(value, type):
                visit_type(value)

    for module in NATIVE_MODULES:
        visit_module(module)
    return found


# One child for all classes: it prints the name of each class before probing it, so a crash names
# the class, and then the outcome of every use of an unconstructed instance of it.
PROBE = textwrap.dedent(r"""
    import copy, json, pickle, resource, sys, types
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    from varnex_ts_libs import _engine, _hawkes, _kernels
    NATIVE_MODULES = (_engine, _hawkes, _kernels)
    exec(sys.argv[1])  # bound_classes, as the test has it

    def outcome(use):
        try:
            use()
        except BaseException as error:
            return [type(error).__name__, str(error)]
        return ["ok", ""]

    USES = {"(repr)": repr, "(str)": str, "(==)": lambda o: o == o, "(hash)": hash, "(len)": len,
            "(iter)": lambda o: list(iter(o)), "(copy)": copy.copy, "(deepcopy)": copy.deepcopy,
            **{f"(pickle {p})": (lambda o, p=p: pickle.dumps(o, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)}}

    for name, cls in bound_classes().items():
        print(json.dumps(["class", name]), flush=True)
        bound, results = {}, {}
        for klass in reversed(cls.__mro__[:-2]):  # down to the common base, which binds nothing
            for attr, member in vars(klass).items():
                if attr in ("__init__", "__new__", "__setstate__") or isinstance(member, (type, staticmethod)):
                    continue
                if type(member) is property:  # not a static one (an enum's __doc__ and __members__)
                    bound[attr + ".get"] = lambda o, a=attr: getattr(o, a)
                    if member.fset is not None:
                        bound[attr + ".set"] = lambda o, a=attr: setattr(o, a, 0)
                elif type(member).__name__ == "instancemethod":  # a method pybind11 binds
                    bound[attr] = lambda o, a=attr: getattr(o, a)()
        for label, use in {**bound, **USES}.items():
            print(json.dumps(["use", label]), flush=True)
            results[label] = outcome(lambda: use(cls.__new__(cls)))
        print(json.dumps(["done", name, sorted(bound), results]), flush=True)
""")

# The special method that each use reaches first when the class binds it.
SPECIAL = {"(repr)": "__repr__", "(str)": "__str__", "(==)": "__eq__", "(hash)": "__hash__", "(len)": "__len__",
           "(iter)": "__iter__", "(copy)": "__getstate__", "(deepcopy)": "__getstate__",
           **{f"(pickle {p})": "__getstate__" for p in range(2, 6)}}


@pytest.fixture(scope="module")
def probed():
    run = subprocess.run([sys.executable, "-c", PROBE, inspect.getsource(bound_classes)],
                         capture_output=True, text=True, timeout=600)
    done, current, use = {}, None, None
    for line in run.stdout.splitlines():
        record = json.loads(line)
        if record[0] == "class":
            current, use = record[1], None
        elif record[0] == "use":
            use = record[1]
        else:
            done[record[1]] = (record[2], record[3])
            current = None
    crash = None if run.returncode == 0 else f"the child ended ({run.returncode}) in {current}, at {use}"
    return done, crash, run.stderr[-2000:]


CLASSES = bound_classes()


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_every_use_of_an_unconstructed_instance_raises_type_error(probed, name):
    done, crash, stderr = probed
    assert name in done, crash or f"{name} was not probed\n{stderr}"
    bound, results = done[name]
    cls = CLASSES[name]
    short = cls.__qualname__
    not_initialised = f"{cls.__module__}.{cls.__name__} object is not initialised: its __init__ was not called"
    for label, (error, message) in results.items():
        # every method and property of the class, and every special use of what the class binds,
        # is refused before it reaches the C++ object; the rest is Python's own default or refusal
        if label in bound or SPECIAL.get(label) in bound:
            assert (error, message) == ("TypeError", not_initialised), (short, label)
        else:
            assert error in ("ok", "TypeError"), (short, label, error, message)
    assert bound, short


PICKLING = textwrap.dedent(r"""
    import copy, pickle
    # the modules loaded in this order left the classes of the first with a __new__ other than
    # their base's: copy.copy and copyreg refused to make their instances ("is not safe")
    from varnex_ts_libs import _engine, _hawkes, _kernels
    from varnex_ts_libs._engine.time_series.core.utils import Pair, TRS
    from varnex_ts_libs._engine.time_series.transforms.transformers.math.utils import Peaks
    from varnex_ts_libs._engine.java.util import ArrayList
    from varnex_ts_libs._engine import PrimitiveArray
    from varnex_ts_libs._engine.java.time import Duration, ZonedDateTime
    from varnex_ts_libs._engine.time_series.forecasting import ForecastingAlgorithm, ForecastingModel

    class Tagged(Pair):
        def __init__(self, left, right, tag):
            super().__init__(left, right)
            self.tag = tag

        def __getstate__(self):
            return self.left(), self.right(), self.tag

        def __setstate__(self, state):
            Pair.__init__(self, state[0], state[1])
            self.tag = state[2]

    class Early(Pair):
        def __init__(self):
            self.left()  # before the native __init__

    def outcome(call):
        try:
            value = call()
        except Exception as error:
            return f"{type(error).__name__}: {error}"
        return value

    tagged = Tagged(1, "b", "t")
    fresh = Peaks.__new__(Peaks)
    fresh.__setstate__(1)
    once = repr(fresh)
    fresh.__setstate__(2)  # the second call leaves the object as it is
    print(repr({
        "enum": [pickle.loads(pickle.dumps(Peaks.TROUGH, p)) is Peaks.TROUGH or
                 pickle.loads(pickle.dumps(Peaks.TROUGH, p)) == Peaks.TROUGH for p in range(2, 6)]
                + [copy.copy(Peaks.TROUGH) == Peaks.TROUGH, copy.deepcopy(Peaks.PEAK) == Peaks.PEAK],
        "subclass": [(lambda c: (type(c).__name__, c.left(), c.right(), c.tag))(
                         pickle.loads(pickle.dumps(tagged, p))) for p in range(2, 6)]
                    + [(lambda c: (type(c).__name__, c.left(), c.right(), c.tag))(f(tagged))
                       for f in (copy.copy, copy.deepcopy)],
        "setstate": [once, repr(fresh)],
        "early": outcome(Early),
        "arguments": [
            outcome(lambda: TRS.of(Duration.__new__(Duration), ZonedDateTime.__new__(ZonedDateTime))),
            outcome(lambda: ArrayList() == ArrayList.__new__(ArrayList)),
            outcome(lambda: ForecastingModel(ForecastingAlgorithm.__new__(ForecastingAlgorithm))),
            outcome(lambda: ArrayList().add(Pair.__new__(Pair))),
            outcome(lambda: memoryview(PrimitiveArray.__new__(PrimitiveArray))),
            outcome(lambda: ArrayList([1, {"k": Pair.__new__(Pair)}])),  # inside the values given
        ],
        "buffer": list(memoryview(_engine.to_primitive_array([1.5, 2.5], "double"))),
    }))
""")


def test_constructed_objects_pickle_and_copy_and_unconstructed_arguments_are_refused():
    run = subprocess.run([sys.executable, "-c", PICKLING], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    got = eval(run.stdout)  # noqa: S307 - the child's repr of plain values
    assert got["enum"] == [True] * 6
    assert got["subclass"] == [("Tagged", 1, "b", "t")] * 6
    assert got["setstate"] == ["<Peaks.TROUGH: 1>"] * 2
    core = "varnex_ts_libs._engine.time_series.core.utils.Pair"
    assert got["early"] == f"TypeError: Early object is not initialised: {core}.__init__ was not called"
    assert [a.split(" object is not initialised")[0] for a in got["arguments"]] == [
        "TypeError: varnex_ts_libs._engine.java.time.Duration",
        "TypeError: varnex_ts_libs._engine.java.util.ArrayList",
        "TypeError: varnex_ts_libs._engine.time_series.forecasting.ForecastingAlgorithm",
        f"TypeError: {core}",
        "TypeError: varnex_ts_libs._engine.PrimitiveArray",
        f"TypeError: {core}",
    ]
    assert got["buffer"] == [1.5, 2.5]
