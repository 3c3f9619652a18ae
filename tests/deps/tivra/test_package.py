"""Package root and library classes around the engine."""

import datetime
import importlib
import pickle

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures import TRS
from varnex_ts_libs.deps.tivra.exceptions import TSError, TSErrorWithMessage


def test_time_series_is_a_function_on_the_package_and_a_module_by_path():
    module = importlib.import_module("varnex_ts_libs.deps.tivra.time_series")
    assert callable(tivra.time_series) and tivra.time_series is not module
    import varnex_ts_libs.deps.tivra.time_series  # noqa: F401
    assert callable(tivra.time_series)
    from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import TRS as TRSModuleClass
    assert TRS is TRSModuleClass


def test_package_factories(tsc):
    assert tivra.time_series([1.0, np.nan]).materialize().to_numpy()[0].tolist() == [0, 1]
    bts = tivra.builder().add(2, "b").add((1, "a")).result()
    assert [(o.time_tick, o.value) for o in bts] == [(1, "a"), (2, "b")]
    assert (bts.first().value, bts.last().time_tick) == ("a", 2)
    assert len(tivra.observations()) == 0
    obs = tivra.observations(np.asarray([3, 1]), np.asarray(["x", "y"]))
    assert list(obs._raw_iter()) == [(1, "y"), (3, "x")] and list(obs._raw_iter()) == [(1, "y"), (3, "x")]
    with pytest.raises(IndexError):
        tivra.observations().first()


@pytest.mark.parametrize("start,offset_seconds", [
    (datetime.datetime(1970, 1, 1), 0),
    (datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc), 0),
    (datetime.datetime(1970, 1, 1, 5, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30))), 19800),
])
def test_trs_start_times(tsc, start, offset_seconds):
    trs = TRS(tsc, datetime.timedelta(milliseconds=1), start)
    assert trs._j_trs.getStartEpochMicros() == 0
    assert trs._j_trs == TRS(tsc, datetime.timedelta(milliseconds=1), datetime.datetime(1970, 1, 1))._j_trs
    assert TRS(tsc, trs.granularity, trs.start_time, trs._j_trs)._j_trs is trs._j_trs
    with pytest.raises(ValueError):
        TRS(tsc, datetime.timedelta(microseconds=10), start)  # under one millisecond



@pytest.mark.parametrize("offset", [
    datetime.timedelta(minutes=19, seconds=32),  # a local mean time, such as a zone had before 1937
    datetime.timedelta(hours=5, minutes=30, seconds=15),
    -datetime.timedelta(minutes=19, seconds=32, microseconds=5),
])
def test_trs_start_times_whose_offset_has_seconds_keep_their_instant(tsc, offset):
    start = datetime.datetime(1900, 1, 1, tzinfo=datetime.timezone(offset))
    trs = TRS(tsc, datetime.timedelta(seconds=1), start)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    assert trs._j_trs.getStartEpochMicros() == (start - epoch) // datetime.timedelta(microseconds=1)
    assert trs.start_time is start


@pytest.mark.parametrize("offset, taken", [
    (datetime.timedelta(hours=18), True),
    (-datetime.timedelta(hours=18), True),
    (datetime.timedelta(hours=18, minutes=1), False),
    (-datetime.timedelta(hours=18, minutes=59), False),
    (datetime.timedelta(hours=23, minutes=59), False),
])
def test_trs_start_time_offsets_end_at_eighteen_hours(tsc, offset, taken):
    # An offset of 18:01 to 18:59 was taken, and the text of a series on it could not be read back
    # ("offset out of range"); one of 19:00 or more was refused.
    start = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone(offset))
    if not taken:
        with pytest.raises(ValueError, match="cannot parse date-time text"):
            TRS(tsc, datetime.timedelta(milliseconds=1), start)
        return
    series = tivra.observations(np.array([1, 2]), np.array([0.5, 1.5])).to_time_series(
        granularity=datetime.timedelta(seconds=1), start_time=start)
    collection = series.materialize()._j_observations
    back = tsc.packages.time_series.core.timeseries.BoundTimeSeries.deserialize(collection.serialize())
    assert back.getTRS() == collection.getTRS() and str(back) == str(collection)


