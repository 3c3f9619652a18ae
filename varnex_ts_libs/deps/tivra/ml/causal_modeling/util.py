"""
This file contains a set of routines common useful in multiple modules across 'causal_modeling'
"""

import builtins
import collections
import copyreg
import importlib
import io
import math
import pickle
import struct
import sys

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


def _refuse(what):
    raise pickle.UnpicklingError(what)


def _latin1_encode(obj, encoding="utf-8", errors="strict"):
    """``_codecs.encode`` as protocol 2 writes bytes with it: a text in latin-1, nothing else."""
    if not isinstance(obj, str) or encoding not in _LATIN1 or errors != "strict":
        _refuse(f"_codecs.encode is allowed only for latin-1 text, not {encoding!r}")
    return obj.encode("latin-1")


def _plain_dtype(obj, align=False, copy=False):
    """``numpy.dtype`` for the type codes numpy pickles ('f8', 'U11', 'M8', 'O8', ...): no fields."""
    if not isinstance(obj, str):
        _refuse("a pickled numpy dtype must be named by its type code")
    dtype = np.dtype(obj, bool(align), bool(copy))
    if dtype.fields is not None or dtype.subdtype is not None:
        _refuse("structured and sub-array numpy dtypes are not accepted")
    return dtype


def _is_shape(shape):
    """Whether `shape` is a tuple of non-negative Python integers, as numpy pickles a shape."""
    return isinstance(shape, tuple) and all(type(n) is int and n >= 0 for n in shape)


def _array_reconstruct(subtype, shape, dtype):
    """numpy's ``_reconstruct`` for plain arrays (its state is checked when it is applied).

    numpy pickles an array as an empty one, shape (0,), and the state that fills it: a shape with
    elements would be allocated here (an array of objects zeroed, too) whatever the stream holds.
    """
    if subtype is not np.ndarray:
        _refuse("only plain numpy arrays are rebuilt")
    if not (_is_shape(shape) and math.prod(shape) == 0):
        _refuse("a numpy array is rebuilt only from an empty one, as numpy pickles it")
    return _np_multiarray._reconstruct(subtype, shape, dtype)


def _array_frombuffer(buf, dtype, shape, order):
    """numpy's ``_frombuffer``: an array over raw bytes, never of a dtype that holds objects."""
    if not isinstance(dtype, np.dtype) or dtype.hasobject:
        _refuse("an array of objects cannot be rebuilt from raw bytes")
    return _np_numeric._frombuffer(buf, dtype, shape, order)


def _array_scalar(dtype, obj=None):
    """numpy's ``scalar``: a numpy scalar from its raw bytes, never of a dtype that holds objects."""
    if not isinstance(dtype, np.dtype) or dtype.hasobject or not isinstance(obj, (bytes, str)):
        _refuse("a numpy scalar is rebuilt only from the raw bytes of a dtype without objects")
    return _np_multiarray.scalar(dtype, obj)


def _plain_reconstructor(cls, base, state):
    """copyreg's ``_reconstructor`` as protocols 0 and 1 write it for a plain class: base ``object``
    and no state, so that the object is ``object.__new__(cls)`` and its state is applied afterwards.

    Over another base it calls ``base.__new__(cls, state)`` and ``base.__init__(obj, state)``: a
    numpy array of any shape (its memory left as it was), ``bytes`` or ``bytearray`` of any size,
    made of a few bytes of the stream. Pickles of the allowed classes never name another base.
    """
    if base is not object or state is not None:
        _refuse("copyreg._reconstructor is accepted only over the base object without a state")
    return copyreg._reconstructor(cls, base, state)


def _check_dtype_state(dtype, state):
    """Refuse a dtype state other than the one numpy itself gives the dtype it describes.

    The state of a pickled dtype can declare fields, sizes and flags of its own; one that says
    "no objects" over object fields makes numpy read file bytes as pointers. Only the state that
    numpy's constructor produces for the same type code, byte order and unit is applied.
    """
    if not (isinstance(state, tuple) and len(state) in (8, 9)) or state[2:5] != (None, None, None):
        _refuse("numpy dtype state with fields or sub-arrays is not accepted")
    scratch = np.dtype(dtype, False, True)
    try:
        scratch.__setstate__(state)
        canonical = np.dtype(scratch.str)
    except (TypeError, ValueError, SystemError) as e:  # a state without an item size: a SystemError of numpy
        raise pickle.UnpicklingError(f"invalid numpy dtype state: {e}") from None
    if canonical.__reduce__()[2] != state:
        _refuse("numpy dtype state differs from the one numpy gives that dtype")


