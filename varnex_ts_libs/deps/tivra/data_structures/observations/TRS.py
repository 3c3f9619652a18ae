"""Time reference systems: tick t stands for start_time + t * granularity."""

import datetime

_PATTERN = "yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]"


def _offset_text(start_time):
    offset = start_time.utcoffset()
    if offset is None:
        return "+0000"  # a naive start time is read as UTC
    seconds = int(offset.total_seconds())
    sign = "-" if seconds < 0 else "+"
    seconds = abs(seconds)
    return "%s%02d%02d" % (sign, seconds // 3600, seconds // 60 % 60)


def engine_text(start_time):
    """The text of ``start_time`` that the engine's date-time parser reads: the year in four digits
    (``strftime``'s %Y writes the year 999 as 999 on some platforms), the offset in whole minutes (a
    start time whose offset has seconds, a zone's local mean time for one, is written as the same
    instant in UTC); a naive start time is written with the offset +0000."""
    start = start_time
    offset = start.utcoffset()
    if offset is not None and offset % datetime.timedelta(minutes=1):
        start = start.astimezone(datetime.timezone.utc)
    return "%04d-%s%s" % (start.year, start.strftime("%m-%dT%H:%M:%S.%f"), _offset_text(start))


class TRS:
    """A time reference system of the engine.

    ``granularity`` (a ``timedelta``, whole milliseconds count) and ``start_time`` (a ``datetime``;
    without a time zone it is read as UTC). With ``j_trs`` the engine object is taken as given.
    """

    def __init__(self, tsc, granularity, start_time, j_trs=None):
        if not isinstance(granularity, datetime.timedelta):
            raise TypeError("granularity must be a datetime.timedelta, got %s" % type(granularity).__name__)
        if not isinstance(start_time, datetime.datetime):
            raise TypeError("start_time must be a datetime.datetime, got %s" % type(start_time).__name__)
        self._tsc = tsc
        self.granularity = granularity
        self.start_time = start_time
        if j_trs is None:
            java = tsc.packages.java
            millis = granularity // datetime.timedelta(milliseconds=1)
            text = engine_text(start_time)
            formatter = java.time.format.DateTimeFormatter.ofPattern(_PATTERN)
            j_trs = tsc.packages.time_series.core.utils.TRS.of(
                java.time.Duration.ofMillis(millis), java.time.ZonedDateTime.parse(text, formatter))
        self._j_trs = j_trs

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        # Nothing changes a TRS once made; a copy would also copy the engine context it shares.
        return self

    def __str__(self):
        return str(self._j_trs.toString())

    def __repr__(self):
        return "TRS(granularity=%r, start_time=%r)" % (self.granularity, self.start_time)


def trs_with_defaults(tsc, granularity, start_time):
    """The TRS of `granularity` and `start_time`, either of which may be None: a missing granularity
    is one millisecond, a missing start time 1970-01-01 00:00 (without a time zone, read as UTC)."""
    if granularity is None:
        granularity = datetime.timedelta(milliseconds=1)
    if start_time is None:
        start_time = datetime.datetime(1970, 1, 1, 0, 0, 0, 0)
    return TRS(tsc, granularity, start_time)
