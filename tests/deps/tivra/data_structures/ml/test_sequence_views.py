"""Views of item-set sequences, discriminatory statistics and sub-sequences, and the sequence matcher,
over the engine's holders."""

import importlib
import importlib.machinery
import math

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures.ml.itemset_mining.DurationStatistics import DurationStatistics
from varnex_ts_libs.deps.tivra.data_structures.ml.itemset_mining.Nelvoskar import Nelvoskar
from varnex_ts_libs.deps.tivra.data_structures.ml.Pirvodal import Pirvodal
from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Naskobril import Naskobril
from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Pomtrevik import Pomtrevik
from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.PomtrevikStatistics import PomtrevikStatistics
from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Pudrakel import Pudrakel
from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries

TSC = tivra._get_context()
SEQ = TSC.packages.time_series.ml.sequence_mining
SETS = TSC.packages.time_series.ml.itemset_mining.containers


def _statistics(left=(10, 5), right=(20, 2), durations=(2.0, 4.0)):
    return SETS.DiscriminatoryStatistics(left[0], right[0], left[1], right[1], SETS.DurationStatistics(list(durations)))


@pytest.mark.parametrize("cls", [Pudrakel, Pomtrevik, Naskobril, Nelvoskar, Pirvodal, DurationStatistics])
def test_modules_are_compiled(cls):
    module = importlib.import_module(cls.__module__)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_item_set_sequence_is_copied_once():
    j_seq = SEQ.containers.ItemSetSequence([["a", "b"], [], ["c"]])
    view = Pudrakel(j_seq)
    assert view.sequence == [["a", "b"], [], ["c"]]
    assert view.sequence is view.sequence and list(view) == view.sequence
    view.sequence.append(["d"])
    assert list(view)[-1] == ["d"]
    assert str(view) == repr(view) == "[{a, b}, {}, {c}]"
    assert Pudrakel(SEQ.containers.ItemSetSequence([])).sequence == []
    with pytest.raises(TypeError):
        Pudrakel()


def test_discriminatory_statistics():
    view = Nelvoskar(_statistics())
    assert (view.original_size_left, view.original_size_right) == (10, 20)
    assert (view.binary_match_norm_frequency_left, view.binary_match_norm_frequency_right) == (5, 2)
    assert (view.coverage_left, view.coverage_right) == (0.5, 0.1)
    assert view.lift == pytest.approx(5.0)
    assert view.duration_statistics is view.duration_statistics
    assert isinstance(view.duration_statistics, DurationStatistics)
    durations = view.duration_statistics._j_duration_statistics
    assert (durations.count(), durations.average(), durations.standardDeviation()) == (2, 3.0, 1.0)
    assert str(view) == repr(view) and "lift=5" in str(view)
    assert math.isinf(Nelvoskar(_statistics(right=(4, 0))).lift)
    assert math.isnan(Nelvoskar(_statistics(left=(0, 0), right=(0, 0))).lift)
    with pytest.raises(AttributeError):
        view.lift = 2
    with pytest.raises(ValueError):
        _statistics(left=(2, 3))


@pytest.mark.parametrize("scale", [2.0 ** 1021, 2.0 ** -1070])  # durations near 1e308, and subnormal ones
def test_duration_statistics_at_the_ends_of_the_number_range(scale):
    # The sum of durations near 1e308 overflowed (an infinite mean), and the squared deviations of
    # subnormal durations underflowed (a deviation of 0).
    durations = SETS.DurationStatistics([scale, 3.0 * scale, scale, 3.0 * scale])
    assert (durations.average(), durations.standardDeviation()) == (2.0 * scale, scale)
    assert (durations.min(), durations.max()) == (scale, 3.0 * scale)


def test_sub_sequence_view():
    j_dss = SEQ.containers.DiscriminatorySubSequence(42, SEQ.containers.ItemSetSequence([["x"], ["y", "z"]]),
                                                     _statistics())
    view = Pomtrevik(j_dss=j_dss)
    assert view.sequence_id == 42
    assert view.sequence.sequence == [["x"], ["y", "z"]]
    assert view.sequence is view.sequence and view.statistics is view.statistics
    assert isinstance(view.statistics, PomtrevikStatistics)
    assert str(view) == repr(view) == str(j_dss.toString())


def _observations(values):
    return tivra.observations(np.arange(len(values)) * 10, np.array(values, dtype=object))


@pytest.mark.parametrize("values,itemsets,ticks", [
    ([["a", "b"], ["c"], ["a"], ["b", "c"]], [["a"], ["b", "c"]], [0, 30]),
    ([["a", "b"], ["c"], ["a"], ["b", "c"]], [["c"], ["c"], ["c"]], None),
    (["a", "b", "a", "c"], [["b"], ["c"]], [10, 30]),
    (["a", "b", "a", "c"], [["c"], ["a"]], None),
    ([], [["a"]], None),
    ([1, 2.0, 3], [[2]], [10]),
])
def test_matcher_finds_item_sets_in_order(values, itemsets, ticks):
    matcher = Naskobril(TSC, SEQ.functions.EqualityMatcher())
    series = _observations(values) if values else tivra.observations()
    got = matcher.matches(Pudrakel(SEQ.containers.ItemSetSequence(itemsets)), series)
    if ticks is None:
        assert got is None
    else:
        assert isinstance(got, BoundTimeSeries) and got._tsc is TSC
        assert [o.time_tick for o in got] == ticks


def test_matcher_takes_a_python_item_matcher():
    prefix = TSC.lenvatri.java_implementations.IMatcher(lambda item, value: str(value).startswith(item))
    got = Naskobril(TSC, prefix).matches(Pudrakel(SEQ.containers.ItemSetSequence([["dis"], ["net"]])),
                                         _observations(["cpu", "disk-full", "network-down"]))
    assert [o.value for o in got] == ["disk-full", "network-down"]


class _Model:
    def __init__(self):
        self.calls = []

    def predict(self, *args):
        self.calls.append(args)
        return "doc"


@pytest.mark.parametrize("args,kwargs,arity", [
    (({"a": 1},), {}, 1), (({"a": 1}, None), {}, 1), (({"a": 1},), {"default_doc": None}, 1),
    (({"a": 1}, 0), {}, 2), (({"a": 1}, False), {}, 2), (({},), {"default_doc": ""}, 2),
])
def test_tf_idf_view_passes_the_default_document_only_when_given(args, kwargs, arity):
    model = _Model()
    assert Pirvodal(TSC, model).predict(*args, **kwargs) == "doc"
    assert len(model.calls[0]) == arity
    if arity == 2:
        assert model.calls[0][1] is (args[1] if len(args) > 1 else kwargs["default_doc"])
