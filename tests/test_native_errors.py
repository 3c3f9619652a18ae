"""Every kind of error the native modules refuse a call with reaches Python as the one exception of
its kind, carrying the error's text: an unusable value (or a malformed engine text) as ValueError, a
value of the wrong kind as TypeError, an index outside a sequence as IndexError, an unknown name as
KeyError, and what the state of an engine object does not allow as the engine's EngineError."""

import numpy as np
import pytest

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


@pytest.mark.parametrize("name", list(CASES))
def test_each_error_kind_reaches_python_as_its_exception(name, tmp_path):
    call, error, text = CASES[name]
    with pytest.raises(error, match=text) as caught:
        call(tmp_path)
    assert type(caught.value) is error


def test_engine_error_is_its_own_exception():
    assert issubclass(_engine.EngineError, Exception)
    assert not issubclass(_engine.EngineError, (ValueError, TypeError, LookupError, RuntimeError))
