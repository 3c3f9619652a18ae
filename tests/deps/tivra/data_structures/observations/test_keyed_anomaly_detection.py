"""Anomaly detection that trains its forecasting model, applied to keyed collections and keyed streams:
each key learns on a copy of the model of its own, taken when the key is first met and kept for the
key's later batches; a series on its own trains the caller's model."""

import copy

import numpy as np
import pytest

from varnex_ts_libs.deps import tivra
from varnex_ts_libs.deps.tivra import forecasters
from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries
from varnex_ts_libs.deps.tivra.functions import transformers as tr

KEYS = 8
SEASON = 12
Y = 5 + np.sin(np.arange(400) * 2 * np.pi / SEASON) + np.random.default_rng(11).normal(scale=0.05, size=400)


def trained_model():
    model = forecasters.hws(samples_per_season=SEASON, initial_training_seasons=8)
    model.update_model(np.arange(96), Y[:96])
    return model


def keyed_items(separate):
    """(key, tick, value) in tick order: key k from tick 96 (or, separate, from 96 + 36 k) for 36
    ticks, on the same seasonal curve with raised values of its own."""
    items = []
    for k in range(KEYS):
        ticks = np.arange(36) + 96 + (36 * k if separate else 0)
        values = Y[ticks] + 0.02 * k
        values[[(3 * k) % 36, (5 * k + 7) % 36]] += 2.0 + 0.1 * k
        items += [("key%d" % k, int(t), float(v)) for t, v in zip(ticks, values)]
    items.sort(key=lambda item: item[1])
    return items


def by_key(items):
    """key -> (ticks, values), the keys in the order they first come."""
    out = {}
    for key in dict.fromkeys(item[0] for item in items):
        ticks, values = zip(*[item[1:] for item in items if item[0] == key])
        out[key] = (np.array(ticks), np.array(values))
    return out


def keyed_collection(items):
    return tivra.lendrova({k: tivra.observations(t, v).to_time_series() for k, (t, v) in by_key(items).items()})


def detected(observations):
    return [(t, tuple(np.atleast_1d(v))) for t, v in observations._raw_iter()]


def alone(model, info, items):
    """Each key's result on a series of its own, against a fresh copy of `model`."""
    out = {}
    for k, (t, v) in by_key(items).items():
        detect = tr.detect_anomalies(copy.copy(model), 0.99, update_model=True, info=info)
        series = tivra.observations(t, v).to_time_series()
        out[k] = detected(BoundTimeSeries(series._tsc, series._j_ts.transform(detect)))
    return out


@pytest.mark.parametrize("info", [False, True], ids=["values", "info"])
@pytest.mark.parametrize("separate", [False, True], ids=["shared_ticks", "separate_ranges"])
def test_each_key_learns_on_a_copy_of_the_model_of_its_own(separate, info):
    items = keyed_items(separate)
    model = trained_model()
    want = alone(model, info, items)
    assert all(len(found) >= 2 for found in want.values())  # the raised values, each key its own

    detect = tr.detect_anomalies(model, 0.99, update_model=True, info=info)
    got = {k: detected(obs) for k, obs in keyed_collection(items).materialize().transform(detect).items()}
    assert got == want
    assert model.last_time_updated == 95 and model.__getstate__() == trained_model().__getstate__()

    # Through the lazy keyed series, with a transform of its own: the same.
    detect = tr.detect_anomalies(model, 0.99, update_model=True, info=info)
    got = {k: detected(obs) for k, obs in keyed_collection(items).transform(detect).materialize().items()}
    assert got == want


@pytest.mark.parametrize("sizes,gaps", [([1], 0), ([7, 1, 30, 2], 2)], ids=["one_at_a_time", "uneven"])
def test_a_keyed_stream_in_pieces_keeps_each_keys_model_from_batch_to_batch(sizes, gaps, chunked_stream, drain,
                                                                            rows):
    items = keyed_items(False)
    model = trained_model()
    want = keyed_collection(items).materialize().transform(tr.detect_anomalies(model, 0.99, update_model=True))
    detect = tr.detect_anomalies(model, 0.99, update_model=True, info=True)
    want_info = keyed_collection(items).materialize().transform(detect)
    detect = tr.detect_anomalies(model, 0.99, update_model=True)
    got = drain(multi_series.transform(detect) for multi_series in chunked_stream(items, sizes, gaps))
    assert got == {k: rows(obs) for k, obs in want.items()}
    detect = tr.detect_anomalies(model, 0.99, update_model=True, info=True)
    got = drain(multi_series.transform(detect) for multi_series in chunked_stream(items, sizes[::-1], gaps))
    assert got == {k: rows(obs) for k, obs in want_info.items()}
    assert model.__getstate__() == trained_model().__getstate__()


def test_a_series_on_its_own_trains_the_callers_model():
    model, reference = trained_model(), trained_model()
    detect = tr.detect_anomalies(model, 0.99, update_model=True)
    for start in (96, 120):  # two batches, the second continuing the model the first trained
        ticks = np.arange(start, start + 24)
        tivra.observations(ticks, Y[ticks]).to_time_series()._j_ts.transform(detect).materialize()
    reference.update_model(np.arange(96, 144), Y[96:144])
    assert model.last_time_updated == 143 and model.__getstate__() == reference.__getstate__()
