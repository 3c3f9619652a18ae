"""k-Shape clustering (pivunak.fit, Nubrosta) against a numpy transcription and scikit-learn's silhouette."""

import copy
import fcntl
import importlib.machinery
import importlib.util
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest
from sklearn.metrics import adjusted_rand_score, silhouette_samples

import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.data_structures.ml.clustering.Nubrosta import Nubrosta
from varnex_ts_libs.deps.tivra.data_structures.ml.clustering.Prandelik import Prandelik
from varnex_ts_libs.deps.tivra.ml.clustering import pivunak

_spec = importlib.util.spec_from_file_location("kshape_reference", pathlib.Path(__file__).with_name("kshape_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

X = ref.shapes(48, 40)
KEYS = ["s%02d" % i for i in range(len(X))]


def _keyed(rows, keys=KEYS):
    return tivra.lendrova({k: tivra.observations(np.arange(rows.shape[1]), r).to_time_series()
                           for k, r in zip(keys, rows)})


MTS = _keyed(X)


def _labels(model):
    labels = model._j_model.getLabels()
    return np.array([labels[k] for k in KEYS])


def _centroids(model):
    return np.array([model.centroids[str(j)].to_numpy()[1] for j in range(len(model.centroids))])


def test_modules_are_compiled():
    for module in (pivunak, importlib.import_module(Nubrosta.__module__), importlib.import_module(Prandelik.__module__)):
        assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


# k = 6 on 48 series empties clusters (zero) and merges and bisects clusters (random) on the way.
@pytest.mark.parametrize("strategy,k", [("plusplus", 4), ("random", 4), ("zero", 4), ("random", 6), ("zero", 6)])
@pytest.mark.parametrize("use_eigen", [True, False])
def test_equal_seeds_give_the_clusters_of_the_numpy_transcription(strategy, k, use_eigen):
    model = pivunak.fit(MTS, k, 3, use_eigen=use_eigen, init_strategy=strategy)
    labels, centroids, ss = ref.k_shape(X, k, 3, use_eigen, strategy)
    assert isinstance(model, Nubrosta)
    np.testing.assert_array_equal(_labels(model), labels)
    np.testing.assert_allclose(_centroids(model), centroids, atol=1e-8)
    assert model.sum_squares == pytest.approx(ss, rel=1e-9)
    assert list(model.centroids) == [str(j) for j in range(k)]


FAMILIES = ref.shapes(120, 64, seed=5)  # series i belongs to shape family i % 4


@pytest.mark.parametrize("strategy,runs", [("plusplus", 1), ("plusplus", 5), ("random", 1), ("random", 5)])
def test_shape_families_are_recovered_whole(strategy, runs):
    keys = ["f%03d" % i for i in range(len(FAMILIES))]
    model = pivunak.fit(_keyed(FAMILIES, keys), 4, runs, init_strategy=strategy)
    labels = model._j_model.getLabels()
    found = [labels[k] for k in keys]
    assert adjusted_rand_score(np.arange(len(FAMILIES)) % 4, found) == pytest.approx(1.0)


# 300 series of 256 points, series i of family i % 4: the benchmark's set (sine, square wave, saw tooth,
# double-frequency cosine) and one with a noise pattern as its fourth family; drawn from data seed 0 unless a
# case names another.
FAMILY_GENERATORS = {"shapes": ref.shapes, "noise pattern": ref.mixed_shapes}
FAMILY_SETS = {name: generate(300, 256) for name, generate in FAMILY_GENERATORS.items()}
FAMILY_MTS = {}


def _family_rows(name, seed=0):
    return FAMILY_SETS[name] if seed == 0 else FAMILY_GENERATORS[name](300, 256, seed=seed)


def _family_labels(name, k, runs, strategy, seed=0):
    rows = _family_rows(name, seed)
    keys = ["m%03d" % i for i in range(len(rows))]
    if (name, seed) not in FAMILY_MTS:
        FAMILY_MTS[name, seed] = _keyed(rows, keys)
    labels = pivunak.fit(FAMILY_MTS[name, seed], k, runs, init_strategy=strategy)._j_model.getLabels()
    return np.array([labels[key] for key in keys]), np.arange(len(rows)) % 4


# A single run from random seeds, and from ++ seeds on data seeds 0, 1, 3 and 4 of the shapes, used to keep two
# clusters on one family and one over two families; a cluster that empties makes a run draw its seeds again.
@pytest.mark.parametrize("name,seed,strategy,runs", [
    (name, 0, strategy, runs) for name in FAMILY_SETS
    for strategy, runs in [("plusplus", 1), ("plusplus", 5), ("random", 1), ("random", 5), ("zero", 1), ("zero", 5)]
] + [("shapes", seed, "plusplus", 1) for seed in (1, 3, 4)])
def test_shape_families_of_shifted_series_are_recovered(name, seed, strategy, runs):
    found, family = _family_labels(name, 4, runs, strategy, seed)
    assert adjusted_rand_score(family, found) >= 0.95


# From random seeds, eight clusters used to leave one series alone (a seed or an emptied cluster's refill); from
# ++ seeds an outlier seed stayed alone on data seed 1 of the shapes and 3, 5 and 8 of the noise pattern set, and
# on data seed 4 of the noise pattern set a series stayed alone, its cluster's centroid not among the nearest two.
@pytest.mark.parametrize("name,seed,strategy,runs", [
    (name, 0, strategy, runs) for name in FAMILY_SETS
    for strategy, runs in [("plusplus", 5), ("random", 1), ("random", 5), ("zero", 5)]
] + [("shapes", 1, "plusplus", 5)] + [("noise pattern", seed, "plusplus", 5) for seed in (3, 4, 5, 8)])
def test_more_clusters_than_families_split_families_and_hold_no_single_series(name, seed, strategy, runs):
    found, family = _family_labels(name, 8, runs, strategy, seed)
    assert np.bincount(found, minlength=8).min() >= 2
    assert all(len(set(family[found == c])) == 1 for c in range(8))  # each cluster within one family


@pytest.mark.parametrize("strategy,seed", [("random", 0), ("plusplus", 3)])
def test_a_seed_gives_the_same_clusters_on_any_number_of_threads(monkeypatch, strategy, seed):
    rows = _family_rows("noise pattern", seed)
    keys = ["m%03d" % i for i in range(len(rows))]
    fits = []
    for threads in ("1", "3", "1"):
        monkeypatch.setenv("VARNEX_NUM_THREADS", threads)
        model = pivunak.fit(_keyed(rows, keys), 8, 3, init_strategy=strategy)
        labels = model._j_model.getLabels()
        fits.append(([labels[key] for key in keys], _centroids(model), model.sum_squares))
    for labels, centroids, ss in fits[1:]:
        assert labels == fits[0][0]
        np.testing.assert_array_equal(centroids, fits[0][1])
        assert ss == fits[0][2]


_MANY_RUNS = """
import resource
import numpy as np
import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml.clustering import pivunak
rows = np.random.default_rng(0).normal(size=(3, 8))
mts = tivra.lendrova({str(i): tivra.observations(np.arange(8), r).to_time_series() for i, r in enumerate(rows)})
few = pivunak.fit(mts, 2, 10)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
many = pivunak.fit(mts, 2, 300000)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024, many.sum_squares <= few.sum_squares)
"""


def test_many_runs_keep_no_state_per_run():
    # Every run's labels, centroids and distances were kept until the best was picked: 300000 runs
    # of three series of eight values took over 100 MB more (ten million runs a few gigabytes).
    proc = subprocess.run([sys.executable, "-c", _MANY_RUNS], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    grown_mb, not_worse = proc.stdout.split()
    assert int(grown_mb) < 30 and not_worse == "True"


def test_silhouettes_equal_scikit_learn_on_the_sbd_matrix():
    model = pivunak.fit(MTS, 3, 2)
    want = silhouette_samples(ref.sbd_matrix(ref.zscore(X)), _labels(model), metric="precomputed")
    np.testing.assert_allclose(np.asarray(model.silhouette_coefficients), want, atol=1e-9)


def test_scores_and_distances():
    model = pivunak.fit(MTS, 4, 2)
    Z, centroids = ref.zscore(X), _centroids(model)
    obs = tivra.observations(np.arange(40), X[5])
    score = np.asarray(model.score(obs))
    np.testing.assert_allclose(score, [ref.sbd(c, Z[5])[0][0] for c in centroids], atol=1e-10)
    assert np.asarray(model.score(obs, 1)).shape == (4,)  # only True itself selects the silhouette
    with_sil = model.score(obs, with_silhouette=True)
    assert isinstance(with_sil, tuple) and np.allclose(np.asarray(with_sil[0]), score)
    labels = _labels(model)
    own = int(score.argmin())
    d = ref.sbd(Z[5], Z)[0]
    a = d[labels == own].mean()
    b = min(d[labels == j].mean() for j in range(4) if j != own)
    assert with_sil[1] == pytest.approx((b - a) / max(a, b), abs=1e-9)
    intra = np.asarray(model.intra_cluster_distances)
    own_d = np.array([ref.sbd(centroids[labels[i]], Z[i])[0][0] for i in range(len(Z))])
    np.testing.assert_allclose(intra, [own_d[labels == j].mean() for j in range(4)], atol=1e-10)
    inter = np.array([np.asarray(row) for row in model.inter_cluster_distances])
    assert inter.shape == (4, 4) and np.allclose(inter, inter.T) and np.all(np.diag(inter) == 0)



@pytest.mark.parametrize("rows,k", [
    ([[1, 2, 4, -2, 0, 3], [-2, 1, 7, -11, -5, 4], [4, -4, -4, -8, -2, 4]], 3),  # the first two of one shape
    ([[4, -5, 7], [2, -4, 4], [6, -3, 9], [3, 0, 4]], 2),  # four series of one shape
])
def test_series_of_one_shape_keep_distances_at_least_0_and_silhouettes_within_1(rows, k):
    # The FFTs left the distance of two series of one shape at -2e-16; silhouettes of such noise
    # over noise came out 1.5 and 3.
    X = np.array(rows, dtype=float)
    model = pivunak.fit(_keyed(X, ["a", "b", "c", "d"][:len(X)]), k, 1)
    for row in X:
        scores, silhouette = model.score(tivra.observations(np.arange(X.shape[1]), row), with_silhouette=True)
        assert min(scores) >= 0 and -1 <= silhouette <= 1
    assert min(model.intra_cluster_distances) >= 0 and model.sum_squares >= 0
    assert all(min(row) >= 0 for row in model.inter_cluster_distances)
    assert all(-1 <= s <= 1 for s in model.silhouette_coefficients)


@pytest.mark.parametrize("scale", [1e300, 1e200, 1e-200, 1e-300])
def test_clusters_and_scores_do_not_depend_on_the_scale_of_the_values(scale):
    # The squares of values this large overflowed (of values this small underflowed): every series was
    # z-normalised to zeros, and every distance and the sum of squares came out 0.
    model, scaled = pivunak.fit(MTS, 4, 2), pivunak.fit(_keyed(X * scale), 4, 2)
    np.testing.assert_array_equal(_labels(scaled), _labels(model))
    assert scaled.sum_squares == pytest.approx(model.sum_squares, rel=1e-12) and model.sum_squares > 0
    np.testing.assert_allclose(np.asarray(scaled.score(tivra.observations(np.arange(40), X[5] * scale))),
                               np.asarray(model.score(tivra.observations(np.arange(40), X[5]))), rtol=1e-12)


def _copies_and_reverse(length):
    """Two copies of a noisy seasonal series and the series reversed: a cluster of identical members."""
    t = np.arange(120)
    y = (3 * np.sin(2 * np.pi * t / 12) + 0.02 * t + np.random.default_rng(0).normal(0, 1, t.size))[:length]
    return np.array([y, y, y[::-1]])


@pytest.mark.parametrize("length", [48, 20], ids=["Lanczos", "dense"])
@pytest.mark.parametrize("offset,scale", [(0.0, 1.0), (1.0, 1.0), (10.0, 1.0), (1e6, 1.0), (0.0, 1e-3)])
def test_a_cluster_of_identical_members_has_their_shape_as_centroid(length, offset, scale):
    # Above 32 values, the Lanczos iteration on the members' Gram matrix of rank one threw
    # "TridiagEigen: eigen decomposition failed" (offset 0, 1e6, scale 1e-3) or returned a centroid of
    # rounding noise, 0.18 away from its own members (offset 1) and 0.09 (offset 10).
    rows = _copies_and_reverse(length) * scale + offset
    model = pivunak.fit(_keyed(rows, ["a", "b", "c"]), 2, 3)
    plain = pivunak.fit(_keyed(_copies_and_reverse(length), ["a", "b", "c"]), 2, 3)
    for row, plain_row in zip(rows, _copies_and_reverse(length)):
        scores = np.asarray(model.score(tivra.observations(np.arange(length), row)))
        assert min(scores) == pytest.approx(0.0, abs=1e-9)
        np.testing.assert_allclose(
            scores, np.asarray(plain.score(tivra.observations(np.arange(length), plain_row))), atol=1e-9)


@pytest.mark.parametrize("length,copies", [(36, 40), (48, 50)])
def test_more_identical_members_than_values_have_their_shape_as_centroid(length, copies):
    # The Lanczos iteration returned a vector of its rounding noise as the centroid of the copies,
    # 0.49 (0.65) away from each of them.
    y = np.random.default_rng(0).normal(0, 1, length)
    rows = np.array([y + i for i in range(copies)] + [y[::-1]])
    model = pivunak.fit(_keyed(rows, ["a%02d" % i for i in range(copies)] + ["z"]), 2, 2)
    for row in rows[[0, copies // 2, -1]]:
        assert min(model.score(tivra.observations(np.arange(length), row))) == pytest.approx(0.0, abs=1e-9)


def test_explore_takes_the_range_in_either_order_and_picks_the_least_sum_of_squares():
    best = pivunak.fit(MTS, [2, 5], 2)
    sums = {k: ref.k_shape(X, k, 2)[2] for k in range(2, 6)}
    assert len(best.centroids) == min(sums, key=sums.get)
    assert len(pivunak.fit(MTS, (5, 2, 9), 2).centroids) == len(best.centroids)


def test_a_numpy_integer_count_is_a_single_count():
    assert len(pivunak.fit(MTS, np.int64(3), 1).centroids) == 3
    assert len(pivunak.fit(MTS, True, 1).centroids) == 1


@pytest.mark.parametrize("k,error", [([4], IndexError), (None, TypeError), (2.5, TypeError), (0, ValueError),
                                     (49, ValueError)])
def test_bad_counts(k, error):
    with pytest.raises(error):
        pivunak.fit(MTS, k, 1)


@pytest.mark.parametrize("k", [2, [2, 3]], ids=["run", "explore"])
@pytest.mark.parametrize("use_eigen", [1, 0, 1.0, "no", None])
def test_use_eigen_must_be_a_bool(k, use_eigen):
    with pytest.raises(TypeError, match="use_eigen"):
        pivunak.fit(MTS, k, 1, use_eigen=use_eigen)


@pytest.mark.parametrize("k", [4, [2, 4]], ids=["run", "explore"])
@pytest.mark.parametrize("strategy", ["Random", "zeros", "", None])
def test_other_seed_strategies_seed_with_plusplus(k, strategy):
    # only "random" and "zero" name a strategy of their own; any other value is no error
    model = pivunak.fit(MTS, k, 2, init_strategy=strategy)
    plusplus = pivunak.fit(MTS, k, 2, init_strategy="plusplus")
    np.testing.assert_array_equal(_labels(model), _labels(plusplus))
    assert model.sum_squares == plusplus.sum_squares


def test_numpy_booleans_are_bools():
    np.testing.assert_array_equal(_labels(pivunak.fit(MTS, 4, 1, use_eigen=np.False_)),
                                  _labels(pivunak.fit(MTS, 4, 1, use_eigen=False)))


def test_unequal_lengths_and_missing_values_are_refused():
    ragged = tivra.lendrova({"a": tivra.observations(np.arange(5), np.arange(5.0)).to_time_series(),
                             "b": tivra.observations(np.arange(6), np.arange(6.0)).to_time_series()})
    with pytest.raises(ValueError, match="equal length"):
        pivunak.fit(ragged, 1, 1)
    with pytest.raises(ValueError, match="finite"):
        pivunak.fit(_keyed(np.array([[1.0, np.nan, 2.0], [1.0, 2.0, 3.0]]), ["a", "b"]), 1, 1)


def test_pickling_restores_an_equivalent_independent_model():
    model = pivunak.fit(MTS, 4, 2)
    state = model.__getstate__()
    assert list(state) == ["j_model"] and isinstance(state["j_model"], str)
    for twin in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert isinstance(twin, Nubrosta) and twin._j_model is not model._j_model
        np.testing.assert_array_equal(_centroids(twin), _centroids(model))
        assert twin.sum_squares == model.sum_squares
    with pytest.raises(KeyError):
        Nubrosta.__new__(Nubrosta).__setstate__({})
    with pytest.raises(ValueError, match="malformed"):
        Nubrosta.__new__(Nubrosta).__setstate__({"j_model": state["j_model"][:-10]})


def test_save_closes_the_stream_it_opens_and_leaves_a_callers_open(tmp_path):
    model = pivunak.fit(MTS, 2, 1)
    text = model.__getstate__()["j_model"]
    model.save(str(tmp_path / "a.json"))
    assert (tmp_path / "a.json").read_text() == text
    model.save(tmp_path / "b.json")  # a path object goes to the engine unchanged
    assert (tmp_path / "b.json").read_text() == text
    stream = model._tsc.packages.java.io.FileOutputStream(str(tmp_path / "c.json"))
    model.save(stream)
    assert not stream.isClosed()
    stream.close()
    assert (tmp_path / "c.json").read_text() == text
    with pytest.raises(FileNotFoundError):
        model.save(str(tmp_path / "missing" / "d.json"))


def test_an_open_stream_is_not_inherited_by_started_processes(tmp_path):
    path = tmp_path / "c.json"
    stream = tivra._get_context().packages.java.io.FileOutputStream(str(path))
    try:
        opened = [int(fd) for fd in os.listdir("/proc/self/fd")
                  if os.path.realpath("/proc/self/fd/" + fd) == str(path.resolve())]
        assert len(opened) == 1
        assert fcntl.fcntl(opened[0], fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    finally:
        stream.close()


# A thread saves a model into a FIFO that the main thread reads: opening the FIFO waits for its
# reader, and a writer that kept the GIL meanwhile stopped the reader from ever opening it.
_FIFO_SAVE = """
import sys, threading
import numpy as np
import varnex_ts_libs.deps.tivra as tivra
from varnex_ts_libs.deps.tivra.ml.clustering import pivunak
path, how = sys.argv[1], sys.argv[2]
rows = np.random.default_rng(0).normal(size=(4, 8))
model = pivunak.fit(tivra.lendrova({str(i): tivra.observations(np.arange(8), r).to_time_series()
                                    for i, r in enumerate(rows)}), 2, 1)
ready = threading.Event()
def save():
    ready.set()
    if how == "path":
        model.save(path)
        return
    stream = model._tsc.packages.java.io.FileOutputStream(path)
    model.save(stream)
    stream.flush()
    assert not stream.isClosed()
    stream.close()
writer = threading.Thread(target=save)
writer.start()
ready.wait()
with open(path) as f:
    text = f.read()
writer.join()
print(text == model.__getstate__()["j_model"])
"""


@pytest.mark.parametrize("how", ["path", "stream"])
def test_save_into_a_fifo_read_by_another_thread(tmp_path, how):
    fifo = tmp_path / "model.fifo"
    os.mkfifo(fifo)
    proc = subprocess.run([sys.executable, "-c", _FIFO_SAVE, str(fifo), how], capture_output=True, text=True,
                          timeout=240)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"]


class _Model:
    """A recording engine model."""

    def __init__(self, n_centroids):
        self.calls = []
        self.n = n_centroids

    def centroids(self):
        self.calls.append("centroids")
        return [tivra.observations([0, 1], [float(i), 0.0])._j_observations for i in range(self.n)]

    def sumSquares(self):
        self.calls.append("sumSquares")
        return 1.5


def test_the_view_numbers_centroids_once_and_asks_measures_every_time():
    j_model = _Model(11)
    view = Nubrosta(tivra._get_context(), j_model)
    assert list(view.centroids) == [str(i) for i in range(11)]
    assert view.centroids is view.centroids
    assert view.sum_squares == 1.5 and view.sum_squares == 1.5
    assert j_model.calls == ["centroids", "sumSquares", "sumSquares"]
    assert Nubrosta(tivra._get_context(), _Model(0)).centroids == {}
    with pytest.raises(TypeError):
        Prandelik(tivra._get_context(), j_model)