def _check_array_state(state):
    """An array's state must name a dtype; one that holds objects carries them as a list of one item
    per element of its shape (numpy allocates the shape, then reads the list past its end)."""
    if not (isinstance(state, tuple) and len(state) == 5 and isinstance(state[2], np.dtype)):
        _refuse("invalid numpy array state")
    if state[2].hasobject:
        if not isinstance(state[4], list):
            _refuse("an array of objects cannot be rebuilt from raw bytes")
        shape = state[1]
        if not _is_shape(shape) or math.prod(shape) != len(state[4]):
            _refuse("an array of objects must hold one item for each element of its shape")


def _check_categorical(obj):
    """A rebuilt categorical's codes must each name one of its categories, or be -1 (missing):
    pandas takes the categories at the codes without a bounds check and reads past their end."""
    if not isinstance(obj, pd.Categorical) or getattr(obj, "_ndarray", None) is None:
        return  # not a categorical, or one whose state comes later
    codes = obj._ndarray
    try:
        count = len(obj.dtype.categories)
    except (AttributeError, TypeError):
        _refuse("a categorical without categories")
    if not (isinstance(codes, np.ndarray) and codes.dtype.kind == "i" and codes.ndim == 1):
        _refuse("the codes of a categorical must be a one-dimensional array of integers")
    if codes.size and (codes.min() < -1 or codes.max() >= count):
        _refuse("a categorical holds codes outside its categories")


# pyarrow's type aliases of the text types that pandas keeps its Arrow strings in.
_ARROW_STRING_ALIASES = ("string", "utf8", "large_string", "large_utf8")
# The attributes that pandas' Arrow string arrays pickle (pandas before 2.0 named the array "_data").
_ARROW_STRING_STATE = frozenset(("_pa_array", "_dtype", "_data"))
_ARROW_DTYPE_STATE = frozenset(("storage", "pyarrow_dtype"))


def _pyarrow():
    try:
        import pyarrow
    except ImportError:
        _refuse("the stream holds Arrow arrays, and pyarrow is not installed")
    return pyarrow


def _arrow_string_type(alias):
    """pyarrow's ``type_for_alias`` for the two Arrow text types only ("string", "large_string")."""
    if not isinstance(alias, str) or alias not in _ARROW_STRING_ALIASES:
        _refuse("only the Arrow text types string and large_string are rebuilt")
    return _pyarrow().type_for_alias(alias)


def _arrow_buffer(data):
    """pyarrow's ``py_buffer`` over the bytes of the stream (bytes or bytearray, nothing else)."""
    if type(data) not in (bytes, bytearray):
        _refuse("an Arrow buffer is rebuilt only from the bytes of the stream")
    return _pyarrow().py_buffer(data)


def _is_arrow_string_type(pa, dtype):
    return isinstance(dtype, pa.DataType) and (pa.types.is_string(dtype) or pa.types.is_large_string(dtype))


