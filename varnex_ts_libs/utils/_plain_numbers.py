"""pandas tables of nullable, Arrow-backed or sparse numbers as tables of the same numbers in numpy columns.

numpy turns a frame of pandas' nullable numbers (``Int64``, ``Float64``, ``boolean``) or of Arrow-backed
numbers (``int64[pyarrow]``, ``double[pyarrow]``, ``bool[pyarrow]``) into an array of objects, whose
missing values are ``pd.NA``: float conversion then fails on them ("float() argument must be ... not
'NAType'"), comparisons with them raise ("boolean value of NA is ambiguous"), and shifted copies of
such a frame are objects. Given the same numbers in numpy columns, with NaN where ``pd.NA`` stood,
the callers compute what they compute for a numpy table.
"""

import numbers

import numpy as np
import pandas as pd


def _plain_column(column):
    """The numpy series of the same numbers as `column`, or `column` itself when it holds no
    nullable, Arrow-backed or sparse numbers (numpy columns, text, categories, dates)."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype):
        return column
    if isinstance(dtype, pd.SparseDtype):
        if dtype.subtype.kind not in "biuf":
            return column
        return column.sparse.to_dense()
    numpy_dtype = getattr(dtype, "numpy_dtype", None)
    if getattr(dtype, "kind", "O") not in "biuf" or not isinstance(numpy_dtype, np.dtype) \
            or numpy_dtype.kind not in "biuf":
        return column
    if column.isna().any():  # missing integers and booleans become NaN among floats, as numpy holds them
        target = numpy_dtype if numpy_dtype.kind == "f" else np.dtype(np.float64)
        values = column.to_numpy(dtype=target, na_value=np.nan)
    else:
        values = column.to_numpy(dtype=numpy_dtype)
    return pd.Series(values, index=column.index, name=column.name)


def plain_numbers(X):
    """`X` with its columns of nullable, Arrow-backed or sparse numbers as numpy columns of the
    same numbers (NaN for ``pd.NA``; integers and booleans with missing values as float64).

    Anything but a pandas frame or series, and a frame or series without such columns, is
    returned as it is; otherwise a new frame or series with the same index and column labels.
    """
    if isinstance(X, pd.Series):
        return _plain_column(X)
    if not isinstance(X, pd.DataFrame) or all(isinstance(d, np.dtype) for d in X.dtypes):
        return X
    columns = [X.iloc[:, i] for i in range(X.shape[1])]
    plain = [_plain_column(c) for c in columns]
    if all(p is c for p, c in zip(plain, columns)):
        return X
    # Arrays, not series: a frame built of series would align them on an index that repeats labels.
    out = pd.DataFrame({i: p.array for i, p in enumerate(plain)}, index=X.index)
    out.columns = X.columns
    return out


def python_int(n):
    """A numpy integer as the Python int of its value, anything else unchanged: sums of numpy's
    fixed-width integers wrap around (a window of 2**63 - 1 rows plus a horizon of 2 gives a negative
    row count), an unsigned one mixed with a Python int gives a float, which no shape, slice or
    native count accepts, and the tensor library takes no numpy integer as a size."""
    return int(n) if isinstance(n, np.integer) else n


def column_positions(columns):
    """A list or tuple of column positions with every integer of it (a bool, a numpy integer) as the
    Python int of its value, anything else unchanged.

    numpy reads a list of booleans as a mask of the columns (``[True, False]`` takes column 0, not
    the positions 1 and 0) and a list that mixes unsigned 64-bit integers with other integers as
    floats, which it refuses as indices. Entries that are no integers are kept, so that numpy refuses
    them as before, and so is anything but a list or tuple.
    """
    if not isinstance(columns, (list, tuple)):
        return columns
    return [int(c) if isinstance(c, numbers.Integral) else c for c in columns]


def positions_from_start(columns, width):
    """`columns` (a list or tuple of column positions of a table `width` columns wide) with every
    negative integer position in range (-width to -1) as the position it names counted from the
    start (-1 is width - 1), as a new list; anything else unchanged.

    Column roles are worked out by comparing positions, so -1 and width - 1 must be one number
    before they are: otherwise a column given as a target at -1 and as a feature at width - 1 is
    taken for two columns. Positions out of range are kept, for the caller's own refusal. None,
    and anything but a list or tuple, comes back as it is; so does a list without a negative
    position in range (the same object).
    """
    if not isinstance(columns, (list, tuple)):
        return columns
    width = int(width)

    def in_range_negative(c):
        return isinstance(c, numbers.Integral) and not isinstance(c, bool) and -width <= c < 0

    if not any(in_range_negative(c) for c in columns):
        return columns
    return [int(c) + width if in_range_negative(c) else c for c in columns]
