"""RBF maximum mean discrepancy (the top-level ``mmd.rbf_mmd``) against scikit-learn's ``rbf_kernel``.

1. Leave-one-out load of the search engine: a query window of 40 embedding rows (width 64) gives
   40 queries of 39 rows; each of 500 database windows of 40 rows is compared with all queries in
   one ``rbf_mmd`` call (gammas 0.1 and 0.5, ``n_jobs=40``: as many threads as the machine has).
   Peer: per query, window and gamma three ``rbf_kernel`` calls and numpy means, timed on the first
   ``--peer-windows`` windows and scaled to all (per-window cost); the results of those windows
   are compared.
2. Two 2,000-row sets (width 64) in one call. Peer: ``rbf_kernel`` on the whole sets.

Results must agree to 1e-10. Prints best-of times, the ratio (scikit-learn time / ours) and the peak
resident-memory growth of each contender (run in a forked process, native allocations included). Short by default; ``--windows N`` changes the number of windows of load 1.

    python benchmarks/ml/bench_rbf_mmd.py [--windows N] [--peer-windows N]
"""

import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
from sklearn.metrics.pairwise import rbf_kernel

import mmd
from _common import measure_forked as measure

GAMMAS = [0.1, 0.5]


def peer_mmd(X, Y):
    """Direct computation: rbf_kernel per set pair and gamma, numpy means."""
    out = np.zeros((len(GAMMAS), len(X), len(Y)))
    for g, gamma in enumerate(GAMMAS):
        for i, x in enumerate(X):
            kxx = rbf_kernel(x, x, gamma=gamma).mean()
            for j, y in enumerate(Y):
                v = kxx + rbf_kernel(y, y, gamma=gamma).mean() - 2 * rbf_kernel(x, y, gamma=gamma).mean()
                out[g, i, j] = max(v, 0.0)
    return out


def report(name, ours, peer):
    (t_o, m_o, r_o), (t_p, m_p, r_p) = ours, peer
    err = float(np.max(np.abs(np.asarray(r_o) - np.asarray(r_p))))
    assert err <= 1e-10, "results differ by %g" % err
    print(f"{name}")
    print(f"  ours   mmd.rbf_mmd          {t_o:8.3f} s   peak {m_o:7.1f} MiB")
    print(f"  peer   sklearn rbf_kernel   {t_p:8.3f} s   peak {m_p:7.1f} MiB")
    print(f"  ratio scikit-learn/ours {t_p / t_o:6.1f}x   max |difference| {err:.1e}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--windows", type=int, default=500)
    parser.add_argument("--peer-windows", type=int, default=10)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    window = rng.normal(size=(40, 64))
    queries = [np.delete(window, j, axis=0) for j in range(40)]
    db = [rng.normal(size=(40, 64)) for _ in range(args.windows)]

    def ours_loo():
        return np.stack([mmd.rbf_mmd(queries, [w], GAMMAS, squared=True, n_jobs=40) for w in db])

    def peer_loo():
        return np.stack([peer_mmd(queries, [w]) for w in db[:args.peer_windows]])

    t_o, m_o, r_o = measure(ours_loo, repeat=3)
    t_p, m_p, r_p = measure(peer_loo, repeat=1)
    scale = len(db) / args.peer_windows
    report("leave-one-out load: 40 queries x %d windows of 40 rows, width 64, 2 gammas (peer timed on %d "
           "windows, scaled)" % (args.windows, args.peer_windows),
           (t_o, m_o, r_o[:args.peer_windows]), (t_p * scale, m_p, r_p))

    a, b = rng.normal(size=(2000, 64)), rng.normal(size=(2000, 64))
    report("two 2,000-row sets, width 64, 2 gammas",
           measure(lambda: mmd.rbf_mmd([a], [b], GAMMAS, n_jobs=40), repeat=3),
           measure(lambda: peer_mmd([a], [b]), repeat=3))


if __name__ == "__main__":
    main()