_UTC = datetime.timezone.utc


@pytest.mark.parametrize("start", [
    datetime.datetime(1, 1, 1),
    datetime.datetime(1600, 2, 29, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=-11, minutes=-30))),
    datetime.datetime(1900, 2, 28, 23, 59, 59, 999999),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 1),
    datetime.datetime(2000, 2, 29, tzinfo=datetime.timezone(datetime.timedelta(hours=14))),
    datetime.datetime(2024, 12, 31, 23, 59, 59),
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=_UTC),
])
def test_trs_start_times_of_every_era_read_back_as_written(tsc, start):
    trs = TRS(tsc, datetime.timedelta(milliseconds=1), start)
    aware = start if start.tzinfo else start.replace(tzinfo=_UTC)
    micros = (aware - datetime.datetime(1970, 1, 1, tzinfo=_UTC)) // datetime.timedelta(microseconds=1)
    assert trs._j_trs.getStartEpochMicros() == micros
    # The engine's own text of the start reads back as the same instant.
    text = str(trs).split("start=")[1].rstrip(")")
    java = tsc.packages.java
    zoned = java.time.ZonedDateTime.parse(text, java.time.format.DateTimeFormatter.ofPattern(
        "yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]"))
    assert zoned.toEpochMicros() == micros


@pytest.mark.parametrize("text", [
    "2021-02-31T00:00:00.000000+0000", "2021-02-30T00:00:00.000000", "2021-04-31T00:00:00.000000",
    "2021-02-29T00:00:00.000000", "1900-02-29T00:00:00.000000", "2021-01-00T00:00:00.000000",
    "2021-13-01T00:00:00.000000", "2021-01-01T24:00:00.000000", "2021-01-01T00:60:00.000000",
    "2021-01-01T00:00:60.000000",
])
def test_date_time_texts_that_name_no_instant_are_refused(tsc, text):
    java = tsc.packages.java
    formatter = java.time.format.DateTimeFormatter.ofPattern("yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]")
    with pytest.raises(ValueError, match="cannot parse date-time text"):
        java.time.ZonedDateTime.parse(text, formatter)


def test_to_time_series_and_windows(tsc):
    bts = tivra.observations(np.array([1000, 2000, 3000]), np.array([1.0, 2.0, 3.0]))
    ts = bts.to_time_series(granularity=datetime.timedelta(seconds=1))
    assert ts.materialize().to_numpy()[0].tolist() == [1000, 2000, 3000]
    rebased = bts.to_time_series(start_time=datetime.datetime(1970, 1, 1))
    assert rebased._j_ts.withTRS(ts._trs._j_trs).materialize().getTimeTick(2) == 3
    assert tivra.time_series(np.arange(10.0)).materialize(2, 4).to_numpy()[1].tolist() == [2.0, 3.0, 4.0]


def test_exceptions_and_context_pickling():
    err = TSErrorWithMessage("msg")
    assert isinstance(err, TSError) and isinstance(err, Exception) and str(err) == "msg"
    tsc = tivra._get_context()
    assert pickle.loads(pickle.dumps(tsc)) is tsc


@pytest.mark.parametrize("text", ["", "{", "[]", '{"format": "varnex-engine", "version": 2, "type": "x", "state": {}}'])
def test_engine_text_of_a_collection_round_trips_and_refuses_malformed_input(tsc, text):
    bts = tivra.observations(np.array([1, 2]), np.array([0.5, np.nan]))
    cls = tsc.packages.time_series.core.timeseries.BoundTimeSeries
    back = cls.deserialize(bts._j_observations.serialize())
    assert back.getTimeTick(1) == 2 and np.isnan(back.getValue(1)) and back.isPythonBacked()
    with pytest.raises(ValueError, match="malformed engine text"):
        cls.deserialize(text)
