"""Matrix profiles (STOMP, STAMP, SCRIMP++), discords, motifs and FLUSS against numpy brute force."""

import importlib.machinery
import importlib.util
import pathlib
import types

import numpy as np
import pytest

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures import Observation
from varnex_ts_libs.deps.tivra.ml import nebrusk

_spec = importlib.util.spec_from_file_location("matrix_profile_reference",
                                               pathlib.Path(__file__).with_name("matrix_profile_reference.py"))
_reference = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_reference)
corrected_arc_curve, matrix_profile = _reference.corrected_arc_curve, _reference.matrix_profile

RNG = np.random.default_rng(11)
WALK = RNG.normal(size=600).cumsum() + 500.0  # an offset far from zero


def _series(values):
    return tivra.observations(np.arange(len(values)) * 3 + 7, np.asarray(values)).to_time_series()


TS = _series(WALK)
REFERENCE = matrix_profile(WALK, 24)


def test_module_is_compiled():
    assert nebrusk.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


EXACT = pytest.mark.parametrize("compute", [
    lambda ts: nebrusk.stomp(ts, 24),
    lambda ts: nebrusk.stamp(ts, 24, 1.0),
    lambda ts: nebrusk.stamp(ts, 24, 1.0, 3),
    lambda ts: nebrusk.scrimp_plus_plus(ts, 24),
    lambda ts: nebrusk.scrimp_plus_plus(ts, 24, 0.5, -1),
], ids=["stomp", "stamp", "stamp-threads", "scrimp", "scrimp-step"])


@EXACT
def test_exact_profiles_equal_brute_force(compute):
    profile, index = compute(TS)
    assert isinstance(profile, list) and isinstance(index, list)
    np.testing.assert_allclose(profile, REFERENCE[0], atol=1e-8)
    np.testing.assert_array_equal(index, REFERENCE[1])


@EXACT
@pytest.mark.parametrize("scale", [1e-300, 1e300])
def test_profiles_do_not_depend_on_the_scale_of_the_values(compute, scale):
    profile, index = compute(_series(scale * WALK))
    np.testing.assert_allclose(profile, REFERENCE[0], atol=1e-6)
    np.testing.assert_array_equal(index, REFERENCE[1])


def test_sampled_and_timed_profiles_bound_the_exact_one_from_above():
    for profile, _ in (nebrusk.stamp(TS, 24), nebrusk.scrimp_plus_plus(TS, 24, 0.25, 0)):
        assert np.all(np.asarray(profile) >= REFERENCE[0] - 1e-8)
        assert np.isfinite(profile).mean() > 0.9
    assert nebrusk.stamp(TS, 24) == nebrusk.stamp(TS, 24)  # the sampled rows are seeded


@EXACT
@pytest.mark.parametrize("offset", [1e8, 1e12])
def test_an_offset_far_above_the_variation_cancels(compute, offset):
    x = WALK - 500.0 + offset
    want_profile, want_index = matrix_profile(x, 24)
    profile, index = compute(_series(x))
    np.testing.assert_allclose(profile, want_profile, atol=1e-8)
    np.testing.assert_array_equal(index, want_index)


def _loud_then_quiet(loud, quiet):
    rng = np.random.default_rng(5)
    return np.r_[loud * rng.normal(size=80), quiet * rng.normal(size=240), loud * rng.normal(size=40)]


def _noise_with_a_nearly_flat_stretch():
    rng = np.random.default_rng(6)
    x = rng.normal(size=360)
    x[120:240] = 1.0 + 1e-13 * rng.normal(size=120)
    return x


@EXACT
@pytest.mark.parametrize("make", [
    lambda: _loud_then_quiet(1e3, 1e-3),
    lambda: _loud_then_quiet(1.0, 1e-9),
    _noise_with_a_nearly_flat_stretch,
], ids=["contrast-1e6", "contrast-1e9", "nearly-flat"])
def test_quiet_windows_next_to_loud_ones_keep_their_own_distances(compute, make):
    # The rounding of the running sums and of the FFT products over the loud values is far larger
    # than the co-moments of the quiet windows: those must be summed directly.
    x = make()
    want_profile, want_index = matrix_profile(x, 24)
    profile, index = compute(_series(x))
    np.testing.assert_allclose(profile, want_profile, atol=1e-8)
    np.testing.assert_array_equal(index, want_index)


def test_a_spent_time_budget_stops_prescrimp_after_its_first_row():
    profile, index = nebrusk.scrimp_plus_plus(TS, 24, 0.25, 0)
    assert np.all(np.asarray(profile) >= REFERENCE[0] - 1e-8)
    # Only row 0's distance profile and the few cells along its best match's diagonal were compared.
    assert np.mean(np.asarray(index) == 0) > 0.95
    full_prescrimp = nebrusk.scrimp_plus_plus(TS, 24, 0.25, 1e9)
    np.testing.assert_allclose(full_prescrimp[0], REFERENCE[0], atol=1e-8)


def test_constant_subsequences():
    x = RNG.normal(size=80)
    x[10:25] = 2.0
    x[50:65] = 2.0
    profile, _ = nebrusk.stomp(_series(x), 8)
    want, _ = matrix_profile(x, 8)
    np.testing.assert_allclose(profile, want, atol=1e-6)
    assert profile[12] == 0.0


