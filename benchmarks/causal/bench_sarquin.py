"""Max-min parents-and-children discovery on a 10-series VAR(1), T = 2,000, tau_max 2.

Ours: ``Sarquin.fit`` with the default test (native lagged partial correlation). Peer: the same
fit with a test object that takes the PyBNesian road for every p-value (lagged design stacked
row by row, one shuffle, a data frame and a new ``LinearCorrelation``); both must give the same
parent matrix. Second, one p-value (conditioning on two further series) against statsmodels OLS
residuals with scipy's t tail. Prints times, ratios (peer time / ours) and the peak resident-memory
growth of each contender (run in a forked process, native allocations included).

    python benchmarks/causal/bench_sarquin.py
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))  # benchmarks/, for _common

import numpy as np
import pandas as pd
from scipy import stats
import statsmodels.api as sm

from _common import measure_forked as measure, quiet
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.Sarquin import Sarquin
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.Sivorne import Sivorne

N_SERIES, T, TAU = 10, 2000, 2


def var1(seed=0):
    rng = np.random.default_rng(seed)
    coef = np.diag(np.full(N_SERIES, 0.4))
    for k in range(0, N_SERIES - 1, 2):
        coef[k + 1, k] = 0.5
    x = np.zeros((T + 100, N_SERIES))
    for t in range(1, T + 100):
        x[t] = coef @ x[t - 1] + rng.normal(size=N_SERIES)
    return x[100:]


class PyBNesianRoad(Sivorne):
    """Every p-value through the lagged design, a data frame and PyBNesian's LinearCorrelation."""

    def run_test(self, x, y, z, tau_max=1):
        z = list(z)
        rows = np.vstack((self.data[0:self.T - tau_max, x], self.data[tau_max:, y]))
        for i in range(1, tau_max + 1):
            rows = np.vstack((rows, self.data[tau_max - i:self.T - i, y]))
        for c in z:
            for i in range(1, tau_max + 1):
                rows = np.vstack((rows, self.data[tau_max - i:self.T - i, c]))
        array_tested = np.transpose(rows)
        names = [str(c) for c in np.arange(2, array_tested.shape[1])]
        np.random.shuffle(array_tested)
        return self.call_pnb_linear_correlation(array_tested, "0", "1", names)


def ols_pvalue(data, x, y, z, tau):
    """Partial correlation from OLS residuals (statsmodels) and its two-sided t tail (scipy)."""
    n = data.shape[0] - tau
    cond = [data[tau - i:data.shape[0] - i, y] for i in range(1, tau + 1)]
    cond += [data[tau - i:data.shape[0] - i, c] for c in z for i in range(1, tau + 1)]
    Z = sm.add_constant(np.column_stack(cond))
    rx = sm.OLS(data[0:n, x], Z).fit().resid
    ry = sm.OLS(data[tau:, y], Z).fit().resid
    r = np.corrcoef(rx, ry)[0, 1]
    dof = n - len(cond) - 4
    return 2 * stats.t.sf(abs(r * np.sqrt(dof / (1 - r * r))), dof)


def main():
    frame = pd.DataFrame(var1())
    t_ours, m_ours, ours = measure(quiet(lambda: Sarquin().fit(frame, tau_max=TAU).A_pred.copy()), repeat=3)
    t_pbn, m_pbn, peer = measure(quiet(lambda: Sarquin().fit(frame, cond_ind_test=PyBNesianRoad(),
                                                             tau_max=TAU).A_pred.copy()), repeat=1)
    assert np.array_equal(ours, peer), "parent matrices differ"
    print(f"Sarquin.fit, {N_SERIES} series, T={T}, tau_max={TAU}: {int(ours.sum())} edges")
    print(f"  ours (native test)        {t_ours:8.3f} s   peak {m_ours:7.1f} MiB")
    print(f"  PyBNesian road            {t_pbn:8.3f} s   peak {m_pbn:7.1f} MiB   ratio PyBNesian/ours {t_pbn / t_ours:6.1f}x"
          "  (same A_pred)")

    data = frame.to_numpy()
    test = Sivorne()
    test.set_data(data)
    reps = 200
    t1, m1, p_ours = measure(quiet(lambda: [test.run_test(0, 1, [2, 3], TAU) for _ in range(reps)][-1]), repeat=1)
    t2, m2, p_ols = measure(quiet(lambda: [ols_pvalue(data, 0, 1, [2, 3], TAU) for _ in range(reps)][-1]), repeat=1)
    assert abs(p_ours - p_ols) <= 1e-9 * max(1.0, abs(p_ols)), (p_ours, p_ols)
    print(f"one p-value (|Z| = {TAU * 3}), {reps} repetitions")
    print(f"  ours (native test)        {t1 / reps * 1e6:8.1f} us  peak {m1:7.1f} MiB")
    print(f"  statsmodels OLS + scipy t {t2 / reps * 1e6:8.1f} us  peak {m2:7.1f} MiB   ratio statsmodels/ours {t2 / t1:6.1f}x"
          "  (same p-value)")


if __name__ == "__main__":
    main()