def _arrow_string_array(data):
    """pyarrow's ``_restore_array`` for text arrays only, each validated in full before it is used.

    pyarrow's own function trusts the lengths, offsets, null count and buffers of the stream: an
    offset past the end of the characters reads outside them. Here the array is built with
    ``Array.from_buffers`` (which checks the number of buffers of the type), its null count is
    counted from its validity bitmap, and ``validate(full=True)`` checks every offset against the
    characters, the buffer sizes against the length, and the characters as UTF-8.
    """
    pa = _pyarrow()
    if not (isinstance(data, tuple) and len(data) == 7):
        _refuse("invalid Arrow array state")
    dtype, length, null_count, offset, buffers, children, dictionary = data
    if not _is_arrow_string_type(pa, dtype):
        _refuse("only Arrow text arrays are rebuilt")
    if not all(type(n) is int for n in (length, null_count, offset)) or length < 0 or offset < 0:
        _refuse("an Arrow array needs a length and an offset of zero or more")
    if not (isinstance(children, list) and not children and dictionary is None):
        _refuse("an Arrow text array has no children and no dictionary")
    if not (isinstance(buffers, list) and all(b is None or isinstance(b, pa.Buffer) for b in buffers)):
        _refuse("the buffers of an Arrow array must be a list of buffers")
    try:
        array = pa.Array.from_buffers(dtype, length, buffers, -1, offset)
        array.validate(full=True)
        counted = array.null_count
    except (pa.ArrowException, ValueError, TypeError, OverflowError, IndexError) as e:
        raise pickle.UnpicklingError(f"invalid Arrow text array: {e}") from None
    if null_count not in (-1, counted):
        _refuse(f"an Arrow array says it holds {null_count} missing values, its bitmap {counted}")
    return array


def _check_arrow_state(obj, state):
    """The state of a pandas Arrow array must be an Arrow text array (rebuilt by
    `_arrow_string_array`, so validated) and its dtype: the text dtype of a string array's class,
    or the Arrow dtype of that very text type; the state of an Arrow dtype must name a text type.
    pandas applies these states without the checks of its constructors."""
    arrays, dtypes, strings = _arrow_classes()
    if not isinstance(obj, (arrays, dtypes)):
        return
    pa = _pyarrow()
    if isinstance(obj, dtypes):
        if not (isinstance(state, dict) and set(state) <= _ARROW_DTYPE_STATE and state.get("storage") == "pyarrow"
                and _is_arrow_string_type(pa, state.get("pyarrow_dtype"))):
            _refuse("an Arrow dtype is rebuilt for the Arrow text types only")
        return
    if not isinstance(state, dict) or not set(state) <= _ARROW_STRING_STATE:
        _refuse("an Arrow array is rebuilt from its array and its dtype only")
    values = state.get("_data", state.get("_pa_array"))
    if not (isinstance(values, pa.Array) and _is_arrow_string_type(pa, values.type)):
        _refuse("an Arrow array must hold an Arrow text array")
    dtype = state.get("_dtype")
    if isinstance(obj, strings):
        if not (isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"
                and (dtype.na_value is pd.NA) == (obj._na_value is pd.NA)):
            _refuse("an Arrow string array must have the Arrow text dtype of its class")
    elif not (isinstance(dtype, dtypes) and getattr(dtype, "pyarrow_dtype", None) == values.type):
        _refuse("an Arrow array must have the Arrow dtype of its text type")


def _arrow_classes():
    """pandas' Arrow array class, its Arrow dtype and its string array class (the subclass with
    NumPy semantics as well)."""
    from pandas.core.arrays import string_arrow
    from pandas.core.arrays.arrow.array import ArrowExtensionArray

    return ArrowExtensionArray, pd.ArrowDtype, string_arrow.ArrowStringArray


def _lazy_sequence(value):
    """Whether `value` stands for many items without holding them (a range or pandas RangeIndex)."""
    return isinstance(value, (range, pd.RangeIndex))


def _check_arguments(args, kwargs=None):
    """Refuse a range or RangeIndex among the arguments of a call or the values of a mapping among them.

    A stream holds them as values (pickle writes no call over one); a call such as ``list``, a
    frame or an index class over one would hold as many items as its bounds say, whatever the
    size of the file.
    """
    values = list(args if isinstance(args, (tuple, list)) else (args,))
    values += kwargs.values() if isinstance(kwargs, dict) else ()
    for value in list(values):
        if isinstance(value, dict):
            values.extend(value.values())
    if any(_lazy_sequence(v) for v in values):
        _refuse("a range is rebuilt as a value only, never handed to a call")


# Items that the values nested in the arguments of a pandas call may stand for in any stream,
# beyond one item per byte read: the levels of small multi-indexes whose codes use only part of them.
_NESTED_ITEMS = 2 ** 20
_NESTED_DEPTH = 4


