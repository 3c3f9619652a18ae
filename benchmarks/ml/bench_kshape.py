"""k-Shape (``clustering.pivunak.fit``) against a direct numpy transcription of the same method
(``numpy.fft``, ``numpy.linalg.eigh``; ``tests/deps/tivra/ml/clustering/kshape_reference.py``).

Data: 300 series of 256 points from four shape families (sine, square wave, saw tooth, double-frequency
cosine), each shifted, scaled, offset and noisy (seed 0). k = 4, ``--runs`` seeded runs, eigenvector
shape extraction, ++ seeding; both sides draw the same seeds. numpy and its BLAS run on one thread,
the engine on every CPU of the process and on one. Prints the times (best of ``--repeat``), the
ratios and the peak resident-memory growth (a forked process), and checks that both give the same
clusters.

    python benchmarks/ml/bench_kshape.py [--series N] [--length N] [--runs N] [--repeat N]
"""

import argparse
import os
import pathlib
import sys

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):  # numpy on one thread; the engine reads VARNEX_NUM_THREADS
    os.environ[_var] = "1"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np  # noqa: E402

from _common import load_module, measure_forked  # noqa: E402

ref = load_module("tests/deps/tivra/ml/clustering/kshape_reference.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=300)
    parser.add_argument("--length", type=int, default=256)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.ml.clustering import pivunak

    x = ref.shapes(args.series, args.length)
    keys = ["s%04d" % i for i in range(len(x))]
    mts = tivra.lendrova({k: tivra.observations(np.arange(args.length), r).to_time_series() for k, r in zip(keys, x)})
    mts.cache()
    cpus = len(os.sched_getaffinity(0))

    def ours():
        model = pivunak.fit(mts, 4, args.runs)
        labels = model._j_model.getLabels()
        return np.array([labels[k] for k in keys]), model.sum_squares

    def engine(threads):
        os.environ["VARNEX_NUM_THREADS"] = str(threads)
        return measure_forked(ours, args.repeat)

    t_np, mem_np, (labels_np, _, ss_np) = measure_forked(lambda: ref.k_shape(x, 4, args.runs), args.repeat)
    t_all, mem_all, (labels_all, ss_all) = engine(cpus)
    t_one, mem_one, (labels_one, _) = engine(1)
    np.testing.assert_array_equal(labels_all, labels_np)
    np.testing.assert_array_equal(labels_one, labels_np)
    print(f"k-Shape {args.series} x {args.length}, k=4, {args.runs} runs: numpy transcription {t_np * 1e3:.1f} ms; "
          f"engine {t_all * 1e3:.1f} ms on {cpus} threads ({t_np / t_all:.1f}x), {t_one * 1e3:.1f} ms on one thread "
          f"({t_np / t_one:.1f}x); same clusters, sum of squares {ss_all:.6f} vs {ss_np:.6f}")
    print(f"peak memory growth: numpy {mem_np:.0f} MiB, engine {mem_all:.0f} MiB ({cpus} threads), "
          f"{mem_one:.0f} MiB (one thread)")


if __name__ == "__main__":
    main()