@pytest.mark.parametrize("values,m,error", [
    (WALK[:20], 2, ValueError),
    (WALK[:20], 11, ValueError),
    (np.r_[WALK[:20], np.nan], 5, ValueError),
    (np.array(["a"] * 20, dtype=object), 5, TypeError),
    (WALK[:20], 4.5, TypeError),
])
def test_bad_input_is_refused(values, m, error):
    with pytest.raises(error):
        nebrusk.stomp(_series(values), m)


def test_discords_are_the_largest_values_apart():
    profile, _ = REFERENCE
    found = nebrusk.discords(TS, list(profile), 24, 3)
    assert all(isinstance(o, Observation) for o in found) and len(found) == 3
    order = np.argsort(-profile, kind="stable")
    taken = []
    for i in order:
        if all(abs(i - t) > 24 for t in taken):
            taken.append(i)
        if len(taken) == 3:
            break
    assert [o.time_tick for o in found] == [int(i) * 3 + 7 for i in taken]
    assert [o.value for o in found] == [profile[i] for i in taken]
    assert nebrusk.discords(TS, [np.inf, 1.0, np.nan], 0, 5)[0].value == 1.0


def _discords_by_brute_force(profile, zone, k):
    taken = []
    for i in np.argsort(-np.where(np.isfinite(profile), profile, -np.inf), kind="stable"):
        if len(taken) >= k or not np.isfinite(profile[i]):
            break
        if all(abs(int(i) - t) > zone for t in taken):
            taken.append(int(i))
    return taken


@pytest.mark.parametrize("zone, k", [(0.0, 400), (2.5, 400), (0.99, 60), (7.0, 400), (399.0, 10), (1e300, 5),
                                     (np.inf, 5)])
def test_discords_every_zone_and_count(zone, k):
    profile = np.round(RNG.normal(size=400), 1)  # many ties
    profile[[3, 50]] = np.inf, np.nan
    ts = _series(RNG.normal(size=403))
    found = nebrusk.discords(ts, list(profile), zone, k)
    assert [(o.time_tick - 7) // 3 for o in found] == _discords_by_brute_force(profile, zone, k)


def test_discords_of_a_long_profile():
    # All 200000 positions at zone 0: each candidate is checked against the discords taken so far
    # by one look-up, not by a comparison with every one of them.
    profile = RNG.normal(size=200_000)
    found = nebrusk.discords(_series(np.zeros(profile.size + 3)), list(profile), 0, profile.size)
    assert [(o.time_tick - 7) // 3 for o in found] == list(np.argsort(-profile, kind="stable"))


def test_motifs_find_a_planted_repeat_and_its_neighbours():
    x = RNG.normal(size=400)
    shape = np.sin(np.linspace(0, 3 * np.pi, 20))
    for start, scale in ((30, 1.0), (150, 2.0), (260, 0.5), (330, 3.0)):
        x[start:start + 20] = scale * (shape + 0.01 * RNG.normal(size=20))
    ts = _series(x)
    members, distances = nebrusk.motifs(ts, nebrusk.stomp(ts, 20), max_motifs=1)
    assert sorted(members[0]) == [30 * 3 + 7, 150 * 3 + 7, 260 * 3 + 7, 330 * 3 + 7]
    assert distances[0] < 0.5
    members, _ = nebrusk.motifs(ts, nebrusk.stomp(ts, 20), max_motifs=1, n_neighbors=0)
    assert len(members[0]) == 2


def test_fluss_equals_the_corrected_arc_curve():
    x = np.r_[np.sin(np.arange(300) * 0.3), np.sign(np.sin(np.arange(300) * 0.11))] + 0.05 * RNG.normal(size=600)
    _, index = nebrusk.stomp(_series(x), 20)
    for m in (-1, 20):
        np.testing.assert_allclose(nebrusk.fluss(index, m), corrected_arc_curve(index, m))
    curve = np.asarray(nebrusk.fluss(index, 20))
    assert abs(int(curve.argmin()) - 300) < 30


class _Pair:
    def __init__(self, left, right):
        self._left, self._right = left, right

    def left(self):
        return iter(self._left)

    def right(self):
        return iter(self._right)


def _fake_series(calls):
    def entry(name):
        def call(*args):
            calls.append((name, args))
            return _Pair([1.5, 0.25], [7, 3])
        return call

    profiles = types.SimpleNamespace(stamp=entry("stamp"), stomp=entry("stomp"), scrimpPlusPlus=entry("scrimp"))
    ml = types.SimpleNamespace(matrix_profile=types.SimpleNamespace(MatrixProfiles=profiles))
    tsc = types.SimpleNamespace(packages=types.SimpleNamespace(time_series=types.SimpleNamespace(ml=ml)))
    return types.SimpleNamespace(_tsc=tsc, _j_ts="j_ts")


@pytest.mark.parametrize("call,expected", [
    (lambda s: nebrusk.stamp(s, 50), ("stamp", ("j_ts", 50, 0.2))),
    (lambda s: nebrusk.stamp(s, 50, num_threads=0), ("stamp", ("j_ts", 50, None, 0.2, 0))),
    (lambda s: nebrusk.stamp(s, 50, 0.5, 2), ("stamp", ("j_ts", 50, None, 0.5, 2))),
    (lambda s: nebrusk.scrimp_plus_plus(s, 20, runtime=5), ("scrimp", ("j_ts", 20, 0.25, 5))),
])
def test_entries_and_arguments(call, expected):
    calls = []
    assert call(_fake_series(calls)) == ([1.5, 0.25], [7, 3])
    assert calls == [expected]
