"""Every kind of error the native modules refuse a call with reaches Python as the one exception of
its kind, carrying the error's text: an unusable value (or a malformed engine text) as ValueError, a
value of the wrong kind as TypeError, an index outside a sequence as IndexError, an unknown name as
KeyError, and what the state of an engine object does not allow as the engine's EngineError."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs import _engine, _hawkes, _kernels


def _write_after_close(tmp_path):
    stream = _engine.java.io.FileOutputStream(str(tmp_path / "out.txt"))
    stream.close()
    stream.write("x")


CASES = {
    # kernels and Hawkes: refusals of the numeric core and of the argument converters
    "kernel-value": (lambda _: _kernels.fast_periodogram([0.0, 1.0], [1.0], 4.0, 1.0), ValueError,
                     "^time and value arrays differ in length$"),
    "hawkes-value": (lambda _: _hawkes.align_events(np.zeros(2), 0.0, 1.0, 1.0, 1.0, 0, True, 0), ValueError,
                     "^align_events: the grid needs at least one point$"),
    "kernel-type": (lambda _: _kernels.shift_stack(np.ones((2, 2)), [0.5]), TypeError,
                    "^shift_stack: shifts must hold integers$"),
    "kernel-index": (lambda _: _kernels.gather_windows(np.ones((2, 2)), 0, 1, [5], [0]), IndexError,
                     "^column 5 is outside a table of "),
    # engine: refusals of the core and of the bindings
    "engine-value": (lambda _: _engine.set_stream_capacity(0), ValueError, "^the capacity must be at least 1$"),
    "engine-format": (lambda _: _engine.time_series.forecasting.algorithms.arimax.PythonConnector
                      .deserializeAlgorithm("{}"), ValueError, "^malformed engine text: no algorithm type$"),
    "engine-type": (lambda _: _engine.set_stream_capacity("many"), TypeError,
                    "^the capacity must be an integer, got str$"),
    "engine-index": (lambda _: _engine.java.util.ArrayList().get(0), IndexError,
                     "^index 0 out of range for a list of size 0$"),
    "engine-name": (lambda _: _engine.JClass("no.such.Class"), KeyError, "no engine class is named 'no.such.Class'"),
    "engine-state": (_write_after_close, _engine.EngineError, "is closed$"),
}


@pytest.mark.parametrize("label", [("x" + "é" * 40,), ("😀" * 30,), ("中文" * 20,)],
                         ids=["two-byte", "four-byte", "three-byte"])
def test_errors_naming_a_caller_value_are_raised_whole(label):
    """A text of an error cut in the middle of a character (the refused value's text is cut after 60
    characters), read as strict UTF-8, raised UnicodeDecodeError in place of the error."""
    import pandas as pd

    with pytest.raises(TypeError, match=r"^a column label cannot hold a value of type 'tuple' \(") as caught:
        tivra.time_series(pd.DataFrame({label: [1.0, 2.0]}))
    assert caught.value.args[0].endswith(repr(label)[:60] + ")")


class _NoRepr:
    def __repr__(self):
        raise RuntimeError("no text")


def _keyed():
    return tivra.lendrova({"a": tivra.time_series(np.arange(3.0))}).materialize()


@pytest.mark.parametrize("call,error,text", [
    (lambda key: _keyed()[key], KeyError, "<unprintable _NoRepr object>"),
    (lambda key: _keyed()._j_bound_mts.getAnnotations(key), KeyError, "<unprintable _NoRepr object>"),
    (lambda key: _engine.java.util.HashMap()[key], KeyError, "<unprintable _NoRepr object>"),
    (lambda key: tivra.time_series(np.array([key, key], dtype=object)), TypeError,
     r"cannot hold a value of type '_NoRepr' \(<unprintable _NoRepr"),
], ids=["keyed-get", "keyed-annotations", "engine-map", "strict-values"])
def test_errors_naming_a_value_without_text_are_raised(call, error, text):
    # The failure of the value's own __repr__ took the place of the error naming it.
    with pytest.raises(error, match=text):
        call(_NoRepr())


def test_error_texts_of_bytes_that_are_no_utf8_are_raised_with_replacement_characters(tmp_path):
    missing = os.fsencode(tmp_path) + b"/model\xff.txt"
    with pytest.raises(ValueError, match="cannot open the file '.*/model\ufffd.txt'"):
        _engine.time_series.transforms.forecastors.PythonConnector.readForecastingModel(missing)


@pytest.mark.parametrize("name", list(CASES))
def test_each_error_kind_reaches_python_as_its_exception(name, tmp_path):
    call, error, text = CASES[name]
    with pytest.raises(error, match=text) as caught:
        call(tmp_path)
    assert type(caught.value) is error


def test_engine_error_is_its_own_exception():
    assert issubclass(_engine.EngineError, Exception)
    assert not issubclass(_engine.EngineError, (ValueError, TypeError, LookupError, RuntimeError))


NONE_AS_INSTANCE = textwrap.dedent(r"""
    import types
    from varnex_ts_libs import _engine, _hawkes, _kernels

    seen, methods = set(), []

    def walk(module):
        if id(module) in seen:
            return
        seen.add(id(module))
        for value in vars(module).values():
            if isinstance(value, types.ModuleType) and value.__name__.startswith(module.__name__ + "."):
                walk(value)
            elif isinstance(value, type) and id(value) not in seen:
                seen.add(id(value))
                for name, member in vars(value).items():
                    if isinstance(member, property):
                        methods.extend((f"{value.__name__}.{name}", f) for f in (member.fget, member.fset) if f)
                    elif callable(member) and not isinstance(member, (type, staticmethod)) and name != "__init__":
                        methods.append((f"{value.__name__}.{name}", getattr(value, name)))

    for module in (_engine, _hawkes, _kernels):
        walk(module)
    accepted = []
    for name, method in methods:
        typed = "(self: varnex_ts_libs." in (method.__doc__ or "")  # the instance is of a bound class
        for extra in range(4):  # whatever the method's arity, one of these calls has it
            try:
                method(None, *[0] * extra)
            except TypeError:
                pass
            except Exception:  # a method that reads its instance as a Python object (enums)
                accepted += [name] if typed else []
            else:
                accepted += [name] if typed else []
    print(len(methods), sorted(set(accepted)))