def _nested_items(value, depth=0, memo=None, open_=None):
    """The items that `value` stands for when a pandas call turns it into arrays: the length of a
    range or RangeIndex, and of each list, tuple and mapping with the items inside it (to a few
    levels down).

    A container is counted each time it is referred to: a stream holds it once and refers to it
    again in two bytes, so that a list of n references to one row of n items (or a tuple, a
    column) stands for n * n items, as a frame, multi-index or index of tuples made of it holds.
    Each container is walked once per level; one that holds itself adds nothing more.
    """
    if _lazy_sequence(value):
        return len(value)
    if depth >= _NESTED_DEPTH or not isinstance(value, (list, tuple, dict)):
        return 0
    memo = {} if memo is None else memo
    open_ = set() if open_ is None else open_
    key = (id(value), depth)
    if key in memo:
        return memo[key]
    if id(value) in open_:
        return 0
    open_.add(id(value))
    items = value.values() if isinstance(value, dict) else value
    total = len(value) + sum(_nested_items(v, depth + 1, memo, open_) for v in items)
    open_.discard(id(value))
    memo[key] = total
    return total


def _materialising_pandas_call(func):
    """Whether `func` is a pandas constructor or rebuilding function that turns the ranges among
    its arguments into arrays (a multi-index materialises every level, a frame a list of rows); the block
    managers are not, their axes stay as they are."""
    module = getattr(func, "__module__", None) or ""
    return module.startswith("pandas") and getattr(func, "__name__", None) not in _MANAGERS


def _check_call(func, args, kwargs=None, stream_bytes=None):
    """Refuse the calls that only a crafted stream makes with allowed globals.

    With `stream_bytes`, the bytes of the stream read so far, a pandas call is refused when the
    values nested in its arguments (ranges, which pandas writes as the levels of a multi-index,
    and containers referred to many times) stand for more items than one per byte beyond a fixed
    allowance. A frame or series is never called over data: pandas pickles one as its class alone
    and a state, and a call spreads one value over as many rows and columns as it names.
    """
    _check_arguments(args, kwargs)
    if stream_bytes is not None and _materialising_pandas_call(func):
        items = _nested_items(args) + _nested_items(kwargs)
        if items > _NESTED_ITEMS + stream_bytes:
            _refuse(f"the values handed to a pandas call stand for {items} items, more than a stream of "
                    f"{stream_bytes} bytes so far can hold")
    if func in _FRAME_CLASSES and (args or kwargs):
        _refuse(f"a {func.__name__} is rebuilt from its state only, never by a call over data")
    if isinstance(func, type) and issubclass(func, np.ndarray):
        # np.ndarray(shape, dtype, buffer) puts any bytes under any dtype: arrays come through
        # numpy's reconstructors only.
        _refuse("numpy arrays are rebuilt only through numpy's own reconstructors")
    if func in (str, bytes, bytearray) and args:
        if not isinstance(args, tuple) or isinstance(args[0], int):
            _refuse(f"{func.__name__}() of a size or of no tuple is not accepted")
        if len(args) > 1 and (len(args) > 2 or args[1] not in _LATIN1):
            _refuse(f"{func.__name__}() is allowed only with the latin-1 codec")


class _CountingReader:
    """The ``read`` and ``readline`` of a binary file, counting the bytes that they return.

    With a ``limit``, a stream longer than that many bytes is refused: a read that asks for more
    before it is made (a length field of the stream claims it), and any read once the count has
    passed it. A compressed file of a few kilobytes can otherwise unpack into more than the memory.
    """

    def __init__(self, file, limit=None):
        self._read = file.read
        self._readline = file.readline
        self.count = 0
        self.limit = limit

    def _check(self, count):
        if self.limit is not None and count > self.limit:
            _refuse(f"the stream holds more than {self.limit} bytes, half the memory this process can use")

    def read(self, *size):
        if size and size[0] is not None and size[0] > 0:
            self._check(self.count + size[0])
        data = self._read(*size)
        self.count += len(data)
        self._check(self.count)
        return data

    def readline(self, *size):
        line = self._readline(*size)
        self.count += len(line)
        self._check(self.count)
        return line


