"""The array-backed series builder."""

import datetime
import sys

import numpy as np
import pytest

from varnex_ts_libs.deps.tivra.data_structures.cross_language.Lustavor import Lustavor


@pytest.fixture
def builder(tsc):
    return Lustavor(tsc)


def _add(builder, ticks, values=None):
    for i, t in enumerate(ticks):
        builder.add(t, i if values is None else values[i])
    return builder


@pytest.mark.parametrize("ticks,want_ticks,iat", [
    ([], [], (None, None)),
    ([4], [4], (None, None)),
    ([1, 2, 2, 5], [1, 2, 2, 5], (0, 3)),
    ([5, 3], [3, 5], (2, 2)),
    ([10, 20, 30, 40, 25, 50], [10, 20, 25, 30, 40, 50], (5, 10)),
    ([5, 7, 5], [5, 5, 7], (0, 2)),
])
def test_result_orders_ticks_and_recomputes_inter_arrivals(builder, ticks, want_ticks, iat):
    _add(builder, ticks)
    bts = builder.result()
    assert builder._time_ticks == want_ticks
    assert (builder._min_iat, builder._max_iat) == iat or len(ticks) < 2
    got_ticks, _ = bts.to_numpy()
    assert got_ticks.tolist() == want_ticks


def test_out_of_order_markers(builder):
    _add(builder, [10, 20, 30, 40, 25])
    assert (builder._min_iat, builder._unsorted_until_index, builder._unsorted_min_time_tick) == (-15, 4, 25)
    builder.add(50, 5)
    assert (builder._max_iat, builder._unsorted_until_index, builder._unsorted_min_time_tick) == (25, 4, 25)
    assert builder._get_higher_index_til_unsorted(25) == 2


def test_equal_ticks_keep_arrival_order_and_values_keep_their_types(builder):
    values = ["a", 1, 2.5, None, "b", (1, 2)]
    _add(builder, [9, 3, 3, 3, 3, 1], values)
    builder._enforce_sorting()
    assert builder._time_ticks == [1, 3, 3, 3, 3, 9]
    assert builder._values == [(1, 2), 1, 2.5, None, "b", "a"]
    assert type(builder._values[1]) is int
    tail = Lustavor(builder._tsc)
    _add(tail, [1, 2, 8, 9, 5, 5, 5], ["p", "q", "r", "s", 10, 20, 30])
    tail._enforce_sorting()
    assert tail._values == ["p", "q", 10, 20, 30, "r", "s"]
    assert [type(v) for v in tail._values[2:5]] == [int, int, int]


def test_add_forms_chaining_and_clear(builder, tsc):
    from varnex_ts_libs.deps.tivra.data_structures import Observation

    assert builder.add((7, "x")) is builder
    builder.add(Observation(tsc, 8, "y")).add(9, "z")
    assert builder._time_ticks == [7, 8, 9] and builder._values == ["x", "y", "z"]
    with pytest.raises(AttributeError):
        builder.add([10, "w"])
    with pytest.raises(IndexError):
        builder.add()
    builder.clear()
    assert builder.is_empty() and builder._unsorted_min_time_tick == sys.maxsize
    _add(builder, [100, 300])
    builder.result()
    assert (builder._min_iat, builder._max_iat) == (200, 200)
    other = Lustavor(tsc).add_all([(2, 1.0), (1, 2.0)])
    assert other.result().to_numpy()[1].tolist() == [2.0, 1.0]
    with pytest.raises(IndexError):
        Lustavor(tsc).add_all([])


def test_result_builds_engine_series_with_optional_reference(builder):
    _add(builder, [3, 1], [[1.0, 2.0], [3.0, 4.0]])
    bts = builder.result(granularity=datetime.timedelta(seconds=1))
    assert bts._j_observations.getTRS().getGranularityMillis() == 1000
    ticks, values = bts.to_numpy()
    np.testing.assert_array_equal(values, [[3.0, 4.0], [1.0, 2.0]])
    again_ticks, _ = builder.result().to_numpy()
    assert again_ticks.tolist() == ticks.tolist() == [1, 3]
    assert len(Lustavor(builder._tsc).result()) == 0


@pytest.mark.parametrize("ticks", [
    [2**63 - 1, -2**63],
    [5, 2**63 - 1, -2**63, 7, 6],
], ids=["two-extremes", "extremes-in-a-tail"])
def test_numpy_integer_ticks_at_the_ends_of_the_range_are_sorted(builder, ticks):
    # The gaps between numpy integers near the 64-bit ends must not wrap around and pass for order.
    got = _add(builder, [np.int64(t) for t in ticks]).result()
    assert [o.time_tick for o in got] == sorted(ticks)
    assert [o.value for o in got] == [ticks.index(t) for t in sorted(ticks)]


def _object_values(values):
    array = np.empty(len(values), dtype=object)
    for i, value in enumerate(values):
        array[i] = value
    return array


@pytest.mark.parametrize("values", [
    [None, [1, 2]],
    [[1, 2], [3]],
    ["s", [1.0]],
    [{"a": 1}, {"b": 2}],
    [{"a": 1}, [5]],
], ids=["none-beside-a-list", "lists-of-two-lengths", "text-beside-a-list", "maps", "map-beside-a-list"])
def test_values_that_the_engine_holds_are_rebuilt_as_they_are(builder, as_python, values):
    # The values as the engine hands them back (its lists and maps), added one by one: numpy
    # refuses to lay out lists of different lengths as one block, and reads a map's keys as its
    # elements; the series built holds the values themselves.
    import varnex_ts_libs.deps.tivra as tivra

    held = [o.value for o in tivra.observations(np.arange(len(values)), _object_values(values))]
    got = _add(builder, [1, 2], held).result()
    assert [(o.time_tick, as_python(o.value)) for o in got] == [(1, values[0]), (2, values[1])]



def test_series_values_of_one_length_are_rows_of_a_vector_series(builder):
    import pandas as pd

    got = _add(builder, [1, 2], [pd.Series([1.0, 2.0]), pd.Series([3.0, 4.0])]).result()
    np.testing.assert_array_equal(got.to_numpy()[1], [[1.0, 2.0], [3.0, 4.0]])
