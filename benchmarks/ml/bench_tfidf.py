"""TF-IDF over anchored windows (``noskiva.fit``) against scikit-learn's ``CountVectorizer`` +
``TfidfTransformer`` on the same windows.

Data (seed 0): an event series of 300,000 ticks whose values are texts from a vocabulary of 1,000,
and a label series of 100,000 anchors (every third tick) naming one of 50 documents. Each window
holds the events within [t - 2, t + 2]. scikit-learn gets the same windows cut by numpy, joined per
document, counted with ``CountVectorizer(analyzer=...)`` (terms taken as they are) and weighted by
``TfidfTransformer()``. The engine runs on every CPU of the process and on one. Prints the times
(best of ``--repeat``), the ratios, the peak resident-memory
growth (a forked process) and checks that every weight agrees to 1e-12.

    python benchmarks/ml/bench_tfidf.py [--windows N] [--repeat N]
"""

import argparse
import os
import pathlib
import sys

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np  # noqa: E402

from _common import measure_forked  # noqa: E402


def _terms(doc):
    return doc


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--windows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    from sklearn.feature_extraction.text import CountVectorizer, TfidfTransformer

    import varnex_ts_libs.deps.tivra as tivra
    from varnex_ts_libs.deps.tivra.ml import noskiva

    rng = np.random.default_rng(0)
    n = 3 * args.windows + 3
    vocabulary = np.array(["ev%04d" % i for i in range(1000)], dtype=object)
    events = vocabulary[rng.zipf(1.3, size=n) % 1000]
    anchors = np.arange(2, n - 2, 3)[:args.windows]
    docs = np.array(["doc%02d" % i for i in range(50)], dtype=object)[rng.integers(0, 50, size=len(anchors))]
    data = tivra.lendrova({"events": tivra.observations(np.arange(n), events).to_time_series()})
    labels = tivra.lendrova({"label": tivra.observations(anchors, docs).to_time_series()})
    data.cache()
    labels.cache()

    def ours():
        return noskiva.fit(data, labels, None, 2, 2, ["events"], True)

    def peer():
        windows = events[anchors[:, None] + np.arange(-2, 3)]
        order = np.argsort(docs, kind="stable")
        names, starts = np.unique(docs[order], return_index=True)
        corpus = [windows[order[a:b]].ravel().tolist() for a, b in zip(starts, list(starts[1:]) + [len(order)])]
        vectorizer = CountVectorizer(analyzer=_terms, lowercase=False)
        weights = TfidfTransformer().fit_transform(vectorizer.fit_transform(corpus))
        return names, vectorizer.vocabulary_, weights.toarray()

    t_peer, mem_peer, (names, vocab, weights) = measure_forked(peer, args.repeat)
    cpus = len(os.sched_getaffinity(0))
    os.environ["VARNEX_NUM_THREADS"] = str(cpus)
    t_ours, mem_ours, _ = measure_forked(lambda: ours() and None, args.repeat)  # the model stays in the child
    os.environ["VARNEX_NUM_THREADS"] = "1"
    t_one, _, _ = measure_forked(lambda: ours() and None, args.repeat)
    model = ours()
    worst = max(abs(model.get_weight(d, t) - weights[i, j]) for i, d in enumerate(names) for t, j in vocab.items())
    assert worst < 1e-12, worst
    print(f"TF-IDF over {len(anchors):,} windows: scikit-learn {t_peer:.3f} s, engine {t_ours:.3f} s on {cpus} threads "
          f"(scikit-learn/engine {t_peer / t_ours:.1f}x), {t_one:.3f} s on one ({t_peer / t_one:.1f}x); {len(names)} documents x "
          f"{len(vocab)} terms, max |difference| {worst:.1e}")
    print(f"peak memory growth: scikit-learn {mem_peer:.0f} MiB, engine {mem_ours:.0f} MiB")


if __name__ == "__main__":
    main()
