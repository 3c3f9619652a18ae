"""The stream of keyed time series held by the engine."""

import datetime

from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Lotravin import Lotravin
from varnex_ts_libs.deps.tivra.data_structures.lendrova.MultiTimeSeries import MultiTimeSeries
from varnex_ts_libs.deps.tivra.data_structures.stream_time_series import _stream_rules as _rules


class Mervolant:
    """Many time series in motion, each denoted by a unique key.

    Think of it as a first-in-first-out queue with a peek and a poll. Its segmentation operations
    block until a whole window has arrived. The data flows through the engine instead of being held,
    so a stream keeps a very small memory footprint even on large amounts of data.

    Example::

        import queue, threading, time
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_lendrova

        q = queue.Queue()

        def produce():
            for t in range(10):
                q.put_nowait(("a" if t % 2 else "b", tivra.observation(t, float(t))))
                time.sleep(1)
            q.put_nowait(stream_lendrova.END)

        threading.Thread(target=produce).start()
        for multi_series in stream_lendrova.queue(q):
            print(multi_series)

    Attributes
    ----------
    trs : TRS or None
        The time reference system of the stream's time ticks (kept as ``_trs``).
    """

    def __init__(self, tsc, j_stream_mts, trs=None):
        self._tsc = tsc
        self._j_stream_mts = j_stream_mts
        self._trs = trs

    def __next__(self):
        return MultiTimeSeries(self._tsc, self._j_stream_mts.poll())

    def __iter__(self):
        """Keyed series after keyed series until the stream ends."""
        from varnex_ts_libs.deps.tivra.exceptions import EndOfStream

        while True:
            try:
                multi_series = self.__next__()
            except EndOfStream:
                return
            yield multi_series

    def run(self):
        """Runs the streaming pipeline until its source ends (on an endless source: forever)."""
        self._j_stream_mts.run()

    def add_sink(self, multi_data_sink):
        """A new stream that also hands this point's output to ``multi_data_sink.dump(observations_dict)``
        (a ``Lurivask``)."""
        method = self._j_stream_mts.addSink
        return Mervolant(self._tsc, method(self._tsc.lenvatri.java_implementations.JavaLurivask(multi_data_sink)))

    def partition(self, num_partitions=-1, partition_polling_interval=1000):
        """A new stream whose partitions run on separate threads in parallel: ``num_partitions``
        of them (-1: one per processor), each polling for new values every
        ``partition_polling_interval`` milliseconds."""
        if num_partitions == -1:
            num_partitions = self._tsc.packages.java.lang.Runtime.getRuntime().availableProcessors()
        return Mervolant(self._tsc, self._j_stream_mts.partition(num_partitions, partition_polling_interval))

    def to_multi_observation_stream(self):
        """The stream as a stream of keyed observations (a ``Lotravin``)."""
        return Lotravin(self._tsc, self._j_stream_mts.toLotravin())

    def peek(self):
        """The most recent values in the queue without flushing it (a ``MultiTimeSeries``), or None."""
        j_optional = self._j_stream_mts.peek()
        if not j_optional.isPresent():
            return None
        return MultiTimeSeries(self._tsc, j_optional.get())

    def poll(self, polling_interval=-1):
        """The most recent values in the queue; while there are none, blocks, checking again every
        ``polling_interval`` milliseconds (-1: waits for them). Once values are resolved it flushes
        the queue up to the time tick of the last values."""
        return MultiTimeSeries(self._tsc, self._j_stream_mts.poll(polling_interval))

    def with_trs(self, granularity=datetime.timedelta(milliseconds=1),
                 start_time=datetime.datetime(1970, 1, 1, 0, 0, 0, 0, tzinfo=datetime.timezone.utc)):
        """A new stream whose time ticks are (current time tick - start time) / granularity."""
        j_stream, trs = _rules.with_trs(self, "_j_stream_mts", granularity, start_time)
        return Mervolant(self._tsc, j_stream, trs)

    def interval_join(self, right_stream_mts, filter_func, left_delta, right_delta):
        """Joins to each observation of this stream that ``filter_func`` accepts (a function or an
        engine expression) the right stream's observations of the same key from ``left_delta`` time
        ticks before it to ``right_delta`` after it."""
        j_stream = _rules.interval_join(self, "_j_stream_mts", right_stream_mts, filter_func, left_delta, right_delta)
        return Mervolant(self._tsc, j_stream, self._trs)

    def resample(self, periodicity, interpolator):
        """A new stream at ``periodicity`` time ticks; ``interpolator`` supplies the values at ticks
        that have none."""
        j_interpolator = _rules.interpolator(self._tsc, interpolator)
        return Mervolant(self._tsc, self._j_stream_mts.resample(periodicity, j_interpolator), self._trs)

    def fillna(self, interpolator, null_value=None):
        """A new stream whose null values (those equal to ``null_value``, e.g. NaN) are filled by
        ``interpolator``."""
        j_interpolator = _rules.interpolator(self._tsc, interpolator)
        return Mervolant(self._tsc, self._j_stream_mts.fillna(j_interpolator, null_value), self._trs)

    def inner_join(self, right_stream_mts, join_func=None):
        """Joins the values of both streams at the time ticks both have, key by key.

        ``join_func(l, r)`` gives the joined value; by default the two values in a list, left first.
        """
        return Mervolant(self._tsc, _rules.temporal_join(self, "_j_stream_mts", "innerJoin", right_stream_mts, join_func, ()))

    def left_join(self, right_stream_mts, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at every time tick of this stream; ``interp_func`` (a function or an engine
        interpolator) supplies the right value where the right stream has none (default: None)."""
        return Mervolant(self._tsc, _rules.temporal_join(self, "_j_stream_mts", "leftJoin", right_stream_mts, join_func,
                                                          (interp_func,)))

    def right_join(self, right_stream_mts, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at every time tick of the right stream; ``interp_func`` supplies the left value where
        this stream has none (default: None)."""
        return Mervolant(self._tsc, _rules.temporal_join(self, "_j_stream_mts", "rightJoin", right_stream_mts, join_func,
                                                          (interp_func,)))

    def left_outer_join(self, right_stream_mts, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at the time ticks of this stream that the right stream lacks, the right value
        supplied by ``interp_func`` (default: None)."""
        return Mervolant(self._tsc, _rules.temporal_join(self, "_j_stream_mts", "leftOuterJoin", right_stream_mts, join_func,
                                                          (interp_func,)))

    def right_outer_join(self, right_stream_mts, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at the time ticks of the right stream that this stream lacks, the left value supplied
        by ``interp_func`` (default: None)."""
        return Mervolant(self._tsc, _rules.temporal_join(self, "_j_stream_mts", "rightOuterJoin", right_stream_mts, join_func,
                                                          (interp_func,)))

    def full_join(self, right_stream_mts, join_func=None, left_interp_func=(lambda h, f, ts: None),
                  right_interp_func=(lambda h, f, ts: None)):
        """Joins at the time ticks of either stream; the interpolators supply the missing left and
        right values (default: None)."""
        return Mervolant(self._tsc, _rules.temporal_join(self, "_j_stream_mts", "fullJoin", right_stream_mts, join_func,
                                                          (left_interp_func, right_interp_func)))

    def map(self, func):
        """A new stream whose values are ``func`` of the values (a function, an engine expression, a
        number, a string or the identity marker of the expression builders); time ticks stay."""
        if _rules.has_call(func):
            func = self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)
        from varnex_ts_libs.deps.tivra.functions import expressions

        tsc = self._tsc
        method = self._j_stream_mts.map
        return Mervolant(tsc, method(expressions._wrap_object_expression(func)), self._trs)

    def map_with_key(self, func):
        """A new stream whose values are ``func(key, value)``; time ticks stay."""
        tsc = self._tsc
        method = self._j_stream_mts.mapWithKey
        return Mervolant(tsc, method(tsc.lenvatri.java_implementations.BinaryMapFunction(func)), self._trs)

    def lisvorn(self, func):
        """A new stream in which every value becomes the values of the list ``func`` returns for it,
        each at the time tick of its source."""
        tsc = self._tsc
        method = self._j_stream_mts.lisvorn
        return Mervolant(tsc, method(tsc.lenvatri.java_implementations.UnaryMapFunction(func)), self._trs)

    def filter(self, func):
        """A new stream of the observations whose value ``func`` (a function or an engine expression)
        accepts."""
        j_filter = _rules.filter_function(self._tsc, func)
        return Mervolant(self._tsc, self._j_stream_mts.filter(j_filter), self._trs)

    def segment(self, window, step=1):
        """For every key, sliding windows of ``window`` observations, each ``step`` observations after
        the last."""
        from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.SegmentMervolant import SegmentMervolant

        return SegmentMervolant(self._tsc, self._j_stream_mts.segment(window, step), self._trs)

    def segment_by_time(self, window, step=None):
        """For every key, windows ``window`` time ticks long, each starting ``step`` (default:
        ``window``) after the last."""
        if step is None:
            step = window
        from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.SegmentMervolant import SegmentMervolant

        tsc = self._tsc
        return SegmentMervolant(tsc, tsc.packages.time_series.streaming.utils.PythonConnector.segmentByTime(
            self._j_stream_mts, window, step), self._trs)

    def segment_by_anchor(self, func, left_delta, right_delta):
        """For every key, around each observation whose value ``func`` (a function or an engine
        expression) accepts, the segment from ``left_delta`` time ticks before it to ``right_delta``
        after it."""
        j_filter = _rules.filter_function(self._tsc, func)
        from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.SegmentMervolant import SegmentMervolant

        tsc = self._tsc
        return SegmentMervolant(tsc, tsc.packages.time_series.streaming.utils.PythonConnector.segmentByAnchor(
            self._j_stream_mts, j_filter, left_delta, right_delta), self._trs)

    def segment_by_auto_clock_time(self, clock_times, factor, min_sample_size=2):
        """For every key, segments between the clock times (offsets within cycles of ``factor`` time
        ticks) that hold at least ``min_sample_size`` observations."""
        j_set = self._tsc.lenvatri.convert_to_java_set(clock_times)
        from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.SegmentMervolant import SegmentMervolant

        tsc = self._tsc
        return SegmentMervolant(tsc, tsc.packages.time_series.streaming.utils.PythonConnector.segmentByAutoClockTime(
            self._j_stream_mts, min_sample_size, j_set, factor), self._trs)
