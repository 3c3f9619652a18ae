"""The keyed collection view: dictionary protocol and conversions."""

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
