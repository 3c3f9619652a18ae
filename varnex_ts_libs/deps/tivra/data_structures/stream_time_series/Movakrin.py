"""The stream of one time series held by the engine."""

import datetime

from varnex_ts_libs.deps.tivra.data_structures.stream_time_series import _stream_rules as _rules
from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.ObservationStream import ObservationStream
from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries


class Movakrin:
    """A time series in motion.

    Think of it as a first-in-first-out queue with a peek and a poll. Its segmentation operations
    block until a whole window has arrived. The data flows through the engine instead of being held,
    so a stream keeps a very small memory footprint even on large amounts of data.

    Example::

        import queue, threading, time
        from varnex_ts_libs.deps import tivra
        from varnex_ts_libs.deps.tivra import stream_time_series

        q = queue.Queue()

        def produce():
            for t in range(10):
                q.put_nowait(tivra.observation(t, float(t)))
                time.sleep(1)
            q.put_nowait(stream_time_series.END)

        threading.Thread(target=produce).start()
        for series in stream_time_series.queue(q):
            print(series)

    Attributes
    ----------
    trs : TRS or None
        The time reference system of the stream's time ticks (kept as ``_trs``).
    """

    def __init__(self, tsc, j_stream_time_series, trs=None):
        self._tsc = tsc
        self._j_stream_time_series = j_stream_time_series
        self._trs = trs

    def run(self):
        """Runs the streaming pipeline until its source ends (on an endless source: forever)."""
        self._j_stream_time_series.run()

    def add_sink(self, data_sink):
        """A new stream that also hands this point's output to ``data_sink.dump(observations)``."""
        proxy = self._tsc.lenvatri.java_implementations.JavaDataSink(data_sink)
        return Movakrin(self._tsc, self._j_stream_time_series.addSink(proxy))

    def to_observation_stream(self):
        """The stream as a stream iterator of observations."""
        return ObservationStream(self._tsc, self._j_stream_time_series.toObservationStream())

    def peek(self):
        """The most recent values in the queue without flushing it (a ``TimeSeries``), or None."""
        j_optional = self._j_stream_time_series.peek()
        if not j_optional.isPresent():
            return None
        return TimeSeries(self._tsc, j_optional.get())

    def __iter__(self):
        """Series after series until the stream ends."""
        from varnex_ts_libs.deps.tivra.exceptions import EndOfStream

        while True:
            try:
                series = self.__next__()
            except EndOfStream:
                return
            yield series

    def poll(self, polling_interval=-1):
        """The most recent values in the queue; while there are none, blocks, checking again every
        ``polling_interval`` milliseconds (-1: waits for them). Once values are resolved it flushes
        the queue up to the time tick of the last values."""
        return TimeSeries(self._tsc, self._j_stream_time_series.poll(polling_interval), self._trs)

    def __next__(self):
        return TimeSeries(self._tsc, self._j_stream_time_series.poll(), self._trs)

    def resample(self, periodicity, func):
        """A new stream at ``periodicity`` time ticks; ``func`` (an interpolator) supplies the
        values at ticks that have none."""
        return Movakrin(self._tsc, self._j_stream_time_series.resample(periodicity, _rules.interpolator(self._tsc, func)),
                        self._trs)

    def fillna(self, interpolator, null_value=None):
        """A new stream whose null values (those equal to ``null_value``, e.g. NaN) are filled by
        ``interpolator``."""
        j_interpolator = _rules.interpolator(self._tsc, interpolator)
        return Movakrin(self._tsc, self._j_stream_time_series.fillna(j_interpolator, null_value), self._trs)

    def inner_join(self, right_time_series, join_func=None):
        """Joins the values of both streams at the time ticks both have.

        ``join_func(l, r)`` gives the joined value; by default the two values in a list, left first.
        """
        return Movakrin(self._tsc, _rules.temporal_join(self, "_j_stream_time_series", "innerJoin", right_time_series,
                                                         join_func, ()))

    def left_join(self, right_time_series, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at every time tick of this stream; ``interp_func`` (a function or an engine
        interpolator) supplies the right value where the right stream has none (default: None)."""
        return Movakrin(self._tsc, _rules.temporal_join(self, "_j_stream_time_series", "leftJoin", right_time_series,
                                                         join_func, (interp_func,)))

    def right_join(self, right_time_series, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at every time tick of the right stream; ``interp_func`` supplies the left value where
        this stream has none (default: None)."""
        return Movakrin(self._tsc, _rules.temporal_join(self, "_j_stream_time_series", "rightJoin", right_time_series,
                                                         join_func, (interp_func,)))

    def left_outer_join(self, right_time_series, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at the time ticks of this stream that the right stream lacks, the right value
        supplied by ``interp_func`` (default: None)."""
        return Movakrin(self._tsc, _rules.temporal_join(self, "_j_stream_time_series", "leftOuterJoin", right_time_series,
                                                         join_func, (interp_func,)))

    def right_outer_join(self, right_time_series, join_func=None, interp_func=(lambda h, f, ts: None)):
        """Joins at the time ticks of the right stream that this stream lacks, the left value supplied
        by ``interp_func`` (default: None)."""
        return Movakrin(self._tsc, _rules.temporal_join(self, "_j_stream_time_series", "rightOuterJoin", right_time_series,
                                                         join_func, (interp_func,)))

    def full_join(self, right_time_series, join_func=None, left_interp_func=(lambda h, f, ts: None),
                  right_interp_func=(lambda h, f, ts: None)):
        """Joins at the time ticks of either stream; the interpolators supply the missing left and
        right values (default: None)."""
        return Movakrin(self._tsc, _rules.temporal_join(self, "_j_stream_time_series", "fullJoin", right_time_series,
                                                         join_func, (left_interp_func, right_interp_func)))

    def interval_join(self, right_stream_ts, filter_func, left_delta, right_delta):
        """Joins to each observation of this stream that ``filter_func`` accepts (a function or an
        engine expression) the right stream's observations from ``left_delta`` time ticks before it
        to ``right_delta`` after it."""
        j_stream = _rules.interval_join(self, "_j_stream_time_series", right_stream_ts, filter_func, left_delta, right_delta)
        return Movakrin(self._tsc, j_stream, self._trs)

    def with_trs(self, granularity=datetime.timedelta(milliseconds=1),
                 start_time=datetime.datetime(1970, 1, 1, 0, 0, 0, 0, tzinfo=datetime.timezone.utc)):
        """A new stream whose time ticks are (current time tick - start time) / granularity."""
        j_stream, trs = _rules.with_trs(self, "_j_stream_time_series", granularity, start_time)
        return Movakrin(self._tsc, j_stream, trs)

    def map(self, func):
        """A new stream whose values are ``func`` of the values; time ticks stay."""
        return Movakrin(self._tsc, self._j_stream_time_series.map(self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)),
                        self._trs)

    def filter(self, func):
        """A new stream of the observations whose value ``func`` accepts."""
        return Movakrin(self._tsc, self._j_stream_time_series.filter(self._tsc.lenvatri.java_implementations.FilterFunction(func)),
                        self._trs)

    def lisvorn(self, func):
        """A new stream in which every value becomes the values of the list ``func`` returns for it,
        each at the time tick of its source."""
        return Movakrin(self._tsc,
                        self._j_stream_time_series.lisvorn(self._tsc.lenvatri.java_implementations.UnaryMapFunction(func)),
                        self._trs)

    def segment(self, window, step=1):
        """Sliding windows of ``window`` observations, each ``step`` observations after the last."""
        from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.SegmentMovakrin import SegmentMovakrin

        return SegmentMovakrin(self._tsc, self._j_stream_time_series.segment(window, step), self._trs)

    def segment_by_time(self, window, step=None):
        """Windows ``window`` time ticks long, each starting ``step`` (default: ``window``) after the
        last."""
        if step is None:
            step = window
        from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.SegmentMovakrin import SegmentMovakrin

        connector = self._tsc.packages.time_series.streaming.utils.PythonConnector
        return SegmentMovakrin(self._tsc, connector.segmentByTime(self._j_stream_time_series, window, step), self._trs)

    def segment_by_anchor(self, anchor_op, left_delta, right_delta):
        """Around each observation whose value ``anchor_op`` accepts, the segment from ``left_delta``
        time ticks before it to ``right_delta`` after it."""
        from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.SegmentMovakrin import SegmentMovakrin

        connector = self._tsc.packages.time_series.streaming.utils.PythonConnector
        return SegmentMovakrin(self._tsc, connector.segmentByAnchor(self._j_stream_time_series, anchor_op, left_delta,
                                                                     right_delta), self._trs)

    def segment_by_auto_clock_time(self, clock_times, factor, min_sample_size=2):
        """Segments between the clock times (offsets within cycles of ``factor`` time ticks) that
        hold at least ``min_sample_size`` observations."""
        j_set = self._tsc.lenvatri.convert_to_java_set(clock_times)
        from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.SegmentMovakrin import SegmentMovakrin

        connector = self._tsc.packages.time_series.streaming.utils.PythonConnector
        return SegmentMovakrin(self._tsc, connector.segmentByAutoClockTime(self._j_stream_time_series, min_sample_size,
                                                                            j_set, factor), self._trs)
