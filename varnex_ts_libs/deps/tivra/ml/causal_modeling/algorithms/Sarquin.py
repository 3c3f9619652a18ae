"""Max-min parents-and-children causal discovery for multivariate time series."""

import numbers

import numpy as np
import pandas as pd
import networkx as nx
from graphviz import Digraph

import varnex_ts_libs.deps.tivra
from varnex_ts_libs.deps.tivra import time_series  # noqa: F401

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sulmarik import sarquinBase
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.Sivorne import Sivorne
from varnex_ts_libs.utils._plain_numbers import plain_numbers
from varnex_ts_libs.utils._shown import shown


class SarquinInputDatatypeAdapter:
    """Namespace for a collection of static methods that, given a representation of multivariate
    time-series data (data frame, library series or numpy array) and the place in it that holds
    the timestamps, return the series as a data frame for the discovery algorithm: one column
    per series, one row per time point, without the time column.
    """

    @staticmethod
    def from_dataframe(data, ts_column=None):
        """``data`` itself without a time column; else a copy without the column ``ts_column``."""
        if ts_column is None:
            return data
        data_copy = data.copy()
        data_copy.pop(ts_column)
        return data_copy

    @staticmethod
    def from_timeseries(data, ts_column):
        """The frame of a library series (``to_df()``), without the column ``ts_column``."""
        data_df = data.to_df()
        return SarquinInputDatatypeAdapter.from_dataframe(data_df, ts_column=ts_column)

    @staticmethod
    def from_array(data, ts_column=None):
        """A new frame over a copy of a 2-D array, without the column at position ``ts_column``."""
        data_copy = np.copy(data)
        if ts_column is not None:
            ts_column_idx = int(ts_column)
            data_copy = np.delete(data_copy, ts_column_idx, axis=1)
        return pd.DataFrame(data_copy)

    @staticmethod
    def from_data(data, ts_column=None):
        """Dispatch on the type of ``data``: data frame, library series or numpy array."""
        if isinstance(data, pd.DataFrame):
            return SarquinInputDatatypeAdapter.from_dataframe(data, ts_column)
        from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries as ts_class

        if isinstance(data, ts_class):
            if ts_column is None:
                ts_column = "timestamp"
            return SarquinInputDatatypeAdapter.from_timeseries(data, ts_column)
        if isinstance(data, np.ndarray):
            return SarquinInputDatatypeAdapter.from_array(data, ts_column)
        raise TypeError("from_data takes a data frame, a TimeSeries or a numpy array, not {}".format(
            type(data).__name__))