def _data_root(values):
    """What identifies the data of a block's values: the end of the chain of bases of the array (of
    an extension array, of its backing array) that the values are a view of; for Arrow arrays, the
    addresses of their buffers (each rebuilt array wraps the same buffers anew)."""
    chunked = getattr(values, "_pa_array", None)
    if chunked is not None and hasattr(chunked, "chunks"):
        return tuple(buf.address for chunk in chunked.chunks for buf in chunk.buffers() if buf is not None)
    for name in ("_ndarray", "_data", "sp_values"):  # datetime-like and categorical, masked, sparse
        inner = getattr(values, name, None)
        if isinstance(inner, np.ndarray):
            values = inner
            break
    while isinstance(values, np.ndarray) and values.base is not None:
        values = values.base
    return values


def _filling(load, below_mark, kind, what):
    """The opcode `load` of the interpreter's unpickler, run once the object that it fills has been
    checked to be a `kind` (`RestrictedUnpickler._filled`)."""

    def checked(self):
        self._filled(below_mark, kind, what)
        load(self)

    return checked


class RestrictedUnpickler(pickle._Unpickler):
    """Unpickler for data files from outside: only plain data classes may be rebuilt.

    Allowed are the builtin containers and scalars, ``datetime`` values, numpy arrays, scalars and
    dtypes, the pandas frame, series, index and extension-array classes with what pandas needs to
    rebuild them, and scikit-learn's ``PCA`` and ``StandardScaler``: each by its exact name. Any other
    global named by the stream raises ``pickle.UnpicklingError`` before it is imported, so a crafted
    file cannot run code. Beyond the names, what numpy would trust blindly is checked: a dtype takes
    only the state numpy itself gives it, an array or scalar that holds objects is never rebuilt from
    raw bytes (an array of objects only from a list of one item per element), a categorical holds
    codes of its own categories only, no array is built over a buffer directly, copyreg's
    reconstructor makes plain objects only (over the base ``object``, as protocols 0 and 1 write it),
    text codecs are limited to latin-1 (what protocol 2 writes bytes with), and no call takes a range
    or RangeIndex as an argument or as a value of a mapping argument (a few bytes that would ask for
    as many items as its bounds say); the ranges nested deeper in the arguments of a pandas call,
    which it turns into arrays, and the lists, tuples and mappings there (each counted as often as the
    stream refers to it), stand for at most one item per byte of the stream read so far beyond 2**20
    items; a frame or series is never called over data, the blocks of a frame that repeat the data of
    another of its blocks hold at most as many values, and items are added to lists, dicts and sets
    only (a frame given a column spreads it over all its rows). Structured dtypes, named time zones
    and numpy scalar types as values are refused, and so is a stream longer than half the memory this
    process can use (a small compressed file can unpack into more). pandas' Arrow string arrays (and
    its Arrow arrays of the dtypes ``string[pyarrow]``/``large_string[pyarrow]``) are rebuilt from
    pyarrow text arrays (string and large_string) only, each built from its buffers and validated in
    full before pandas receives it; the stream's pyarrow functions are mapped to functions that allow
    nothing else.

    Use :func:`safe_load` (or ``RestrictedUnpickler(file).load()``) wherever a pickle that
    was not written by this process is read. The pure-Python unpickling machine runs the stream,
    so that every state applied to a dtype or array passes these checks first.
    """

    _ALLOWED = None  # filled below the class: (module, name) -> the object handed to the stream

    def __init__(self, file, **kwargs):
        from varnex_ts_libs.utils.capacity import usable_memory_bytes

        # The bytes of the stream are held twice at the peak: read, and rebuilt into the arrays.
        memory = usable_memory_bytes()
        self._reader = _CountingReader(file, limit=None if memory is None else memory // 2)
        self._block_items = 0
        super().__init__(self._reader, **kwargs)

    def find_class(self, module, name):
        """Return the global ``module.name`` if it is on the allow-list, else refuse it."""
        if self.proto < 3 and self.fix_imports:
            module, name = _python3_name(module, name)
        try:
            return self._ALLOWED[(module, name)]
        except KeyError:
            raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden") from None

    def load(self):
        """Read one pickled object from the file; malformed data raises ``pickle.UnpicklingError``."""
        try:
            return pickle._Unpickler.load(self)
        except KeyError as e:
            if isinstance(e.args[0], int):  # no opcode of that byte value
                raise pickle.UnpicklingError(f"invalid load key, {chr(e.args[0])!r}.") from None
            raise
        except (IndexError, struct.error):
            raise pickle.UnpicklingError("pickle data was truncated or is malformed") from None

    @classmethod
    def load_file(cls, fh):
        """Unpickle one object from the open binary file ``fh``."""
        return cls(fh).load()

    def _load_build(self):
        state, inst = self.stack[-1], self.stack[-2]
        if isinstance(inst, np.dtype):
            _check_dtype_state(inst, state)
        elif isinstance(inst, np.ndarray):
            _check_array_state(state)
        _check_arrow_state(inst, state)
        pickle._Unpickler.load_build(self)
        _check_categorical(inst)
        self._count_repeated_block_values(inst)  # a manager's state names its blocks' values

    def _count_repeated_block_values(self, manager):
        """Refuse the block manager of a frame or series whose blocks that lie over the data of an
        earlier block of the same manager hold, with those of the managers before, more values than
        one per byte of the stream read so far beyond the fixed allowance.

        A stream holds an array once and refers to it again in a few bytes: thousands of blocks over
        one array of a few hundred kilobytes loaded as a frame whose first use made gigabytes (a
        series given them by its state, whose copy made them all). Frames whose blocks share their
        data with other frames' blocks (shallow copies) hold no more than the stream gave them, and
        are not counted.
        """
        blocks = getattr(manager, "blocks", None) if isinstance(manager, _BlockManagers) else None
        if not isinstance(blocks, (tuple, list)):  # not a block manager, or one still without its state
            return
        roots = set()
        for block in blocks:
            root = _data_root(block.values)
            root = root if isinstance(root, tuple) else id(root)
            if root in roots:
                self._block_items += int(np.size(block.values))
            roots.add(root)
        if self._block_items > _NESTED_ITEMS + self._reader.count:
            _refuse(f"the blocks of the frames repeat {self._block_items} values, more than a stream of "
                    f"{self._reader.count} bytes so far can hold")

    def _load_reduce(self):
        _check_call(self.stack[-2], self.stack[-1], stream_bytes=self._reader.count)
        pickle._Unpickler.load_reduce(self)
        _check_categorical(self.stack[-1])  # pandas' unpickling call may take the state itself
        self._count_repeated_block_values(self.stack[-1])

    def _load_newobj(self):
        _check_call(self.stack[-2], self.stack[-1], stream_bytes=self._reader.count)
        pickle._Unpickler.load_newobj(self)
        self._count_repeated_block_values(self.stack[-1])

    def _load_newobj_ex(self):
        _check_call(self.stack[-3], self.stack[-2], self.stack[-1], self._reader.count)
        pickle._Unpickler.load_newobj_ex(self)
        self._count_repeated_block_values(self.stack[-1])

    def _instantiate(self, klass, args):
        _check_call(klass, tuple(args), stream_bytes=self._reader.count)
        pickle._Unpickler._instantiate(self, klass, args)
        self._count_repeated_block_values(self.stack[-1])

    def _filled(self, below_mark, kind, what):
        """Refuse items added to an object that is not a `kind`: pickle adds list items, mapping
        items and set items to lists, dicts and sets only (each subclass among them), while the
        opcodes call the ``append``, ``extend``, ``add`` or item assignment of whatever object they
        meet. A frame over a lazy range of rows and no columns, given one item, made a column of
        as many values as the range holds."""
        target = self.metastack[-1][-1] if below_mark else self.stack[-3 if kind is dict else -2]
        if not isinstance(target, kind):
            _refuse(f"{what} are added to a {kind.__name__} only, not to a {type(target).__name__}")

    def _load_bytearray8(self):
        # The bytes are read before the bytearray is made: the interpreter's unpickler first makes
        # (and zeroes) a bytearray of the size the stream claims, whatever the stream then holds.
        size, = struct.unpack("<Q", self.read(8))
        if size > sys.maxsize:
            _refuse("BYTEARRAY8 exceeds the largest size of this system")
        data = self.read(size)
        if len(data) != size:
            _refuse("pickle data was truncated")
        self.append(bytearray(data))

    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BUILD[0]] = _load_build
    dispatch[pickle.REDUCE[0]] = _load_reduce
    dispatch[pickle.NEWOBJ[0]] = _load_newobj
    dispatch[pickle.NEWOBJ_EX[0]] = _load_newobj_ex
    dispatch[pickle.BYTEARRAY8[0]] = _load_bytearray8
    for _opcode, _below_mark, _kind, _what in ((pickle.APPEND, False, list, "list items"),
                                               (pickle.APPENDS, True, list, "list items"),
                                               (pickle.SETITEM, False, dict, "mapping items"),
                                               (pickle.SETITEMS, True, dict, "mapping items"),
                                               (pickle.ADDITEMS, True, set, "set items")):
        dispatch[_opcode[0]] = _filling(pickle._Unpickler.dispatch[_opcode[0]], _below_mark, _kind, _what)
    del _opcode, _below_mark, _kind, _what


