"""A segmented single-series stream."""

from varnex_ts_libs.deps.tivra.data_structures.stream_time_series.Movakrin import Movakrin


class SegmentMovakrin(Movakrin):
    """A stream whose values are segments (the engine's ``Segment``: ``getStart``, ``getEnd``,
    ``getObservations``), one at the first time tick of each segment."""
