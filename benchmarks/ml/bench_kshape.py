"""k-Shape (``clustering.pivunak.fit``) against a direct numpy transcription of the same method
(``numpy.fft``, ``numpy.linalg.eigh``; ``tests/deps/tivra/ml/clustering/kshape_reference.py``).

Data: 300 series of 256 points from four shape families (sine, square wave, saw tooth, double-frequency
cosine), each shifted, scaled, offset and noisy (seed 0). k = 4, ``--runs`` seeded runs, eigenvector
shape extraction, ++ seeding; both sides draw the same seeds. numpy and its BLAS run on one thread,
the engine on every CPU of the process and on one. Prints the times (best of ``--repeat``), the
ratios and the peak resident-memory growth (a forked process), checks that both give the same
clusters and prints their adjusted Rand index against the true families; then the times on one thread
from random seeds at 1 and ``--runs`` runs. Then, for the engine alone, the index
with random seeds (1 and ``--runs`` runs) and the smallest cluster with k = 8, on this set and on one
whose fourth family is a noise pattern.

Last, the peak memory of the silhouette coefficients of a fitted model of ``--silhouette-series``
series (64 points, k = 4) beside scikit-learn's ``silhouette_samples`` on the SBD matrix of the
numpy transcription (its n x n matrix is what the peer needs).

    python benchmarks/ml/bench_kshape.py [--series N] [--length N] [--runs N] [--repeat N] [--silhouette-series N]
"""

import argparse
import os
import pathlib
import sys

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):  # numpy on one thread; the engine reads VARNEX_NUM_THREADS
    os.environ[_var] = "1"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np  # noqa: E402
from sklearn.metrics import adjusted_rand_score, silhouette_samples  # noqa: E402

from _common import forked_peak_mib, load_module, measure_forked  # noqa: E402

ref = load_module("tests/deps/tivra/ml/clustering/kshape_reference.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=300)
    parser.add_argument("--length", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--silhouette-series", type=int, default=4000)
    args = parser.parse_args()

    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.ml.clustering import pivunak

    x = ref.shapes(args.series, args.length)
    keys = ["s%04d" % i for i in range(len(x))]
    mts = tivra.lendrova({k: tivra.observations(np.arange(args.length), r).to_time_series() for k, r in zip(keys, x)})
    mts.cache()
    cpus = len(os.sched_getaffinity(0))

    def fit(series, k, runs, strategy="plusplus"):
        model = pivunak.fit(series, k, runs, init_strategy=strategy)
        labels = model._j_model.getLabels()
        return np.array([labels[k] for k in keys]), model.sum_squares

    def engine(threads, runs=args.runs, strategy="plusplus"):
        os.environ["VARNEX_NUM_THREADS"] = str(threads)
        return measure_forked(lambda: fit(mts, 4, runs, strategy), args.repeat)

    t_np, mem_np, (labels_np, _, ss_np) = measure_forked(lambda: ref.k_shape(x, 4, args.runs), args.repeat)
    t_all, mem_all, (labels_all, ss_all) = engine(cpus)
    t_one, mem_one, (labels_one, _) = engine(1)
    np.testing.assert_array_equal(labels_all, labels_np)
    np.testing.assert_array_equal(labels_one, labels_np)
    print(f"k-Shape {args.series} x {args.length}, k=4, {args.runs} runs: numpy transcription {t_np * 1e3:.1f} ms; "
          f"engine {t_all * 1e3:.1f} ms on {cpus} threads (numpy/engine {t_np / t_all:.1f}x), {t_one * 1e3:.1f} ms on one thread "
          f"({t_np / t_one:.1f}x); same clusters, sum of squares {ss_all:.6f} vs {ss_np:.6f}")
    family = np.arange(len(x)) % 4
    print(f"adjusted Rand index against the true families: engine {adjusted_rand_score(family, labels_all):.3f}, "
          f"numpy transcription {adjusted_rand_score(family, labels_np):.3f}")
    for runs in (1, args.runs):  # random seeds, each run refined by merging and bisecting clusters
        t_np_r, _, (labels_np_r, _, _) = measure_forked(lambda: ref.k_shape(x, 4, runs, strategy="random"),
                                                        args.repeat)
        t_one_r, _, (labels_one_r, _) = engine(1, runs, "random")
        np.testing.assert_array_equal(labels_one_r, labels_np_r)
        print(f"random seeds, {runs} run(s): numpy transcription {t_np_r * 1e3:.1f} ms; engine {t_one_r * 1e3:.1f} ms "
              f"on one thread (numpy/engine {t_np_r / t_one_r:.1f}x); same clusters")
    os.environ["VARNEX_NUM_THREADS"] = str(cpus)
    noisy = ref.mixed_shapes(args.series, args.length)
    sets = {"shapes": mts, "noise pattern": tivra.lendrova(
        {k: tivra.observations(np.arange(args.length), r).to_time_series() for k, r in zip(keys, noisy)})}
    for name, series in sets.items():
        ari = {(s, r): adjusted_rand_score(family, fit(series, 4, r, s)[0])
               for s in ("plusplus", "random") for r in (1, args.runs)}
        smallest = {s: np.bincount(fit(series, 8, args.runs, s)[0], minlength=8).min() for s in ("plusplus", "random")}
        print(f"{name}: adjusted Rand index, k=4, ++ 1/{args.runs} runs {ari['plusplus', 1]:.3f}/"
              f"{ari['plusplus', args.runs]:.3f}, random 1/{args.runs} runs {ari['random', 1]:.3f}/"
              f"{ari['random', args.runs]:.3f}; smallest of 8 clusters ({args.runs} runs): ++ {smallest['plusplus']}, "
              f"random {smallest['random']}")
    print(f"peak memory growth: numpy {mem_np:.0f} MiB, engine {mem_all:.0f} MiB ({cpus} threads), "
          f"{mem_one:.0f} MiB (one thread)")
    silhouette_memory(args.silhouette_series)


def silhouette_memory(n, length=64):
    """Peak memory growth of the silhouettes of a fitted model of n series beside scikit-learn's."""
    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.ml.clustering import pivunak

    x = np.random.default_rng(0).standard_normal((n, length)).cumsum(axis=1)
    model = pivunak.fit(tivra.lendrova({"s%05d" % i: tivra.observations(np.arange(length), r).to_time_series()
                                        for i, r in enumerate(x)}), 4, 1)
    labels_map = model._j_model.getLabels()
    labels = np.array([labels_map["s%05d" % i] for i in range(n)])
    engine = forked_peak_mib(lambda: model.silhouette_coefficients)
    peer = forked_peak_mib(lambda: silhouette_samples(ref.sbd_matrix(ref.zscore(x)), labels, metric="precomputed"))
    print(f"silhouettes of {n} series of {length}: peak memory growth engine {engine:.0f} MiB, scikit-learn on the "
          f"SBD matrix {peer:.0f} MiB (input {x.nbytes / 2 ** 20:.1f} MiB)")


if __name__ == "__main__":
    main()