class PlainDataUnpickler(RestrictedUnpickler):
    """Unpickler for alert and dictionary files from outside: plain data only.

    Rebuilds the builtin containers and scalars, ``collections.OrderedDict``, numpy arrays,
    numpy scalars and dtypes, under the checks of :class:`RestrictedUnpickler`; any other global
    named by the stream raises ``pickle.UnpicklingError`` before it is imported.
    """


def _python3_name(module, name):
    """The Python 3 name of a global that a protocol 0-2 stream may name the Python 2 way."""
    import _compat_pickle

    if (module, name) in _compat_pickle.NAME_MAPPING:
        return _compat_pickle.NAME_MAPPING[(module, name)]
    return _compat_pickle.IMPORT_MAPPING.get(module, module), name


_LATIN1 = ("latin1", "latin-1")
_MANAGERS = ("BlockManager", "SingleBlockManager")
_FRAME_CLASSES = (pd.DataFrame, pd.Series)
_BlockManagers = pd.core.internals.managers.BaseBlockManager  # of frames and of series
try:  # numpy 2
    from numpy._core import multiarray as _np_multiarray, numeric as _np_numeric
except ImportError:  # numpy 1
    from numpy.core import multiarray as _np_multiarray, numeric as _np_numeric

_BUILTINS = ("dict", "list", "tuple", "set", "frozenset", "bytearray", "bytes", "str", "int", "float", "complex",
             "bool", "slice", "range", "object")
