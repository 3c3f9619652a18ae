"""Crafted pickles that the allow-list unpicklers must refuse, and a child-process loader for them.

Several of them make numpy read file bytes as object pointers when they are loaded without the
checks, so they are loaded in a child interpreter: a regression fails a test, not the test run.
"""

import copyreg
import io
import pickle
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
from pandas._libs.internals import _unpickle_block
from pandas.core.internals.managers import BlockManager, SingleBlockManager

try:  # numpy 2
    from numpy._core import multiarray as _multiarray, numeric as _numeric
except ImportError:  # numpy 1
    from numpy.core import multiarray as _multiarray, numeric as _numeric

RAW = b"AAAAAAAA"  # eight file bytes, read as a pointer by an object dtype that says it holds none
NO_FLAGS = (3, "|", None, None, None, -1, -1, 0)


class _Reduce:
    """Pickles as ``func(*args)`` followed by ``state`` when one is given."""

    def __init__(self, func, args, state=None):
        self.rv = (func, args) if state is None else (func, args, state)

    def __reduce__(self):
        return self.rv


def _lying_dtype(code="O8", state=NO_FLAGS):
    return _Reduce(np.dtype, (code, False, True), state)


_UNPICKLE_BACKED, _BACKED_ARGS = pd.Categorical(["a", "b"]).__reduce_ex__(2)[:2]
_BEYOND_CATEGORIES = (pd.CategoricalDtype(["a", "b"]), np.array([0, 77], dtype=np.int8), {})

_OBJECT_FIELD = (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)

_ONE_ROW = np.zeros((1, 10_000))
_ONE_SERIES = np.zeros(10_000)
_WIDE = 20_000
_ROW = list(range(_WIDE))

PAYLOADS = {
    # Arrays and scalars of objects over raw bytes, through every road numpy offers.
    "frombuffer-object-dtype": _Reduce(_numeric._frombuffer, (RAW, _lying_dtype(), (1,), "C")),
    "frombuffer-object-field": _Reduce(_numeric._frombuffer, (RAW, _lying_dtype("V8", _OBJECT_FIELD), (1,), "C")),
    "setstate-object-dtype": _Reduce(_multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                                     (1, (1,), _lying_dtype(), False, RAW)),
    "scalar-object-dtype": _Reduce(_multiarray.scalar, (_lying_dtype(), RAW)),
    "ndarray-over-buffer": _Reduce(np.ndarray, ((1,), np.dtype("O"), RAW)),
    # Arrays of objects whose list is shorter than the shape: numpy allocated the shape, then read
    # past the end of the list (a flipped byte of a pickled frame's shape killed the process).
    "setstate-object-list-short": _Reduce(_multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                                          (1, (129, 3), np.dtype("O"), False, ["a", "b", "c"])),
    "setstate-object-list-of-a-huge-shape": _Reduce(_multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                                                    (1, (10 ** 9,), np.dtype("O"), False, [])),
    # The empty array that a state fills, made of a size instead: 8 GB of zeroed pointers.
    "reconstruct-of-a-huge-shape": _Reduce(_multiarray._reconstruct, (np.ndarray, (10 ** 9,), np.dtype("O"))),
    # A categorical whose codes lie beyond its categories, its state given apart or to pandas' own
    # unpickling call: pandas read the categories past their end when the values were shown.
    "categorical-code-beyond-categories": _Reduce(_UNPICKLE_BACKED, _BACKED_ARGS, _BEYOND_CATEGORIES),
    "categorical-code-beyond-categories-in-the-call": _Reduce(_UNPICKLE_BACKED,
                                                              _BACKED_ARGS[:2] + (_BEYOND_CATEGORIES,)),
    # A dtype state other than numpy's own for that dtype: wrong size, sub-array, fields.
    "dtype-state-size": _Reduce(_numeric._frombuffer, (RAW, _lying_dtype("U2", (3, "<", None, None, None, 1, 4, 8)),
                                                       (1,), "C")),
    # Slow codecs (punycode is quadratic) and sizes instead of contents.
    "codecs-punycode": _Reduce(__import__("_codecs").encode, ("\u00e9a" * 2000, "punycode")),
    "str-punycode": _Reduce(str, (b"abc-", "punycode")),
    "bytearray-punycode": _Reduce(bytearray, ("\u00e9a", "punycode")),
    "bytes-of-a-size": _Reduce(bytes, (10 ** 12,)),
    # copyreg's reconstructor over a base other than object: base.__new__(cls, state) and
    # base.__init__ of a size, an array of 800 MB left as the memory was, a bytearray of a terabyte.
    "reconstructor-array-of-a-shape": _Reduce(copyreg._reconstructor, (np.ndarray, np.ndarray, (10 ** 8,))),
    "reconstructor-bytearray-of-a-size": _Reduce(copyreg._reconstructor, (bytearray, bytearray, 10 ** 12)),
    # Calls over a range or RangeIndex: a few bytes that ask for as many items as its bounds say.
    "list-of-a-range": _Reduce(list, (range(10 ** 15),)),
    "frame-of-a-range-index": _Reduce(pd.DataFrame, (pd.RangeIndex(10 ** 15),)),
    "index-of-a-range-index": _Reduce(pd.core.indexes.base._new_Index,
                                      (pd.Index, {"data": pd.RangeIndex(10 ** 15), "dtype": "float64"})),
    # ... or nested in the arguments of a pandas call: a multi-index materialises its levels, a
    # frame the rows of a list.
    "multi-index-of-a-range-index-level": _Reduce(pd.core.indexes.base._new_Index, (
        pd.MultiIndex, {"levels": [pd.RangeIndex(10 ** 15)], "codes": [[0]], "names": [None]})),
    "multi-index-of-a-range-level": _Reduce(pd.core.indexes.base._new_Index, (
        pd.MultiIndex, {"levels": [range(10 ** 15)], "codes": [[0]], "names": [None]})),
    "frame-of-a-list-of-a-range": _Reduce(pd.DataFrame, ([range(10 ** 15)],)),
    # One container referred to many times, each reference two bytes: a frame of 20000 rows that
    # are one row of 20000 values, an index of as many references to one tuple (a multi-index of
    # 20000 levels), multi-index codes that are one list; and a frame spreading one value over
    # the rows and columns it names. A few hundred kilobytes that asked for gigabytes.
    "frame-of-one-row-many-times": _Reduce(pd.DataFrame, ([_ROW] * _WIDE,)),
    "index-of-one-tuple-many-times": _Reduce(pd.Index, ([tuple(_ROW)] * _WIDE,)),
    "multi-index-of-one-code-list-many-times": _Reduce(pd.core.indexes.base._new_Index, (
        pd.MultiIndex, {"levels": [[0]] * _WIDE, "codes": [[0] * _WIDE] * _WIDE})),
    "frame-of-one-value-spread": _Reduce(pd.DataFrame, (0.0, _ROW, _ROW)),
    # A frame of 2000 columns whose blocks are one array of 10000 values referred to 2000 times:
    # 160 kilobytes that loaded as a frame of 160 megabytes at its first use (gigabytes with more).
    "frame-of-blocks-over-one-array": _Reduce(copyreg._reconstructor, (pd.DataFrame, object, None), {
        "_mgr": _Reduce(BlockManager, (
            tuple(_Reduce(_unpickle_block, (_ONE_ROW, slice(i, i + 1, 1), 2)) for i in range(2000)),
            [pd.Index(list(range(2000))), pd.RangeIndex(10_000)])),
        "_typ": "dataframe", "_metadata": [], "attrs": {}, "_flags": {"allows_duplicate_labels": True}}),
}


