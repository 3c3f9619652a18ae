"""Ctrl-C ends long native calls at the engine's next check instead of once the call is done, and so
does any signal whose handler raises in the computations that hold no engine object (matrix
profiles); the interrupted call leaves its object as it was, and the object and the call work again
afterwards. A fit holds its model: the handlers of the caller's own run once it has returned, so that
a handler may use the model.

Each signal arrives through a chain of built-in calls (``map`` over ``operator.call``), marked as
arrived by ``_thread.interrupt_main`` with no Python code between it and the native call: its handler
runs inside the call when the engine checks, and only after the call and the rest of the chain
otherwise."""

import _thread
import functools
import subprocess
import sys
import textwrap
import operator
import signal

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.ml import nebrusk


class Terminated(Exception):
    """What the application's handler of SIGTERM raises."""


def _raise_terminated(signum, frame):
    raise Terminated(signum)


SIGNALS = pytest.mark.parametrize("signum, handler, raised", [
    (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    (signal.SIGTERM, _raise_terminated, Terminated),
], ids=["SIGINT", "SIGTERM"])


def _ends_inside(call, signum, handler, raised):
    """Whether the exception of `signum`'s handler, the signal marked as arrived just before `call`,
    ended the call (True) or came only once the call had returned (False)."""
    before = signal.signal(signum, handler)
    returned = []
    chain = [functools.partial(_thread.interrupt_main, signum), call, functools.partial(returned.append, True)]
    try:
        with pytest.raises(raised):
            list(map(operator.call, chain))
    finally:
        signal.signal(signum, before)
    return not returned


RNG = np.random.default_rng(4)
WALK = RNG.normal(size=12000).cumsum()
TS = tivra.observations(np.arange(WALK.size), WALK).to_time_series()


@SIGNALS
@pytest.mark.parametrize("call", [
    functools.partial(nebrusk.stomp, TS, 32),
    functools.partial(nebrusk.stamp, TS, 32, 0.5),
    functools.partial(nebrusk.scrimp_plus_plus, TS, 32),
], ids=["stomp", "stamp", "scrimp"])
def test_long_engine_calls_end_at_the_signal_and_run_again(call, signum, handler, raised):
    assert _ends_inside(call, signum, handler, raised)
    assert call() == call()  # and again, whole


SEASONAL = 50 + 0.01 * np.arange(1200) + 8 * np.sin(2 * np.pi * np.arange(1200) / 24) + RNG.normal(size=1200)


@pytest.mark.parametrize("make", [
    lambda: forecasters.auto(800),
    lambda: forecasters.arima(min_training_data=800),
    lambda: forecasters.bats(800),
], ids=["auto", "arima", "bats"])
def test_an_interrupted_fit_leaves_the_model_as_it_was(make):
    t = np.arange(SEASONAL.size)
    model = make()
    model.update_model(t[:500], SEASONAL[:500])
    before = model.__getstate__()
    assert _ends_inside(functools.partial(model.update_model, t[500:], SEASONAL[500:]), signal.SIGINT,
                        signal.default_int_handler, KeyboardInterrupt)
    assert model.__getstate__() == before
    model.update_model(t[500:], SEASONAL[500:])
    reference = make()
    reference.update_model(t, SEASONAL)
    assert model.__getstate__() == reference.__getstate__()
    assert model.forecast_at(1210) == reference.forecast_at(1210)


HANDLER_USES_THE_MODEL = textwrap.dedent("""
    import _thread, functools, operator, signal, numpy as np
    from varnex_ts_libs.deps.tivra import forecasters
    t = np.arange(1200)
    y = 50 + 5 * np.sin(t / 5) + np.random.default_rng(1).normal(size=1200)
    forecasters.auto(800).update_model(t[:10], y[:10])  # the first call's imports run Python code
    model = forecasters.auto(800)
    def handler(signum, frame):
        print(model.is_initialized(), len(model.__getstate__()["j_fm"]) > 5000, flush=True)
        raise SystemExit(3)
    signal.signal(signal.SIGTERM, handler)
    list(map(operator.call, [functools.partial(_thread.interrupt_main, signal.SIGTERM),
                             functools.partial(model.update_model, t, y)]))
""")


def test_a_handler_that_uses_the_model_runs_once_its_fit_has_returned():
    """The handler reads the model being fitted: it runs after the fit, on the fitted model (run
    inside the fit, it would wait for the model's lock for good)."""
    proc = subprocess.run([sys.executable, "-c", HANDLER_USES_THE_MODEL], capture_output=True, text=True,
                          timeout=300)
    assert (proc.returncode, proc.stdout.split()) == (3, ["True", "True"]), proc.stderr[-2000:]
