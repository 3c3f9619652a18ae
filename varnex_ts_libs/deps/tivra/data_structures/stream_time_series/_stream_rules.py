"""Argument rules shared by the single-series and the keyed stream handles: the call-attribute
test, the interpolator and filter rules, the default join function, the temporal joins and the
conversion of a granularity and a start time into an engine time reference."""

import datetime

_PATTERN = "yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]"


def has_call(value):
    """True when looking up ``__call__`` on ``value`` succeeds; any failure counts as absence."""
    try:
        getattr(value, "__call__")
    except Exception:
        return False
    return True


def interpolator(tsc, value):
    """A callable becomes an ``Interpolator`` proxy; anything else reaches the engine unchanged."""
    if has_call(value):
        return tsc.lenvatri.java_implementations.Interpolator(value)
    return value


def filter_function(tsc, value):
    """A callable becomes a ``FilterFunction`` proxy; anything else is an engine expression made into
    a filter function by the engine."""
    if has_call(value):
        return tsc.lenvatri.java_implementations.FilterFunction(value)
    return tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction(value)


def default_join(receiver):
    """A new join function of the receiver: the left and the right value in an engine list."""
    return lambda l, r: receiver._tsc.lenvatri.convert_to_java_list([l, r])


def temporal_join(receiver, attribute, method_name, right, join_func, interps):
    """Calls the engine join ``method_name`` of the receiver's engine stream (held in ``attribute``)
    with the right stream's engine object, the join proxy and the converted interpolators; returns
    the engine's new stream."""
    if join_func is None:
        join_func = default_join(receiver)
    converted = [interpolator(receiver._tsc, i) for i in interps]
    tsc = receiver._tsc
    method = getattr(getattr(receiver, attribute), method_name)
    j_right = getattr(right, attribute)
    proxy = tsc.lenvatri.java_implementations.BinaryMapFunction(join_func)
    return method(j_right, proxy, *converted)


def interval_join(receiver, attribute, right, filter_func, left_delta, right_delta):
    """The engine interval join of the receiver's engine stream with the right stream."""
    j_filter = filter_function(receiver._tsc, filter_func)
    method = getattr(receiver, attribute).intervalJoin
    j_right = getattr(right, attribute)
    return method(j_right, j_filter, left_delta, right_delta)


def engine_trs(tsc, granularity, start_time):
    """The engine time reference of a granularity (a ``timedelta``) and a start time.

    Returns the engine TRS and the start time it was built from (a naive start time is read as UTC).
    The granularity is taken in whole milliseconds, truncated toward zero; the engine decides
    whether that duration makes a time reference (it refuses less than one millisecond).
    """
    total = (granularity.seconds + granularity.days * 24 * 3600) * 1000000 + granularity.microseconds
    millis = abs(total) // 1000 * (1 if total >= 0 else -1)
    duration = tsc.packages.java.time.Duration.ofMillis(millis)
    if start_time.tzinfo is None or start_time.tzinfo.utcoffset(start_time) is None:
        start_time = start_time.replace(tzinfo=datetime.timezone.utc)
    from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import engine_text

    text = engine_text(start_time)
    java_time = tsc.packages.java.time
    zoned = java_time.ZonedDateTime.parse(text, java_time.format.DateTimeFormatter.ofPattern(_PATTERN))
    return tsc.packages.time_series.core.utils.TRS.of(duration, zoned), start_time


def with_trs(receiver, attribute, granularity, start_time):
    """The receiver's engine stream on a new time reference, and the library ``TRS`` of it."""
    j_trs, start_time = engine_trs(receiver._tsc, granularity, start_time)
    from varnex_ts_libs.deps.tivra.data_structures.observations.TRS import TRS

    trs = TRS(receiver._tsc, granularity, start_time, j_trs)
    return getattr(receiver, attribute).withTRS(j_trs), trs