def _arrow_payloads():
    """Arrow text arrays whose lengths, offsets, buffers or types lie, each in the state of a pandas
    Arrow string array (as pandas pickles one). pyarrow's own reconstructor trusts them: the offsets
    past the text or a buffer missing make a later read of the strings leave the buffers."""
    try:
        import pyarrow as pa
    except ImportError:
        return {}
    from pandas.core.arrays.arrow.array import ArrowExtensionArray
    from pandas.core.arrays.string_arrow import ArrowStringArrayNumpySemantics

    def offsets(*values, width="i4"):
        return pa.py_buffer(np.array(values, dtype=width).tobytes())

    def strings(data, dtype=None):
        return _Reduce(copyreg._reconstructor, (ArrowStringArrayNumpySemantics, object, None),
                       {"_pa_array": data, "_dtype": dtype or pd.StringDtype("pyarrow", np.nan)})

    def restored(dtype, length, buffers, null_count=0, offset=0, children=(), dictionary=None):
        return strings(_Reduce(pa.lib._restore_array,
                               ((dtype, length, null_count, offset, list(buffers), list(children), dictionary),)))

    text, bits = pa.py_buffer(b"abcde"), pa.py_buffer(b"\x05")
    # 2000 columns, each its own string array over one Arrow array of 10000 strings that the stream
    # holds once: a frame of 20 million strings from 100 kilobytes.
    column = _Reduce(pa.lib._restore_array, ((pa.large_string(), 10_000, 0, 0, [
        None, offsets(*range(10_001), width="i8"), pa.py_buffer(b"x" * 10_000)], [], None),))
    blocks = tuple(_Reduce(_unpickle_block, (strings(column), slice(i, i + 1, 1), 2)) for i in range(2000))
    valid = (pa.string(), 2, 0, 0, [None, offsets(0, 1, 2), text], [], None)
    return {
        "arrow-offsets-past-the-text": restored(pa.string(), 2, [None, offsets(0, 1, 1 << 30), text]),
        "arrow-length-past-the-offsets": restored(pa.string(), 1000, [None, offsets(0, 1), text]),
        "arrow-offsets-decreasing": restored(pa.string(), 2, [None, offsets(0, 5, 2), text]),
        "arrow-negative-offset": restored(pa.string(), 1, [None, offsets(-8, 1), text]),
        "arrow-slice-past-the-end": restored(pa.string(), 2, [None, offsets(0, 1, 2), text], offset=100),
        "arrow-bitmap-shorter-than-the-length": restored(pa.string(), 100, [bits, offsets(*[0] * 101), text],
                                                         null_count=-1),
        "arrow-buffer-missing": restored(pa.string(), 2, [None, offsets(0, 1, 2)]),
        "arrow-large-string-over-32-bit-offsets": restored(pa.large_string(), 2, [None, offsets(0, 1, 2), text]),
        "arrow-null-count-below-the-bitmap": restored(pa.string(), 3, [bits, offsets(0, 1, 2, 3), text]),
        "arrow-text-not-utf8": restored(pa.string(), 1, [None, offsets(0, 2), pa.py_buffer(b"\xff\xfe")]),
        "arrow-integer-type": restored(pa.int64(), 1, [None, pa.py_buffer(RAW)]),
        "arrow-string-with-children": restored(pa.string(), 2, [None, offsets(0, 1, 2), text], children=[valid]),
        "arrow-string-with-a-dictionary": restored(pa.string(), 2, [None, offsets(0, 1, 2), text], dictionary=valid),
        "arrow-buffer-over-an-object-array": strings(_Reduce(pa.py_buffer, (np.array([None, "a"]),))),
        "arrow-string-array-of-integers": strings([1, 2]),
        "arrow-string-array-with-python-storage": strings(pa.array(["a"]), pd.StringDtype("python")),
        "arrow-dtype-of-no-arrow-type": _Reduce(copyreg._reconstructor, (pd.ArrowDtype, object, None),
                                                {"storage": "pyarrow", "pyarrow_dtype": 5}),
        "arrow-array-of-another-arrow-dtype": _Reduce(copyreg._reconstructor, (ArrowExtensionArray, object, None),
                                                      {"_pa_array": pa.array(["a"]),
                                                       "_dtype": pd.ArrowDtype(pa.large_string())}),
        "frame-of-arrow-string-blocks-over-one-array": _Reduce(
            copyreg._reconstructor, (pd.DataFrame, object, None), {
                "_mgr": _Reduce(BlockManager, (blocks, [pd.Index(list(range(2000))), pd.RangeIndex(10_000)])),
                "_typ": "dataframe", "_metadata": [], "attrs": {}, "_flags": {"allows_duplicate_labels": True}}),
    }


