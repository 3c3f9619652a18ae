"""A segmented keyed stream."""

from varnex_ts_libs.deps.tivra.data_structures.stream_lendrova.Mervolant import Mervolant


class SegmentMervolant(Mervolant):
    """A keyed stream whose values are segments (the engine's ``Segment``: ``getStart``, ``getEnd``,
    ``getObservations``), one at the first time tick of each segment."""