_NUMPY = {
    ("numpy", "ndarray"): np.ndarray,
    ("numpy", "dtype"): _plain_dtype,
    ("_codecs", "encode"): _latin1_encode,
}
for _core in ("numpy.core", "numpy._core"):  # numpy 1 and numpy 2 name the same functions differently
    _NUMPY.update({
        (_core + ".multiarray", "_reconstruct"): _array_reconstruct,
        (_core + ".multiarray", "scalar"): _array_scalar,
        (_core + ".numeric", "_frombuffer"): _array_frombuffer,
    })
_PLAIN = {**_NUMPY, **{("builtins", n): getattr(builtins, n) for n in _BUILTINS}}
_PLAIN[("collections", "OrderedDict")] = collections.OrderedDict

# Classes and rebuilding functions that pandas' pickles of frames, series, indexes and extension
# arrays name (pandas 2.x), and the offsets that a date index' frequency names.
_PANDAS_NAMES = {
    "pandas.core.frame": ("DataFrame",),
    "pandas.core.series": ("Series",),
    "pandas.core.internals.managers": ("BlockManager", "SingleBlockManager"),
    "pandas._libs.internals": ("_unpickle_block",),
    "pandas.core.internals.blocks": ("new_block",),
    "pandas._libs.arrays": ("__pyx_unpickle_NDArrayBacked",),
    "pandas.core.indexes.base": ("Index", "_new_Index"),
    "pandas.core.indexes.range": ("RangeIndex",),
    "pandas.core.indexes.multi": ("MultiIndex",),
    "pandas.core.indexes.category": ("CategoricalIndex",),
    "pandas.core.indexes.datetimes": ("DatetimeIndex", "_new_DatetimeIndex"),
    "pandas.core.indexes.timedeltas": ("TimedeltaIndex",),
    "pandas.core.indexes.period": ("PeriodIndex", "_new_PeriodIndex"),
    "pandas.core.indexes.interval": ("IntervalIndex", "_new_IntervalIndex"),
    "pandas.core.arrays.datetimes": ("DatetimeArray",),
    "pandas.core.arrays.timedeltas": ("TimedeltaArray",),
    "pandas.core.arrays.period": ("PeriodArray",),
    "pandas.core.arrays.categorical": ("Categorical",),
    "pandas.core.arrays.interval": ("IntervalArray",),
    "pandas.core.arrays.integer": ("IntegerArray", "Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype",
                                   "UInt8Dtype", "UInt16Dtype", "UInt32Dtype", "UInt64Dtype"),
    "pandas.core.arrays.floating": ("FloatingArray", "Float32Dtype", "Float64Dtype"),
    "pandas.core.arrays.boolean": ("BooleanArray", "BooleanDtype"),
    "pandas.core.arrays.string_": ("StringArray", "StringDtype"),
    "pandas.core.arrays.string_arrow": ("ArrowStringArray", "ArrowStringArrayNumpySemantics"),
    "pandas.core.arrays.arrow.array": ("ArrowExtensionArray",),
    "pandas.core.dtypes.dtypes": ("CategoricalDtype", "DatetimeTZDtype", "PeriodDtype", "IntervalDtype", "ArrowDtype"),
    "pandas._libs.missing": ("NA",),
    "pandas._libs.interval": ("Interval",),
    "pandas._libs.tslibs.nattype": ("__nat_unpickle",),
    "pandas._libs.tslibs.timestamps": ("_unpickle_timestamp",),
    "pandas._libs.tslibs.timedeltas": ("_timedelta_unpickle",),
    "pandas._libs.tslibs.period": ("Period",),
    "pandas._libs.tslibs.offsets": (
        "Nano", "Micro", "Milli", "Second", "Minute", "Hour", "Day", "Week", "WeekOfMonth", "MonthEnd",
        "MonthBegin", "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd", "QuarterBegin", "YearEnd", "YearBegin",
        "BusinessDay", "BusinessHour", "BusinessMonthEnd", "BusinessMonthBegin", "BQuarterEnd", "BQuarterBegin",
        "BYearEnd", "BYearBegin", "DateOffset"),
}
_DATA_NAMES = {
    "collections": ("OrderedDict", "defaultdict"),
    "datetime": ("datetime", "date", "time", "timedelta", "timezone"),
    "sklearn.decomposition._pca": ("PCA",),
    "sklearn.preprocessing._data": ("StandardScaler",),
}