PAYLOADS.update(_arrow_payloads())

# Classes that pandas modules import from elsewhere: a module-wide allowance lets them through.
FOREIGN_GLOBALS = [
    ("pandas.core.frame", "StringIO"),
    ("pandas.core.arrays.categorical", "partial"),
    ("pandas.core.arrays.string_", "Path"),
    ("pandas._libs.tslibs.timezones", "ZoneInfo"),
    ("pandas.core.arrays.arrow.accessors", "ABCMeta"),
    ("functools", "partial"),
    ("numpy", "ObjectDType"),
    ("numpy.dtypes", "ObjectDType"),
    ("builtins", "getattr"),
]


def _newobj(cls_global, args):
    """cls.__new__(cls, *args), the class named by its pickled global (a pickler writes it for no
    foreign object)."""
    return b"\x80\x02c" + cls_global + b"\n" + pickle.dumps(args, protocol=2)[2:-1] + pickle.NEWOBJ + pickle.STOP


class _ManagerStatePickler(pickle.Pickler):
    """Writes the block manager of a frame or series as its class and a state (the managers'
    ``__setstate__`` takes one of a list of blocks and their values) instead of the call pandas
    writes, each block's values being one array of 10000 values."""

    def reducer_override(self, obj):
        if type(obj) not in (BlockManager, SingleBlockManager):
            return NotImplemented
        values = _ONE_ROW if obj.ndim == 2 else _ONE_SERIES
        state = {"axes": list(obj.axes), "blocks": [{"values": values, "mgr_locs": b.mgr_locs.indexer}
                                                    for b in obj.blocks]}
        return copyreg.__newobj__, (type(obj),), (None, None, None, {"0.14.1": state})


