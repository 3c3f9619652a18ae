"""Top-level ``mmd`` module: RBF maximum mean discrepancy against scikit-learn's ``rbf_kernel``."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.spatial.distance import cdist
from sklearn.metrics.pairwise import rbf_kernel

import mmd


def _direct(X, Y, gammas):
    out = np.zeros((len(gammas), len(X), len(Y)))
    for g, gamma in enumerate(gammas):
        for i, x in enumerate(X):
            for j, y in enumerate(Y):
                v = (rbf_kernel(x, x, gamma=gamma).mean() + rbf_kernel(y, y, gamma=gamma).mean()
                     - 2 * rbf_kernel(x, y, gamma=gamma).mean())
                out[g, i, j] = max(v, 0.0)
    return out


@pytest.fixture
def sets():
    rng = np.random.default_rng(3)
    X = [rng.normal(size=(7, 5)), rng.normal(size=(1, 5)), rng.normal(loc=0.5, size=(12, 5))]
    Y = [rng.normal(size=(9, 5)), rng.normal(scale=2.0, size=(4, 5))]
    return X, Y


def test_matches_rbf_kernel_for_every_pair_and_gamma(sets):
    X, Y = sets
    gammas = [0.1, 0.5, 3.0]
    got = mmd.rbf_mmd(X=X, Y=Y, gammas=gammas, squared=True, n_jobs=1, ret_X_diag=False)
    assert got.shape == (3, 3, 2)
    np.testing.assert_allclose(got, _direct(X, Y, gammas), rtol=0, atol=1e-10)
    root = mmd.rbf_mmd(X, Y, gammas, squared=False)
    np.testing.assert_allclose(root ** 2, got, rtol=0, atol=1e-12)


def test_result_does_not_depend_on_threads_and_diag_is_mean_kxx(sets):
    X, Y = sets
    one = mmd.rbf_mmd(X, Y, [0.1, 0.5], n_jobs=1)
    many, diag = mmd.rbf_mmd(X, Y, [0.1, 0.5], n_jobs=40, ret_X_diag=True)
    assert np.array_equal(one, many)
    assert diag.shape == (2, 3)
    np.testing.assert_allclose(diag[1, 2], rbf_kernel(X[2], X[2], gamma=0.5).mean(), atol=1e-12)
    assert diag[0, 1] == 1.0


def test_identical_sets_are_at_distance_zero():
    x = np.arange(12.0).reshape(4, 3)
    assert mmd.rbf_mmd([x], [x.copy()], [0.1, 0.5]).tolist() == [[[0.0]], [[0.0]]]


@pytest.mark.parametrize("X,Y", [
    ([np.ones(3)], [np.ones((2, 3))]),                              # a set that is not 2-D
    ([np.ones((0, 3))], [np.ones((2, 3))]),                         # an empty set
    ([np.ones((2, 3))], [np.ones((2, 4))]),                         # unequal widths
    ([np.array([[1.0, np.nan]])], [np.ones((2, 2))]),               # NaN
    ([np.ones((2, 2))], [np.array([[np.inf, 0.0]])]),               # infinity
    ([], [np.ones((2, 2))]),                                        # no set at all
    ([np.ones((2, 2)) * (1 + 1j)], [np.ones((2, 2))]),              # complex numbers
    ([np.ones((2, 2))], [[[1.0, 2j]]]),                             # complex numbers in a list
])
def test_refuses_bad_sets_with_value_error(X, Y):
    with pytest.raises(ValueError):
        mmd.rbf_mmd(X, Y, [0.1])


@pytest.mark.parametrize("gammas", [[-0.1], [0.1, -1.0], -2.0, [0.5j], [np.nan]])
def test_refuses_gammas_that_are_no_kernel(gammas):
    with pytest.raises(ValueError, match="gammas"):
        mmd.rbf_mmd([np.ones((2, 2))], [np.zeros((3, 2))], gammas)



@pytest.mark.parametrize("offset", [1e8, 1.7e9, 1e12])
def test_a_common_offset_of_the_sets_changes_nothing(sets, offset):
    # The distances came from |a|^2 + |b|^2 - 2 a.b, whose cancellation lost every digit of
    # unit distances next to an offset of 1e8 (0.148 instead of 0.182; 0 from 1.7e9 on).
    X, Y = sets
    want = mmd.rbf_mmd(X, Y, [0.1, 0.5])
    got = mmd.rbf_mmd([x + offset for x in X], [y + offset for y in Y], [0.1, 0.5])
    np.testing.assert_allclose(got, want, rtol=0, atol=offset * 1e-14)


@pytest.mark.parametrize("scale", [1e160, 1e200])
def test_values_whose_squares_overflow(sets, scale):
    # Apart from a row and itself, every pair of rows lies too far apart for a kernel value above 0;
    # a gamma of 0 makes every kernel value 1. The overflowing squares gave an MMD of 0 for the
    # first gamma.
    X, Y = sets
    got = mmd.rbf_mmd([x * scale for x in X], [y * scale for y in Y], [0.5, 0.0])
    np.testing.assert_allclose(got[0], [[1 / len(x) + 1 / len(y) for y in Y] for x in X], rtol=1e-14)
    assert np.array_equal(got[1], np.zeros((len(X), len(Y))))


@pytest.mark.parametrize("offset", [1e6, 1e8, 1e12])
def test_a_set_far_from_the_others_keeps_its_digits(sets, offset):
    # The Gram products of the distances were taken about the mean of all sets only: a set far from
    # the others kept just the digits left over by its distance to that mean (a mean K(X, X) of 0.186
    # instead of 0.207 at 1e8). So far apart, no kernel value across the moved set is above 0.
    X, Y = sets
    moved = X[0] + offset
    got, diag = mmd.rbf_mmd([moved, *X[1:]], Y, [0.1, 0.5], ret_X_diag=True)
    kept = moved - offset  # the values that the moved set holds, exactly
    for g, gamma in enumerate([0.1, 0.5]):
        kxx = rbf_kernel(kept, kept, gamma=gamma).mean()
        np.testing.assert_allclose(diag[g, 0], kxx, rtol=0, atol=1e-12)
        want = [kxx + rbf_kernel(y, y, gamma=gamma).mean() for y in Y]
        np.testing.assert_allclose(got[g, 0], want, rtol=0, atol=1e-12)
    np.testing.assert_allclose(got[:, 1:], mmd.rbf_mmd(X[1:], Y, [0.1, 0.5]), rtol=0, atol=1e-12)


@pytest.mark.parametrize("offset", [1e6, 1e8])
def test_a_set_of_two_far_clusters_matches_exact_distances(offset):
    # Near rows of a set whose other rows lay far away lost their digits in the Gram products about
    # the set's mean (a mean K(X, X) of 0.1405 instead of 0.1354 for unit clusters 1e8 apart).
    rng = np.random.default_rng(2)
    x = np.vstack([rng.normal(size=(10, 3)), rng.normal(size=(10, 3)) + offset])
    y = rng.normal(size=(6, 3))
    got, diag = mmd.rbf_mmd([x], [y], [0.5], ret_X_diag=True)
    kxx = np.exp(-0.5 * cdist(x, x, "sqeuclidean")).mean()
    kxy = np.exp(-0.5 * cdist(x, y, "sqeuclidean")).mean()
    np.testing.assert_allclose(diag[0, 0], kxx, rtol=0, atol=1e-13)
    np.testing.assert_allclose(got[0, 0, 0], kxx + rbf_kernel(y, y, gamma=0.5).mean() - 2 * kxy, rtol=0, atol=1e-13)


_PEAK_MEMORY = textwrap.dedent("""
    import resource
    import numpy as np
    import mmd

    x = np.random.default_rng(0).normal(size=(20_000, 1))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    mmd.rbf_mmd([x], [x[:3]], [0.0], n_jobs=1)
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
""")


def test_memory_of_a_large_set_does_not_grow_with_its_rows():
    # Every 64 rows of a set were compared with all rows before them in one distance matrix (and its
    # clamped copy): 20 MB for these 160 kB of rows, 1 GB per thread for a set of 10^6 rows. The
    # matrices now stay within 64 x 4096 entries. Measured as the peak of a child interpreter.
    run = subprocess.run([sys.executable, "-c", _PEAK_MEMORY], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert int(run.stdout) < 12  # MB
