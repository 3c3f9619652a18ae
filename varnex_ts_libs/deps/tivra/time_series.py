"""Series from data frames with an integer tick column."""


def time_series(frame, ts_column=None, value_column=None):
    """A library ``TimeSeries`` of ``value_column`` of ``frame`` over the ticks in ``ts_column``."""
    from varnex_ts_libs.deps.tivra._root import _get_context

    return _get_context().lenvatri.converters.from_df_to_ts(frame, ts_column, value_column)