class Sarquin(CausalityEstimator):
    """Causal discovery for time series based on conditional-independence tests.

    The first phase detects possible causes of every series with conditional-independence
    tests (max-min forward selection); the second prunes them to remove false positives. The
    partial-correlation test ``Sivorne`` is the default test.

    Attributes
    ----------
    vars : pandas.Index
        Column labels of the fitted frame.
    targets : ndarray of int
        Column positions 0 .. N-1.
    sarquin_parcorr_phase1_results : dict
        {"CPC": {target: candidates}, "minassocs": {target: {candidate: minassoc}}}.
    sarquin_parcorr_phase2_results : dict
        {"trimmed_CPC": {target: parents}, "pvalues": {target: {parent: p-value}}}.
    sarquin : sarquinBase
        The core of the last target.
    A_pred : ndarray of shape (N, N), int
        1 in row ``target`` and column ``parent`` for an edge from parent to target.
    """

    def __init__(self):
        super().__init__()

    def fit(self, data, cond_ind_test=None, K=2, verbosity=0, phase1_alpha=0.2, beta=0.05, tau_max=1, seed=0):
        """Learn the parent matrix of the series frame ``data``.

        Parameters
        ----------
        data : pandas.DataFrame
            One numeric column per series, one row per time point, oldest first.
        cond_ind_test : object or None, default None
            Conditional-independence test object; None gives a new ``Sivorne`` for this
            call, so that estimators fitted at the same time share no test state.
        K : int, default 2
            Phase-1 conditioning sets may leave out up to K candidates.
        verbosity : int, default 0
            Progress output level of the core.
        phase1_alpha : float, default 0.2
            Phase-1 threshold.
        beta : float, default 0.05
            An edge enters ``A_pred`` when its phase-2 p-value is at most ``beta``.
        tau_max : int, default 1
            Maximum time lag, an integer from 1 to the number of rows minus 1.
        seed : int, default 0
            Seed of numpy's process-wide generator, applied by every core.
        """
        values = plain_numbers(data).to_numpy()  # pandas' nullable and Arrow numbers with NaN for pd.NA
        if np.iscomplexobj(values):
            raise TypeError("the series must hold real numbers, not complex ones")
        dataset = values.astype(float)
        # Settings no test can use are refused here: a failing test counts as "no edge",
        # so they would otherwise give an empty graph without a word.
        sarquinBase._check_tau_max(tau_max, dataset.shape[0])
        for name, level in (("phase1_alpha", phase1_alpha), ("beta", beta)):
            if isinstance(level, bool) or not isinstance(level, numbers.Real) or level != level:
                raise ValueError("{} must be a real number, not {}".format(name, shown(level)))
        if isinstance(K, bool) or not isinstance(K, numbers.Integral) or K < 0:
            raise ValueError("K must be an integer >= 0, not {}".format(shown(K)))
        if cond_ind_test is None:
            cond_ind_test = Sivorne()
        self.vars = data.columns
        N = dataset.shape[1]
        self.targets = np.arange(N)
        self.sarquin_parcorr_phase1_results = {"CPC": {}, "minassocs": {}}
        self.sarquin_parcorr_phase2_results = {"trimmed_CPC": {}, "pvalues": {}}
        for target in self.targets:
            self.sarquin = sarquinBase(dataset=dataset, cond_ind_test=cond_ind_test, K=K, verbosity=verbosity,
                                       phase1_alpha=phase1_alpha, selected_variables=[target],
                                       selected_parents=None, seed=seed)
            res1 = self.sarquin.run_phase1(self.sarquin.phase1_alpha, tau_max=tau_max)
            parents, minassocs = res1["parents"], res1["minassocs"]
            self.sarquin_parcorr_phase1_results["CPC"].update(parents)
            self.sarquin_parcorr_phase1_results["minassocs"].update(minassocs)
            res2 = self.sarquin.run_phase2(tau_max=tau_max)
            trimmed, pvalues = res2["parents"], res2["pvalues"]
            self.sarquin_parcorr_phase2_results["trimmed_CPC"].update(trimmed)
            self.sarquin_parcorr_phase2_results["pvalues"].update(pvalues)
        self.A_pred = np.zeros((N, N), dtype=int)
        for target in self.targets:
            trimmed = self.sarquin_parcorr_phase2_results["trimmed_CPC"][target]
            pvalues = self.sarquin_parcorr_phase2_results["pvalues"][target]
            kept = [p for p in trimmed if pvalues[p] <= beta]
            self.A_pred[target, kept] = 1
        return self

    def get_weighted_causes(self, *argv, **kwargs):
        """Not Implemented"""
        return None

    def causalgraph_as_adjmatrix(self):
        """The fitted parent matrix ``A_pred`` itself (row = effect, column = cause)."""
        return self.A_pred

    def _node_labels(self):
        """The series labels, each a node of its own; ValueError for two labels that a graph takes
        as one node (equal labels, or 1 and 1.0), which would merge two series and turn an edge
        between them into a loop."""
        seen = {}
        for label in self.vars:
            if label in seen:
                raise ValueError("the series {!r} and {!r} would be one node of the graph".format(seen[label], label))
            seen[label] = label
        return self.vars

    def _edges(self):
        for target in self.targets:
            for parent in self.targets:
                if self.A_pred[target, parent] == 1:
                    yield self.vars[parent], self.vars[target]

    def causalgraph_as_networkx(self):
        """A new networkx ``DiGraph`` with every series as a node and an edge parent -> target."""
        G = nx.DiGraph()
        G.add_nodes_from(self._node_labels())
        for u, v in self._edges():
            G.add_edge(u, v)
        return G

    def causalgraph_as_graphviz(self):
        """A new graphviz ``Digraph`` with one node statement per series and one edge per parent."""
        g = Digraph()
        for label in self._node_labels():
            g.node(label)
        for tail, head in self._edges():
            g.edge(tail, head)
        return g
