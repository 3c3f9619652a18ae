"""Signals whose handlers raise (Ctrl-C's KeyboardInterrupt, an application's handler of SIGTERM) end
long native calls at the engine's next check instead of once the call is done; the interrupted call
leaves its object as it was, and the object and the call work again afterwards.

Each signal arrives through a chain of built-in calls (``map`` over ``operator.call``), marked as
arrived by ``_thread.interrupt_main`` with no Python code between it and the native call: its handler
runs inside the call when the engine checks, and only after the call and the rest of the chain
otherwise."""

import _thread
import functools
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


@SIGNALS
@pytest.mark.parametrize("make", [
    lambda: forecasters.auto(800),
    lambda: forecasters.arima(min_training_data=800),
    lambda: forecasters.bats(800),
], ids=["auto", "arima", "bats"])
def test_an_interrupted_fit_leaves_the_model_as_it_was(make, signum, handler, raised):
    t = np.arange(SEASONAL.size)
    model = make()
    model.update_model(t[:500], SEASONAL[:500])
    before = model.__getstate__()
    assert _ends_inside(functools.partial(model.update_model, t[500:], SEASONAL[500:]), signum, handler, raised)
    assert model.__getstate__() == before
    model.update_model(t[500:], SEASONAL[500:])
    reference = make()
    reference.update_model(t, SEASONAL)
    assert model.__getstate__() == reference.__getstate__()
    assert model.forecast_at(1210) == reference.forecast_at(1210)
