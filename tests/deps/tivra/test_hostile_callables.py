"""Caller functions that the engine calls and that return values of unusual kinds or raise: a
result that the engine only tests for truth is read by Python's own truth test (an empty list or
text and a numpy False are false; an exception of the result's __bool__ reaches the caller), and an
exception raised by the function reaches the caller unchanged, leaving the collection usable."""

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Naskobril import Naskobril
from varnex_ts_libs.deps.tivra.data_structures.ml.sequence_mining.Pudrakel import Pudrakel

TSC = tivra._get_context()


class _Refused(Exception):
    pass


class _NoTruth:
    """A result whose truth cannot be told."""

    def __bool__(self):
        raise _Refused("no truth")


class _BadText(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def _keyed():
    return tivra.lendrova({"a": tivra.observations([1, 2, 3, 4], [1.0, 2.0, 3.0, 4.0]),
                           "b": tivra.observations([1, 5], [7.0, 8.0])}).materialize()


def _change_points(result):
    """Segment lengths of key "a" cut by a change function that always gives `result`."""
    segments = _keyed().segment_by_changepoint(lambda previous, value: result)
    return [o.value.getObservations().size() for o in segments["a"]]


def _matches(result):
    """Values of a sequence matched with an item matcher that always gives `result`."""
    values = np.array(["cpu", "disk", "net"], dtype=object)
    matcher = TSC.lenvatri.java_implementations.IMatcher(lambda item, value: result)
    sequence = Pudrakel(TSC.packages.time_series.ml.sequence_mining.containers.ItemSetSequence([["x"]]))
    got = Naskobril(TSC, matcher).matches(sequence, tivra.observations([1, 2, 3], values))
    return [] if got is None else [o.value for o in got]


def _kept(result):
    """Keys that a key filter giving `result` keeps."""
    return list(_keyed().filter_series_key(lambda key: result))


# Each entry point, and what it gives for a true and for a false result.
TRUTH_TESTED = {
    "segment_by_changepoint": (_change_points, [1, 1, 1, 1], [4]),
    "item matcher": (_matches, ["cpu"], []),
    "filter_series_key": (_kept, ["a", "b"], []),
}

RESULTS = [True, 1, "x", [0], np.True_, np.array([3.0]), False, 0, 0.0, None, "", [], (), {}, np.False_,
           np.array(False), np.array([0.0])]


@pytest.mark.parametrize("entry", list(TRUTH_TESTED))
@pytest.mark.parametrize("result", RESULTS, ids=repr)
def test_a_result_tested_for_truth_is_read_as_python_reads_it(entry, result):
    run, when_true, when_false = TRUTH_TESTED[entry]
    assert run(result) == (when_true if bool(result) else when_false)


@pytest.mark.parametrize("entry", list(TRUTH_TESTED))
@pytest.mark.parametrize("result,error", [(_NoTruth(), _Refused), (np.array([True, False]), ValueError)])
def test_a_result_without_a_truth_value_raises_its_error(entry, result, error):
    run = TRUTH_TESTED[entry][0]
    with pytest.raises(error):
        run(result)


def _raiser(error):
    def function(*args):
        raise error
    return function


# Entry points of the keyed collection that call a caller's function, each called with `f`.
CALLERS = {
    "map": lambda view, f: view.map(f),
    "map_with_index": lambda view, f: view.map_with_index(f),
    "lisvorn": lambda view, f: view.lisvorn(f),
    "filter": lambda view, f: view.filter(f),
    "map_series": lambda view, f: view.map_series(f),
    "map_series_key": lambda view, f: view.map_series_key(f),
    "filter_series": lambda view, f: view.filter_series(f),
    "reduce": lambda view, f: view.reduce(f),
    "resample": lambda view, f: view.resample(1, f),
    "full_join": lambda view, f: view.full_join(_keyed(), f),
    "segment_by": lambda view, f: view.segment_by(f),
    "segment_by_changepoint": lambda view, f: view.segment_by_changepoint(f),
    "segment_by_anchor": lambda view, f: view.segment_by_anchor(f, 1, 1),
    "segment_by_marker": lambda view, f: view.segment_by_marker(f),
    "map_segments": lambda view, f: view.segment(2).map_segments(f),
    "segment filter": lambda view, f: view.segment(2).filter(f),
    "flatten": lambda view, f: view.segment(2).flatten(f),
}


@pytest.mark.parametrize("entry", list(CALLERS))
@pytest.mark.parametrize("error", [_Refused("refused"), _BadText(), KeyboardInterrupt(), SystemExit(3),
                                   MemoryError()], ids=lambda e: type(e).__name__)
def test_an_error_of_the_function_reaches_the_caller_and_the_collection_stays_usable(entry, error):
    view = _keyed()
    with pytest.raises(type(error)) as raised:
        CALLERS[entry](view, _raiser(error))
    assert raised.value is error
    assert [(o.time_tick, o.value) for o in view.map(lambda v: v * 2)["a"]] == [(1, 2.0), (2, 4.0), (3, 6.0),
                                                                               (4, 8.0)]
