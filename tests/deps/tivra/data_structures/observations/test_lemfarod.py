"""The keyed collection view: dictionary protocol and conversions."""

import tracemalloc

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries
from varnex_ts_libs.deps.tivra.data_structures.observations.Lemfarod import Lemfarod


@pytest.fixture
def view():
    return tivra.lendrova({"a": tivra.time_series([1.0, 2.0]), 3: tivra.time_series([5.0])}).materialize()


def test_dictionary_protocol(view):
    assert isinstance(view, Lemfarod)
    assert len(view) == 2 and list(view) == ["a", 3]
    assert "a" in view and 3.0 in view and "z" not in view
    assert isinstance(view["a"], BoundTimeSeries) and len(view["a"]) == 2
    with pytest.raises(KeyError):
        view["missing"]  # a mistyped key does not pass silently
    pairs = view.items()
    assert [k for k, _ in pairs] == ["a", 3]
    assert list(pairs) == []  # one pass only
    assert str(view) == repr(view) == "{a=[(0, 1.0), (1, 2.0)], 3=[(0, 5.0)]}"
    assert not hasattr(Lemfarod, "keys") and not hasattr(Lemfarod, "get")


def test_conversions_go_through_items(view):
    arrays = view.to_numpy()
    assert list(arrays) == ["a", 3]
    np.testing.assert_array_equal(arrays["a"][1], [1.0, 2.0])
    assert list(view.to_df().columns) == ["time_tick", "value", "key"]
    assert view.to_df()["key"].tolist() == ["a", "3", "a"]
    assert list(view.to_df("instants").columns) == ["time_tick", "a.value", "3.value"]
    assert tivra.lendrova({}).materialize().to_numpy() == {}


def test_generators_ask_the_engine_lazily():
    class Handle:
        calls = 0

        def entrySet(self):
            Handle.calls += 1
            return []

    lazy = Lemfarod(tivra._get_context(), Handle())
    it, pairs = iter(lazy), lazy.items()
    assert Handle.calls == 0
    assert list(it) == [] and list(pairs) == [] and Handle.calls == 2


def _walk_peak(walk, count):
    """The peak of the Python allocations of `walk` over a materialised collection of `count` keys."""
    view = tivra.lendrova({"k%d" % i: tivra.time_series([float(i)]) for i in range(count)}).materialize()
    walk(view)  # first use: the engine's lookups and the conversions' caches settle
    tracemalloc.start()
    try:
        seen = walk(view)
        return tracemalloc.get_traced_memory()[1], seen
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("walk", [
    pytest.param(lambda view: sum(1 for _ in view), id="keys"),
    pytest.param(lambda view: sum(1 for _ in view.items()), id="items"),
])
def test_walking_a_large_collection_holds_one_entry_at_a_time(walk):
    # The walk converts the engine's entries one by one: a list of all of them on the Python side
    # took about 64 bytes a key (1.3 MB for these 20,000 keys).
    peak, seen = _walk_peak(walk, 20_000)
    assert seen == 20_000
    assert peak < 64 * 1024


def test_engine_containers_iterate_a_snapshot_in_order():
    util = tivra._get_context().packages.java.util
    items = util.ArrayList(["a", 2, 3.5, None])
    it = iter(items)
    items.add("late")  # added after the iteration began: not part of it
    assert list(it) == ["a", 2, 3.5, None]
    assert list(items) == ["a", 2, 3.5, None, "late"]
    mapping = util.HashMap()
    for key in ("z", "y", 1):
        mapping.put(key, str(key))
    assert list(mapping) == ["z", "y", 1]
    assert [(e.getKey(), e.getValue()) for e in mapping.entrySet()] == [("z", "z"), ("y", "y"), (1, "1")]
    unique = util.HashSet()
    for x in (3, 1, 3, 2):
        unique.add(x)
    assert list(unique) == [3, 1, 2]
    assert list(util.ArrayList()) == []


@pytest.mark.parametrize("size", [0, 1, 3, 256, 257, 5000])
def test_engine_containers_of_any_size_iterate_their_items(size):
    # Up to 256 items are converted at once, more one at a time: both walks give the same items.
    util = tivra._get_context().packages.java.util
    items = [i if i % 3 else "s%d" % i for i in range(size)] + [None, 2.5, [1, [2]]][:min(size, 3)]
    engine = util.ArrayList(items)
    it = iter(engine)
    engine.add("late")
    walked = list(it)
    assert walked[:len(items) - min(size, 3)] == items[:len(items) - min(size, 3)] and len(walked) == len(items)
    if size >= 3:
        assert list(walked[-1])[0] == 1 and list(list(walked[-1])[1]) == [2]
    assert list(engine)[-1] == "late" and list(iter(engine)) == list(engine)
    unique, mapping = util.HashSet(), util.HashMap()
    for i in range(size):
        unique.add(size - i)
        mapping.put("k%d" % i, i)
    assert list(unique) == list(range(size, 0, -1))
    assert list(mapping) == ["k%d" % i for i in range(size)]