class _LazyGlobals(dict):
    """(module, name) -> object of the allow-list; a module is imported when a stream names it."""

    def __init__(self, base, names):
        super().__init__(base)
        self._names = {(m, n) for m, group in names.items() for n in group}

    def __missing__(self, key):
        if key not in self._names:
            raise KeyError(key)
        obj = getattr(importlib.import_module(key[0]), key[1])
        self[key] = obj
        return obj


# pyarrow's reconstructors of the text arrays that pandas' Arrow string arrays hold, each mapped to
# a function that rebuilds text arrays only and validates them in full.
_ARROW = {
    ("pyarrow.lib", "type_for_alias"): _arrow_string_type,
    ("pyarrow.lib", "py_buffer"): _arrow_buffer,
    ("pyarrow.lib", "_restore_array"): _arrow_string_array,
}
RestrictedUnpickler._ALLOWED = _LazyGlobals({**_PLAIN, **_ARROW, ("copyreg", "_reconstructor"): _plain_reconstructor},
                                            {**_PANDAS_NAMES, **_DATA_NAMES})
PlainDataUnpickler._ALLOWED = _PLAIN


def safe_load(file):
    """Unpickle one object from an open binary file (or bytes) with :class:`RestrictedUnpickler`."""
    if isinstance(file, (bytes, bytearray)):
        file = io.BytesIO(file)
    return RestrictedUnpickler(file).load()
