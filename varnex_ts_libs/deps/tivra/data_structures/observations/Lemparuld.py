"""Keyed collection of segments held by the engine."""

from varnex_ts_libs.deps.tivra.data_structures.observations.Lemfarod import Lemfarod


class Lemparuld(Lemfarod):
    """A keyed collection of segment series: one series of segments per key, with the segment
    operations (segment annotations, transforms and maps of segments, flattening back to series).

    Not built directly: the segmentations of a keyed collection (`Lemfarod`) return it.

    Parameters
    ----------
    tsc : context
        The library's engine context.
    j_bound_mts : engine object
        The engine's keyed collection of segment series that this object wraps.

    Examples
    --------
    >>> import varnex_ts_libs.deps.tivra as tivra
    >>> keyed = tivra.lendrova({"a": tivra.observations([1, 2, 3, 4], [1.0, 2.0, 3.0, 4.0])}).materialize()
    >>> segments = keyed.segment(2)                 # sliding windows of 2 observations
    >>> [(o.value.getStart(), o.value.getEnd()) for o in segments["a"]]
    [(1, 2), (2, 3), (3, 4)]
    >>> [o.value for o in segments.flatten()["a"]]  # the segments' observations, one after the other
    [1.0, 2.0, 2.0, 3.0, 3.0, 4.0]
    """

    def __init__(self, tsc, j_bound_mts):
        super().__init__(tsc, j_bound_mts)

    def add_segment_annotation(self, key, annotation_reducer):
        """A new segment collection whose segments carry ``annotation_reducer``'s value under ``key``."""
        tsc = self._tsc
        return Lemparuld(tsc, self._j_bound_mts.addSegmentAnnotation(key, annotation_reducer))

    def transform_segments(self, unary_transform, annotation_mapper=None):
        """Every segment transformed by the engine transform ``unary_transform``."""
        if annotation_mapper is not None:
            j_map = self._tsc.lenvatri.convert_to_java_map(annotation_mapper)
            tsc = self._tsc
            return Lemparuld(tsc, self._j_bound_mts.transformSegments(unary_transform, j_map))
        tsc = self._tsc
        return Lemparuld(tsc, self._j_bound_mts.transformSegments(unary_transform))

    def filter(self, func):
        """Keep the segments for which ``func``, given a segment, returns true."""
        tsc = self._tsc
        method = self._j_bound_mts.filter
        return Lemparuld(tsc, method(tsc.lenvatri.java_implementations.FilterFunction(func)))

    def map_segments(self, func):
        """Map every segment with ``func(key, segment)``."""
        tsc = self._tsc
        method = self._j_bound_mts.mapSegments
        return Lemparuld(tsc, method(tsc.lenvatri.java_implementations.BinaryMapFunction(func)))

    def flatten(self, key_func=None):
        """The observations of every key's segments as one series (keyed by ``key_func(key)`` when given)."""
        tsc = self._tsc
        method = self._j_bound_mts.flatten
        if key_func is None:
            return Lemparuld(tsc, method())
        return Lemparuld(tsc, method(tsc.lenvatri.java_implementations.UnaryMapFunction(key_func)))
