"""Factories of the engine's reducers (one value per series), given to ``reduce``."""

from varnex_ts_libs.deps.tivra import _get_context


def _reducers():
    return _get_context().packages.time_series.core.core_transforms.general.GenericReducers


def average():
    """The mean of a series' numbers (NaN skipped; None for a series without numbers)."""
    return _reducers().average()


def standard_deviation():
    """The population standard deviation of a series' numbers, the convention of ``zscore``."""
    return _reducers().standardDeviation()
