"""
This file contains a set of routines common useful in multiple modules across 'causal_modeling'
"""

import io
import pickle

import numpy as np
import pandas as pd


def numpy_to_dataframe(data, timestamps=None, data_column_names=None, time_column_name=None, copy=False):
    """Turn a one- or two-dimensional array, with optional timestamps, into a data frame.

    Columns are the timestamp column (only when ``timestamps`` is given, named
    ``time_column_name`` or "timestamp") followed by one column per column of ``data``, named
    by ``data_column_names`` or "d_0", "d_1", ...
    """
    assert isinstance(data, np.ndarray)
    if data.ndim == 1:
        data = np.expand_dims(data, axis=-1)
    N, dim = data.shape
    if data_column_names is None:
        data_column_names = ["d_%d" % i for i in range(dim)]
    assert isinstance(data_column_names, list) and len(data_column_names) == dim
    if timestamps is not None:
        assert len(timestamps) == N
        timestamps = np.asarray(timestamps)
        if timestamps.ndim != 2:
            timestamps = np.expand_dims(timestamps, axis=-1)
        data = np.hstack((timestamps, data))
        name = "timestamp" if time_column_name is None else time_column_name
        data_column_names = [name] + data_column_names
    return pd.DataFrame(data, columns=data_column_names, copy=copy)


def timeseries_to_numpy(data):
    """Convert varnex_ts_libs.deps.tivra.TimeSeries to two numpy objects: data and timestamps

    Returns: numpy (data), numpy (timeseries)
    """
    values = data.to_df(convert_dates=False).to_numpy()
    return values[:, 1:], values[:, 0]


class RestrictedUnpickler(pickle.Unpickler):
    """Unpickler for data files from outside: only plain data classes may be rebuilt.

    Allowed are the builtin containers and scalars, numpy arrays, scalars and dtypes, the pandas
    frame, series, index and block classes (and what pandas needs to rebuild them), and
    scikit-learn's ``PCA`` and ``StandardScaler``. Any other global named by the stream raises
    ``pickle.UnpicklingError`` before it is imported, so a crafted file cannot run code.

    Use :func:`safe_load` (or ``RestrictedUnpickler(file).load()``) wherever a pickle that
    was not written by this process is read.
    """

    _BUILTINS = frozenset({
        "dict", "list", "tuple", "set", "frozenset", "bytearray", "bytes", "str", "int", "float",
        "complex", "bool", "slice", "range", "object", "NoneType",
    })
    _EXACT = frozenset({
        ("collections", "OrderedDict"),
        ("collections", "defaultdict"),
        ("copyreg", "_reconstructor"),
        ("datetime", "datetime"),
        ("datetime", "date"),
        ("datetime", "time"),
        ("datetime", "timedelta"),
        ("datetime", "timezone"),
        ("numpy", "ndarray"),
        ("numpy", "dtype"),
        ("numpy.core.multiarray", "_reconstruct"),
        ("numpy.core.multiarray", "scalar"),
        ("numpy._core.multiarray", "_reconstruct"),
        ("numpy._core.multiarray", "scalar"),
        ("numpy.core.numeric", "_frombuffer"),
        ("numpy._core.numeric", "_frombuffer"),
        ("sklearn.decomposition._pca", "PCA"),
        ("sklearn.preprocessing._data", "StandardScaler"),
    })
    # Whole modules of pandas' own data classes (frames, indexes, blocks, array extensions).
    _PANDAS_PREFIXES = (
        "pandas.core.frame", "pandas.core.series", "pandas.core.indexes.", "pandas.core.internals",
        "pandas.core.arrays.", "pandas._libs.internals", "pandas._libs.tslibs.", "pandas._libs.arrays",
        "pandas.core.dtypes.dtypes",
    )
    # Rebuilding functions of pandas' data classes.
    _PANDAS_FUNCTIONS = frozenset({
        ("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"),
        ("pandas._libs.internals", "_unpickle_block"),
        ("pandas._libs.lib", "_unpickle_enum"),
        ("pandas.core.indexes.base", "_new_Index"),
        ("pandas.core.indexes.datetimes", "_new_DatetimeIndex"),
        ("pandas.core.indexes.period", "_new_PeriodIndex"),
        ("pandas.core.internals.blocks", "new_block"),
        ("pandas._libs.tslibs.timestamps", "_unpickle_timestamp"),
        ("pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"),
    })

    def find_class(self, module, name):
        """Return the global ``module.name`` if it is on the allow-list, else refuse it."""
        if module in ("builtins", "__builtin__") and name in self._BUILTINS:
            return super().find_class(module, name)
        if (module, name) in self._EXACT or (module, name) in self._PANDAS_FUNCTIONS:
            return super().find_class(module, name)
        if (module, name) == ("_codecs", "encode"):  # bytes in protocol 2 streams
            return super().find_class(module, name)
        if module in ("numpy", "numpy.dtypes") and (name.endswith("DType") or _is_numpy_scalar_type(name)):
            return super().find_class(module, name)
        if module.startswith(self._PANDAS_PREFIXES) and not name.startswith("_") and _is_class_of(module, name):
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")


def _is_numpy_scalar_type(name):
    """Whether ``numpy.<name>`` is a numpy scalar type (float64, int32, bool_, ...)."""
    obj = getattr(np, name, None)
    return isinstance(obj, type) and issubclass(obj, np.generic)


def _is_class_of(module, name):
    """Whether ``module.name`` is a class (functions of pandas' modules stay forbidden)."""
    import importlib

    obj = getattr(importlib.import_module(module), name, None)
    return isinstance(obj, type)


def safe_load(file):
    """Unpickle one object from an open binary file (or bytes) with :class:`RestrictedUnpickler`."""
    if isinstance(file, (bytes, bytearray)):
        file = io.BytesIO(file)
    return RestrictedUnpickler(file).load()