""")


def test_methods_refuse_none_as_their_instance():
    # Called on the class with None for the instance, every method, special method and property
    # accessor of the native classes raises TypeError; a method bound without named arguments
    # used to run on a null object and crash the process (here: a child interpreter).
    run = subprocess.run([sys.executable, "-c", NONE_AS_INSTANCE], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    count, accepted = run.stdout.split(" ", 1)
    assert int(count) > 300
    assert accepted.strip() == "[]"


PICKLE_EVERY_PROTOCOL = textwrap.dedent(r"""
    import pickle
    from varnex_ts_libs._engine import time_series

    pair = time_series.core.utils.Pair(1, 2)
    base = type(pair).__mro__[-2]  # the common base of the bound classes
    outcomes = []
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            pickle.dumps(pair, protocol)
        except TypeError:
            outcomes.append("TypeError")
        else:
            outcomes.append("pickled")
    try:
        base()
    except TypeError as error:
        outcomes.append(str(error))
    print(outcomes)
""")


def test_bound_objects_without_pickling_refuse_every_protocol_with_type_error():
    # Protocols 0 and 1 build an object's state by calling its first built-in base on it; the
    # bound classes' common base threw a C++ exception out of its constructor there and the
    # process ended. Every protocol now raises TypeError, as protocols 2 and up always did.
    run = subprocess.run([sys.executable, "-c", PICKLE_EVERY_PROTOCOL], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == str(["TypeError"] * 6 + ["cannot create 'pybind11_object' instances"])
