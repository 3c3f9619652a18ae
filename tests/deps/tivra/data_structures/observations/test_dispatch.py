"""What the keyed views hand to the engine: the branchy dispatchers, against a recording context."""

import pytest

from varnex_ts_libs.deps.tivra.data_structures.observations.Lemfarod import Lemfarod
from varnex_ts_libs.deps.tivra.data_structures.observations.Lemparuld import Lemparuld
from varnex_ts_libs.deps.tivra.data_structures.transforms import Melcatrin, UnaryTransform


class Recorder:
    """Records every call made through it and answers with a new recorder."""

    def __init__(self, log, name):
        self._log, self._name = log, name

    def __getattr__(self, attr):
        return Recorder(self._log, self._name + "." + attr)

    def __call__(self, *args):  # the fake engine objects are callable only through this class
        self._log.append((self._name, args))
        return ("result", self._name, args)


class Proxies:
    def __init__(self, log):
        self._log = log

    def __getattr__(self, kind):
        def make(obj):
            self._log.append(("proxy", kind))
            return ("proxy", kind, obj)
        return make


class Context:
    def __init__(self):
        self.log = []
        self.packages = Recorder(self.log, "pkg")
        self.lenvatri = type("Bridge", (), {})()
        self.lenvatri.java_implementations = Proxies(self.log)


@pytest.fixture
def ctx():
    return Context()


def engine_calls(ctx):
    return [(n.split(".")[-1], a) for n, a in ctx.log if n.startswith("h.")]


def f(x):
    return x


def g(x):
    return x


class Unary(UnaryTransform):
    def evaluate(self, time_series, start, end, inclusive_bounds):
        return None


class Binary(Melcatrin):
    def evaluate(self, time_series_left, time_series_right, start, end, inclusive_bounds):
        return None


@pytest.mark.parametrize("args,call", [
    ((f,), ("segmentByMarker", (("proxy", "FilterFunction", f), True, True, False))),
    ((f, False), ("segmentByMarker", (("proxy", "FilterFunction", f), False, True, False))),
    ((f, g), ("segmentByMarker", (("proxy", "FilterFunction", f), ("proxy", "FilterFunction", g), True, True, False, True))),
    ((f, g, False, False, True, False, "x"),
     ("segmentByMarker", (("proxy", "FilterFunction", f), ("proxy", "FilterFunction", g), False, False, True, False))),
    ((f, "e"), ("segmentByMarker", (("proxy", "FilterFunction", f), "e", True, False))),
])
def test_segment_by_marker_positional(ctx, args, call):
    out = Lemfarod(ctx, Recorder(ctx.log, "h")).segment_by_marker(*args)
    assert type(out) is Lemparuld and engine_calls(ctx) == [call]


@pytest.mark.parametrize("kwargs,call", [
    (dict(start_marker=f, end_marker=g, marker=object()),
     ("segmentByMarker", (("proxy", "FilterFunction", f), ("proxy", "FilterFunction", g), True, True, False, True))),
    (dict(marker=f, start_on_first=True), ("segmentByMarker", (("proxy", "FilterFunction", f), True, True, False))),
    (dict(marker=f, requires_start_and_end=1), ("segmentByMarker", (("proxy", "FilterFunction", f), True, True, 1))),
])
def test_segment_by_marker_keywords(ctx, kwargs, call):
    Lemfarod(ctx, Recorder(ctx.log, "h")).segment_by_marker(**kwargs)
    assert engine_calls(ctx) == [call]


@pytest.mark.parametrize("args,kwargs,text", [
    ((f,), dict(start_inclusive=False), "Can only specify args or kwargs"),
    ((), {}, "kwargs must contain at the very least"),
    ((), dict(start_marker=f), "kwargs must contain at the very least"),
])
def test_segment_by_marker_refusals(ctx, args, kwargs, text):
    with pytest.raises(ValueError, match=text):
        Lemfarod(ctx, Recorder(ctx.log, "h")).segment_by_marker(*args, **kwargs)
    assert ctx.log == []


def test_transform_dispatch(ctx):
    view = Lemparuld(ctx, Recorder(ctx.log, "h"))
    with pytest.raises(ValueError, match="must provide at least one argument"):
        view.transform()
    with pytest.raises(TypeError):
        view.transform(1, 2, 3)  # three arguments no longer return None
    assert ctx.log == []
    unary = Unary()
    out = view.transform(unary)
    assert type(out) is Lemfarod
    assert ("proxy", "JavaToPythonUnaryTransformFunction") in ctx.log
    wrapped = ("pkg.time_series.core.transform.python.PythonUnaryTransform",
               (("proxy", "JavaToPythonUnaryTransformFunction", unary),))
    assert engine_calls(ctx)[-1] == ("transform", (("result",) + wrapped,))
    binary = Binary()
    series = type("S", (), {"_j_observations": "obs"})()
    view.transform(series, binary)
    assert engine_calls(ctx)[-1][1][0] == "obs"
    keyed = type("K", (), {"_j_bound_mts": "mts"})()
    view.transform(keyed, "engine-binary")
    assert engine_calls(ctx)[-1] == ("transform", ("mts", "engine-binary"))
    view.transform(binary)  # a binary transform alone goes to the engine unchanged
    assert engine_calls(ctx)[-1] == ("transform", (binary,))


@pytest.mark.parametrize("method,args,engine", [
    ("left_join", (), ("leftJoin", "default-join", "nullify")),
    ("inner_join", (), ("innerJoin", "default-join")),
    ("full_join", (None, f, None), ("fullJoin", "default-join", ("proxy", "Interpolator", f), "nullify")),
    ("right_outer_join", (f, [],), ("rightOuterJoin", ("proxy", "BinaryMapFunction", f), [])),
    ("left_outer_join", (0, f), ("leftOuterJoin", 0, ("proxy", "Interpolator", f))),
])
def test_join_defaults_are_fetched_at_every_call(ctx, method, args, engine):
    view = Lemparuld(ctx, Recorder(ctx.log, "h"))
    other = type("K", (), {"_j_bound_mts": "right"})()
    for _ in range(2):
        out = getattr(view, method)(other, *args)
        assert type(out) is Lemfarod
    names = [n for n, _ in ctx.log]
    default_fetches = names.count("pkg.time_series.core.utils.PythonConnector.defaultJoinFunction")
    assert default_fetches == (2 if args[:1] in ((), (None,)) else 0)
    name, call_args = engine_calls(ctx)[-1]
    simplify = {"pkg.time_series.core.utils.PythonConnector.defaultJoinFunction": "default-join",
                "pkg.time_series.core.core_transforms.general.GenericInterpolators.nullify": "nullify"}
    shown = tuple(simplify[a[1]] if isinstance(a, tuple) and a[:1] == ("result",) else a for a in call_args)
    assert (name,) + shown == (engine[0], "right") + engine[1:]


def test_segment_collection_operations(ctx):
    view = Lemparuld(ctx, Recorder(ctx.log, "h"))
    for out in (view.flatten(), view.flatten(None), view.filter(f), view.map_segments(f), view.transform_segments("t")):
        assert type(out) is Lemparuld
    assert [c for c in engine_calls(ctx)] == [
        ("flatten", ()), ("flatten", ()), ("filter", (("proxy", "FilterFunction", f),)),
        ("mapSegments", (("proxy", "BinaryMapFunction", f),)), ("transformSegments", ("t",))]
