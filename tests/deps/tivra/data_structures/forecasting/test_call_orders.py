"""Seeded random orders of calls on the forecasting models: single and batched updates, forecasts,
copies and pickles taken mid-stream, resets and refused updates. Checked against a twin kept in
step (a copy or a pickle, bit-identical answers and the same gap words), against a new model fed
the history since the last reset, and against the same question asked twice."""

import copy
import math
import pickle
import random
import warnings

import numpy as np
import pytest

from varnex_ts_libs.deps.tivra import forecasters

KINDS = {
    "hw": lambda: forecasters.hws(samples_per_season=6, initial_training_seasons=2),
    "hw-multiplicative": lambda: forecasters.hws(samples_per_season=6, initial_training_seasons=2,
                                                 algorithm_type="multiplicative"),
    "hw-selector": lambda: forecasters.hws(is_season_length=False, number_of_samples=20),
    "arima": lambda: forecasters.arima(min_training_data=12),
    "arma": lambda: forecasters.arma(min_training_data=12),
    "auto": lambda: forecasters.auto(12),
    "bats": lambda: forecasters.bats(20),
}
REFUSED = {
    "nan": lambda t: (t + 1, float("nan")),
    "infinite in a batch": lambda t: ([t + 1, t + 2], [1.0, float("inf")]),
    "ticks out of order": lambda t: ([t + 2, t + 1], [1.0, 2.0]),
    "a tick already fed": lambda t: (t, 1.0),
}


def _value(t, rng):
    return 10 + 3 * math.sin(2 * math.pi * t / 6) + rng.random()


def _answers(model):
    """Everything the model tells without changing: state, forecasts and bounds one and three steps on."""
    last = model.last_time_updated
    out = [model.is_initialized(), last, model.average_interval, str(model)]
    for ahead in (1, 3):
        bounds = model.bounds_at(last + ahead, 0.9)
        out += [model.forecast_at(last + ahead), bounds.value, bounds.lower_bound, bounds.upper_bound]
    return np.array(out[4:], dtype=float), out[:4]


def _same(a, b):
    return np.array_equal(a[0], b[0], equal_nan=True) and a[1] == b[1]


def _gap_words(update, *args):
    with warnings.catch_warnings(record=True) as told:
        warnings.simplefilter("always")
        update(*args)
    return sum("regularly spaced" in str(w.message) for w in told)


def _twin_of(model, rng):
    return rng.choice([copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m))])(model)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("kind", KINDS)
def test_random_call_orders_keep_the_twin_and_the_history(kind, seed):
    rng = random.Random(seed)
    make = KINDS[kind]
    model = make()
    twin = _twin_of(model, rng)
    history, t = [], 0
    for _ in range(40):
        op = rng.choice(["one", "one", "batch", "ask", "copy", "pickle", "reset", "refused", "rebuilt"])
        if op == "one":
            t += rng.choice([1, 1, 1, 2])
            v = _value(t, rng)
            assert _gap_words(model.update_model, t, v) == _gap_words(twin.update_model, t, v), op
            history.append((t, v))
        elif op == "batch":
            ticks = list(range(t + 1, t + 1 + rng.randint(1, 15)))
            values = [_value(tick, rng) for tick in ticks]
            t = ticks[-1]
            words = _gap_words(model.update_model, ticks, values)
            assert words == sum(_gap_words(twin.update_model, a, b) for a, b in zip(ticks, values)), op
            history += zip(ticks, values)
        elif op == "ask":
            answers = _answers(model)
            assert _same(answers, _answers(model)) and _same(answers, _answers(twin)), op
        elif op == "copy":
            twin = _twin_of(model, rng)
        elif op == "pickle":
            model = pickle.loads(pickle.dumps(model))
        elif op == "reset":
            model.reset_model()
            twin.reset_model()
            history, t = [], rng.choice([t, -5])
            assert _same(_answers(model), _answers(make())), op
        elif op == "refused":
            before = _answers(model)
            refused = [name for name in REFUSED if history or name != "a tick already fed"]
            with pytest.raises(ValueError):
                model.update_model(*REFUSED[rng.choice(refused)](t))
            assert _same(_answers(model), before), op
        elif op == "rebuilt":
            rebuilt = make()
            if history:
                _gap_words(rebuilt.update_model, [a for a, _ in history], [b for _, b in history])
            assert np.array_equal(_answers(model)[0], _answers(rebuilt)[0], equal_nan=True), op
