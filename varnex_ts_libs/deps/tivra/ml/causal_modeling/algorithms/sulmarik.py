"""Sarquin algorithm utility routines"""

import itertools as it
import numbers

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.utils.metaestimators import _BaseComposition
from varnex_ts_libs.utils._shown import shown

_BANNER = "##########################"


class sarquinBase(_BaseComposition, BaseEstimator, TransformerMixin):
    """Sarquin-p causal discovery for time series datasets.

    Phase 1 grows, for every selected target, a candidate parent set by max-min forward
    selection: each remaining candidate gets its minimum association with the target over
    conditioning sets drawn from the current candidate set, and the strongest joins while its
    association stays above 0. Phase 2 tests every candidate against every subset of the other
    remaining candidates and records the largest p-value as the p-value of no edge; a candidate
    whose maximum reaches exactly 1 is dropped.

    A test's p-value is that of the hypothesis that the past of the parent carries no
    information on the present of the target given the past of the target and of the
    conditioning set: small values speak for an edge. The test object offers
    ``set_data(array)``, ``run_test(x, y, z, tau_max)`` and the text attribute ``measure``.

    Parameters
    ----------
    dataset : ndarray of shape (T, N)
        The series, rows are time points. Handed to the test object and kept as a
        reference (not copied) under ``dataset``, so that the parameter protocol
        (``get_params``, ``set_params``, ``clone``, the printed form) can read it.
    cond_ind_test : object
        The conditional-independence test object.
    phase1_alpha : float, default 0.2
        Threshold against which phase 1 measures associations.
    K : int, default 2
        How many members of the candidate set a phase-1 conditioning set may leave out.
    tau_max : int, default 1
        Maximum time lag handed to every test: an integer from 1 to T - 1, checked
        before any test runs (also the ``tau_max`` given to the phases).
    subsample : float, default 1.0
        Fraction of the shuffled row offsets kept in ``dataframe_idx``.
    selected_variables : list of int or None
        Targets whose parents are estimated; None means all.
    selected_parents : list of int or None
        Candidate pool of every target; None means every other variable.
    ground_truth : object, optional
        Stored only.
    verbosity : int, default 0
        0 prints nothing, 1 banners and summaries, 2 every test.
    seed : int, default 0
        Seed of numpy's process-wide random generator, applied at construction.

    Attributes
    ----------
    N : int
        Number of variables.
    T : int
        Number of time points.
    pvalues_of_edges : dict or None
        {child: {parent: p-value}} after phase 2, None before.
    """

    def __init__(self, dataset, cond_ind_test=None, phase1_alpha=0.2, K=2, tau_max=1, subsample=1.0,
                 selected_variables=None, selected_parents=None, ground_truth=None, verbosity=0, seed=0):
        self.verbosity = verbosity
        self.K = K
        self.tau_max = tau_max
        self.phase1_alpha = phase1_alpha
        self.selected_variables = selected_variables
        self.selected_parents = selected_parents
        self.cond_ind_test = cond_ind_test
        self.ground_truth = ground_truth
        self.subsample = subsample
        self.seed = seed
        self.pvalues_of_edges = None
        self.dataset = dataset
        self._set_data(dataset)

    def _set_data(self, dataset):
        """Hand the data to the test, record its shape and draw the shuffled row offsets."""
        self.cond_ind_test.set_data(dataset)
        self.T, self.N = dataset.shape
        self._check_tau_max(self.tau_max, self.T)
        if self.selected_variables is None:
            self.selected_variables = self._all_variables = np.arange(self.N)
        else:
            sel = np.asarray(self.selected_variables)
            if np.any(sel < 0) or np.any(sel >= self.N):
                raise ValueError("selected_variables must be within 0..N-1")
        np.random.seed(self.seed)
        offsets = np.arange(self.T - 2 * self.tau_max)
        np.random.shuffle(offsets)
        self.dataframe_idx = offsets[: int(len(offsets) * self.subsample)]

    @staticmethod
    def _check_tau_max(tau_max, T):
        """Refuse a maximum lag the tests cannot use on T rows, before any test runs: a failing
        test counts as "no edge", so a wrong setting would otherwise pass for a finding."""
        if isinstance(tau_max, bool) or not isinstance(tau_max, numbers.Integral):
            raise TypeError("tau_max must be an integer, not {}".format(shown(tau_max)))
        if not 1 <= tau_max < T:
            raise ValueError("tau_max must lie in 1..T-1 = 1..{} (got {})".format(T - 1, tau_max))

    def __sklearn_clone__(self):
        """An unfitted copy built from the parameters; ``selected_variables`` that the
        constructor filled in for None is given as None again."""
        params = self.get_params(deep=False)
        if params["selected_variables"] is getattr(self, "_all_variables", None):
            params["selected_variables"] = None
        return type(self)(**{name: clone(value, safe=False) for name, value in params.items()})

    def set_params(self, **kwargs):
        """Set parameters by keyword; ``cond_ind_test__name`` keywords go to the test's ``set_params``."""
        nested = {}
        valid = self.get_params(deep=True)
        for name, value in kwargs.items():
            if "cond_ind_test__" in name:
                nested[name.split("cond_ind_test__")[1]] = value
                continue
            key = name.split("__")[-1]
            if key not in valid:
                raise ValueError(
                    "Invalid parameter " + key + " for estimator " + str(self)
                    + ". Check the list of available parameters with `estimator.get_params().keys()`."
                )
            setattr(self, key, value)
            valid[key] = value
        self.cond_ind_test.set_params(**nested)
        return self

    def _run_phase1_single(self, j, phase1_alpha, tau_max=1):
        """Max-min forward selection of the candidate parents of target ``j``."""
        if self.selected_parents is None:
            pool = [v for v in range(self.N) if v != j]
        else:
            pool = self.selected_parents
        cpc = []
        self.last_node_added = None
        self._minassocs = {v: phase1_alpha for v in pool}
        while True:
            best_value = 0
            best = None
            remaining = [v for v in pool if v not in cpc]
            for v in remaining:
                m = self._minassoc(v, j, cpc, phase1_alpha, tau_max)
                self._minassocs[v] = m
                if m > best_value:
                    best_value = m
                    best = v
            if best_value > 0 and best is not None:
                cpc.append(best)
                self.last_node_added = best
                if self.verbosity > 1:
                    print("Node X%d added to candidate parents of X%d" % (best, j))
                continue
            return {"parents": cpc, "minassocs": dict(self._minassocs)}

    def _pval(self, parent, target, cond, tau_max):
        """P-value of one test; a test that raises counts as 1.0 (independent).

        The lag is checked first: a setting no test can use is an error, not "no edge".
        """
        self._check_tau_max(tau_max, self.T)
        try:
            return self.cond_ind_test.run_test(parent, target, cond, tau_max)
        except (AttributeError, TypeError):
            raise
        except Exception as exc:
            print("exception found: {}. skipping test.".format(exc))
            return 1.0

    def _assoc(self, parent, target, cond, alpha, tau_max):
        """Association ``alpha - min(p, alpha)`` of ``parent`` with ``target`` given ``cond``.

        A p-value that is not a number counts as 1.0 (association 0), as in phase 2: a test
        that gives no evidence neither adds a candidate nor keeps one.
        """
        p = self._pval(parent, target, cond, tau_max)
        if p != p:
            p = 1.0
        m = alpha if alpha < p else p
        return alpha - m

    def _minassoc(self, var, target, locCPC, alpha, tau_max):
        """Minimum association of candidate ``var`` over the sets containing the last added node."""
        if len(locCPC) == 0:
            m = self._assoc(var, target, [], alpha, tau_max)
            if self.verbosity > 1:
                print("\t\t link X{} --> X{} , S: [], assoc: {}".format(var, target, m))
            return m
        cached = self._minassocs[var]
        m = cached if cached < alpha else alpha
        n = len(locCPC)
        for s in range(n, max(-1, n - self.K - 1), -1):
            if m == 0.0:
                return m
            for S in it.combinations(locCPC, s):
                if self.last_node_added not in S:
                    continue
                a = self._assoc(var, target, list(S), alpha, tau_max)
                if self.verbosity > 1:
                    print("\t\t link X{} --> X{} , S: {}, assoc: {}".format(var, target, list(S), a))
                if a < m:
                    m = a
        return m

    def run_phase1(self, phase1_alpha, tau_max=1):
        """Phase 1 for every selected target; returns {"parents": ..., "minassocs": ...}."""
        self._check_tau_max(tau_max, self.T)
        if self.verbosity > 0:
            print(_BANNER)
            print("# Starting phase 1 of Sarquin")
            print(_BANNER)
            print("\n\nParameters:")
            if len(self.selected_variables) < self.N:
                print("selected_variables = %s" % (self.selected_variables,))
            print("independence test = %s" % self.cond_ind_test.measure
                  + "\ntau_max = %d" % tau_max
                  + "\nphase1_alpha = %s" % (phase1_alpha,))
            print("\n")
        self.CPC = {}
        self.minassocs = {j: {} for j in self.selected_variables}
        for j in self.selected_variables:
            if self.verbosity > 0:
                print("\n## Variable %s" % (j,))
            res = self._run_phase1_single(j, tau_max=tau_max, phase1_alpha=phase1_alpha)
            self.CPC[j] = res["parents"]
            self.minassocs[j] = res["minassocs"]
            if self.verbosity > 0:
                print("#candidate parents of variable X%d after Phase 1:" % j)
                for c in self.CPC[j]:
                    print("variable: " + "%d" % int(c) + " minassoc=" + "%f" % self.minassocs[j][c])
                print("")
        return {"parents": dict(self.CPC), "minassocs": dict(self.minassocs)}

    def run_phase2(self, tau_max=1):
        """Phase 2 for every selected target; returns {"parents": ..., "pvalues": ...}."""
        self._check_tau_max(tau_max, self.T)
        self.pvalues_of_edges = {}
        self.trimmed_CPC = {}
        if self.verbosity > 0:
            print(_BANNER)
            print("# Starting phase 2 of Sarquin")
            print(_BANNER)
        for j in self.selected_variables:
            if self.verbosity > 0:
                print("## Variable $X^%d$" % j)
            trimmed, pvals = self._run_phase2_single(j, list(self.CPC[j]), tau_max)
            self.trimmed_CPC[j] = trimmed
            self.pvalues_of_edges[j] = pvals
            if self.verbosity > 0:
                for p in trimmed:
                    print("p-value of no edge between X^" + "%d" % int(p) + " --> X^" + "%d" % int(j) + " : "
                          + "%f" % self.pvalues_of_edges[j][p])
        return {"parents": dict(self.trimmed_CPC), "pvalues": dict(self.pvalues_of_edges)}

    def _run_phase2_single(self, j, CPC, tau_max):
        """Prune the candidate list ``CPC`` of target ``j`` (in place) by the maximum p-value."""
        n_candidates = len(CPC)
        n = 0
        pvalues_of_edges = {c: 0.0 for c in CPC}
        while n < n_candidates:
            curr_candidate = CPC.pop(0)
            pvalues_of_edges[curr_candidate] = self._maxpval(curr_candidate, j, CPC, tau_max)
            if pvalues_of_edges[curr_candidate] == 1:
                del pvalues_of_edges[curr_candidate]
            else:
                CPC.append(curr_candidate)
            n += 1
        return CPC, pvalues_of_edges

    def _maxpval(self, parent, target, CPC, tau_max):
        """Largest p-value of ``parent`` against ``target`` over all subsets of ``CPC``.

        A p-value that is not a number counts as 1.0: a pair whose tests give no evidence is
        treated as independent.
        """
        if len(CPC) == 0:
            pval = self._pval(parent, target, [], tau_max)
            if pval != pval:
                pval = 1.0
            if self.verbosity > 1:
                print("\t\t no link X{} --> X{} , S: [], pval: {}".format(parent, target, pval))
            return pval
        max_pval = 0.0
        S = ()
        for i in range(len(CPC), -1, -1):
            if max_pval == 1.0:
                if self.verbosity > 0:
                    print("\t\t no link X{} --> X{} , S: {}, pval: {}".format(parent, target, list(S), max_pval))
                return max_pval
            for S in it.combinations(CPC, i):
                auxpval = self._pval(parent, target, S if i > 0 else [], tau_max)
                if auxpval != auxpval:
                    auxpval = 1.0
                if self.verbosity > 1:
                    print("\t\t no link X{} --> X{} , S: {}, pval: {}".format(parent, target, list(S), auxpval))
                if auxpval > max_pval:
                    max_pval = auxpval
        return max_pval

    def fit(self, dataset, Y=None):
        """Run phase 1 and phase 2 on the construction data; returns the estimator."""
        self.run_phase1(tau_max=self.tau_max, phase1_alpha=self.phase1_alpha)
        self.run_phase2(tau_max=self.tau_max)
        return self

    def predict(self, X=None):
        """The phase-2 p-values {child: {parent: p}}, fitting first when phase 2 has not run."""
        if self.pvalues_of_edges is None:
            if X is None:
                raise Exception("please provide data")
            self.fit(X)
        return self.pvalues_of_edges