def _blocks_by_state(kind):
    """2000 blocks over one array of 10000 values, given to the block manager of a frame or a
    series by its state (the series' copy made each of them)."""
    if kind == "frame":
        blocks = tuple(_unpickle_block(_ONE_ROW, slice(i, i + 1, 1), 2) for i in range(2000))
        data = pd.DataFrame(BlockManager(blocks, [pd.Index(list(range(2000))), pd.RangeIndex(10_000)]))
    else:
        data = pd.Series(_ONE_SERIES)
        block = data._mgr.blocks[0]
        data._mgr.blocks = (block,) * 2000
    out = io.BytesIO()
    _ManagerStatePickler(out, protocol=4).dump(data)
    return out.getvalue()


class _ListArgsPickler(pickle._Pickler):
    """Writes the calls of `_Reduce` objects over the list of their arguments (REDUCE over a list,
    which the interpreter's pure-Python unpickler calls like one over a tuple; no pickler writes it)."""

    def save(self, obj, save_persistent_id=True):
        if isinstance(obj, _Reduce) and len(obj.rv) == 2:
            self.save(obj.rv[0])
            self.save(list(obj.rv[1]))
            self.write(pickle.REDUCE)
            return
        super().save(obj, save_persistent_id)


def payload(name, protocol=4):
    """The pickle bytes of the hostile payload ``name``."""
    if name == "frame-of-blocks-over-one-array-list-args":
        blocks = tuple(_Reduce(_unpickle_block, (_ONE_ROW, slice(i, i + 1, 1), 2)) for i in range(2000))
        stream = io.BytesIO()
        _ListArgsPickler(stream, protocol=2).dump(_Reduce(copyreg._reconstructor, (pd.DataFrame, object, None), {
            "_mgr": _Reduce(BlockManager, (blocks, [pd.Index(list(range(2000))), pd.RangeIndex(10_000)])),
            "_typ": "dataframe", "_metadata": [], "attrs": {}, "_flags": {"allows_duplicate_labels": True}}))
        return stream.getvalue()
    if name == "ndarray-newobj":
        return _newobj(b"numpy\nndarray", ((1,), np.dtype("O"), RAW))
    if name == "tuple-newobj-of-a-range":
        return _newobj(b"builtins\ntuple", (range(10 ** 15),))
    if name == "frame-of-a-billion-rows-given-a-column":  # 8 GB of one value, from the item {"c": 0.0}
        frame = pickle.dumps(pd.DataFrame(index=pd.RangeIndex(10 ** 9)), protocol=2)[:-1]
        return frame + pickle.MARK + pickle.dumps("c", protocol=2)[2:-1] + pickle.dumps(0.0, protocol=2)[2:-1] + \
            pickle.SETITEMS + pickle.STOP
    if name.endswith("-of-blocks-over-one-array-by-state"):
        return _blocks_by_state(name.split("-", 1)[0])
    if name == "bytearray8-of-a-huge-length":  # a bytearray of 2**40 bytes was made before reading
        return b"\x80\x05" + pickle.BYTEARRAY8 + struct.pack("<Q", 2 ** 40) + b"x" + pickle.STOP
    return pickle.dumps(PAYLOADS[name], protocol=protocol)


NAMES = [*PAYLOADS, "ndarray-newobj", "tuple-newobj-of-a-range", "bytearray8-of-a-huge-length",
         "frame-of-a-billion-rows-given-a-column", "frame-of-blocks-over-one-array-by-state",
         "series-of-blocks-over-one-array-by-state", "frame-of-blocks-over-one-array-list-args"]


def global_pickle(module, name):
    """A protocol 0 pickle that names the global ``module.name`` and returns it."""
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n."


_CHILD = textwrap.dedent("""
    import importlib, io, resource, sys
    module, cls = sys.argv[1].rsplit(".", 1)
    unpickler = getattr(importlib.import_module(module), cls)
    # At most 2 GiB more address space than the imports took: a payload that allocates without
    # bound fails with MemoryError instead of taking the machine's memory.
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 2 ** 31, resource.getrlimit(resource.RLIMIT_AS)[1]))
    for position, path in enumerate(sys.argv[2:]):
        print(position, end=" ", flush=True)
        try:
            with open(path, "rb") as fh:
                obj = unpickler(io.BytesIO(fh.read())).load()
            print("loaded", repr(obj)[:80], flush=True)
        except Exception as e:
            print(type(e).__name__, flush=True)
""")


def load_in_child(unpickler, files, timeout=120):
    """{file: outcome} of loading each file with ``unpickler`` (a dotted class name) in a child. The
    child names each file by its position in ``files``, so that a path holding spaces reads back whole."""
    files = [str(f) for f in files]
    run = subprocess.run([sys.executable, "-c", _CHILD, unpickler, *files], capture_output=True,
                         text=True, timeout=timeout)
    assert run.returncode == 0, f"child died ({run.returncode}) after {run.stdout.splitlines()[-1:]}"
    return {files[int(position)]: outcome
            for position, outcome in (line.split(" ", 1) for line in run.stdout.splitlines())}
