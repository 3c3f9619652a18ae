import importlib.util
import pathlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import Sarquin as sarquin_module
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.Sarquin import Sarquin, SarquinInputDatatypeAdapter

_spec = importlib.util.spec_from_file_location("causal_data", pathlib.Path(__file__).with_name("causal_data.py"))
causal_data = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(causal_data)


@pytest.fixture(scope="module")
def var_frame():
    return pd.DataFrame(causal_data.var1(), columns=list("abcde"))


@pytest.fixture(scope="module")
def strict_fit(var_frame):
    return Sarquin().fit(var_frame, beta=0.001)


def test_recovers_exactly_the_cross_parents_at_a_strict_threshold(strict_fit):
    truth = (causal_data.VAR_COEFFICIENTS != 0).astype(int)
    np.fill_diagonal(truth, 0)
    np.testing.assert_array_equal(strict_fit.A_pred, truth)
    assert strict_fit.A_pred.dtype == np.int64
    assert list(strict_fit.vars) == list("abcde")
    assert list(strict_fit.sarquin_parcorr_phase1_results) == ["CPC", "minassocs"]
    assert list(strict_fit.sarquin_parcorr_phase2_results) == ["trimmed_CPC", "pvalues"]


def _structural_series(kind, seed, T=500):
    """Three series of a structural model with unit normal shocks: a chain a -> b -> c, a fork
    a -> b, a -> c, a collider a -> c <- b (all at lag 1), an effect of a on b at lag 2 only, or
    three independent noises."""
    e = np.random.default_rng(seed).normal(size=(T, 3))
    x = np.zeros((T, 3))
    for t in range(2, T):
        a, b, c = x[t - 1]
        x[t] = e[t] + {"chain": [0.3 * a, 0.8 * a, 0.8 * b], "fork": [0.3 * a, 0.8 * a, -0.8 * a],
                       "collider": [0, 0, 0.7 * a + 0.7 * b], "lag 2": [0, 0.9 * x[t - 2, 0], 0],
                       "noise": [0, 0, 0]}[kind]
    return pd.DataFrame(x, columns=list("abc"))


@pytest.mark.parametrize("kind, tau_max, edges", [
    ("chain", 1, {(1, 0), (2, 1)}), ("fork", 1, {(1, 0), (2, 0)}), ("collider", 1, {(2, 0), (2, 1)}),
    ("lag 2", 2, {(1, 0)}), ("lag 2", 1, set()), ("noise", 1, set())])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_graphs_of_structural_models(kind, tau_max, edges, seed):
    """The parent matrix (row the effect, column the cause) is the graph of the model; a parent
    enters its test at the delay tau_max alone, so an effect at lag 2 is no edge at tau_max 1."""
    fitted = Sarquin().fit(_structural_series(kind, seed), tau_max=tau_max, beta=0.001)
    assert {(int(i), int(j)) for i, j in zip(*np.nonzero(fitted.A_pred))} == edges


@pytest.mark.parametrize("kind", ["chain", "fork", "collider"])
def test_phase_two_p_value_of_a_lone_parent_is_the_granger_f_test(kind):
    """A target with one parent keeps the test without conditioning series: x(t-1) against y(t)
    given y(t-1), the F test of statsmodels' Granger causality at lag 1."""
    from statsmodels.tsa.stattools import grangercausalitytests

    frame = _structural_series(kind, 3, T=300)
    pvalues = Sarquin().fit(frame, beta=0.001).sarquin_parcorr_phase2_results["pvalues"]
    lone = {target: parents for target, parents in pvalues.items() if len(parents) == 1}
    assert lone
    for target, parents in lone.items():
        (parent, p), = parents.items()
        granger = grangercausalitytests(frame.to_numpy()[:, [target, parent]], [1])  # prints its tables
        np.testing.assert_allclose(p, granger[1][0]["ssr_ftest"][1], rtol=1e-9)


@pytest.mark.parametrize("scale", [1e200, 1e-200])
def test_the_scale_of_the_series_changes_no_edge(var_frame, strict_fit, scale):
    # Every test of series this large or small gave NaN ("no edge"), and the graph came out empty.
    np.testing.assert_array_equal(Sarquin().fit(var_frame * scale, beta=0.001).A_pred, strict_fit.A_pred)


def test_default_threshold_finds_every_true_edge(var_frame):
    fitted = Sarquin().fit(var_frame)
    truth = (causal_data.VAR_COEFFICIENTS != 0)
    np.fill_diagonal(truth, False)
    assert np.all(fitted.A_pred[truth] == 1)
    assert np.all(np.diag(fitted.A_pred) == 0)


def test_each_fit_gets_its_own_default_test(var_frame, monkeypatch):
    made = []

    class Recording(sarquin_module.Sivorne):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setattr(sarquin_module, "Sivorne", Recording)
    assert Sarquin.fit.__defaults__[0] is None
    Sarquin().fit(var_frame.iloc[:200, :3])
    Sarquin().fit(var_frame.iloc[:100, :2])
    assert [m.data.shape for m in made] == [(200, 3), (100, 2)]


def test_fits_in_threads_agree_with_serial_fits(var_frame):
    frames = [var_frame.iloc[:, :3], var_frame.iloc[:300, 2:]]
    serial = [Sarquin().fit(f, beta=0.001).A_pred for f in frames]
    with ThreadPoolExecutor(2) as pool:
        for _ in range(3):
            threaded = list(pool.map(lambda f: Sarquin().fit(f, beta=0.001).A_pred, frames))
            for a, b in zip(threaded, serial):
                np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("settings, error", [
    ({"tau_max": 0}, ValueError), ({"tau_max": -2}, ValueError), ({"tau_max": 1000}, ValueError),
    ({"tau_max": 1.5}, TypeError), ({"beta": float("nan")}, ValueError), ({"beta": "0.05"}, ValueError),
    ({"phase1_alpha": float("nan")}, ValueError), ({"phase1_alpha": "0.2"}, ValueError),
    ({"K": -1}, ValueError), ({"K": 1.5}, ValueError), ({"K": True}, ValueError),
])
def test_unusable_settings_are_refused(var_frame, settings, error):
    with pytest.raises(error, match=next(iter(settings))):
        Sarquin().fit(var_frame.iloc[:, :3], **settings)


def test_complex_series_are_refused(var_frame):
    # They were cast to float and lost their imaginary parts with only a warning.
    with pytest.raises(TypeError, match="real numbers"):
        Sarquin().fit(var_frame.iloc[:, :3].assign(c=var_frame["c"] * 1j))


def test_a_series_without_evidence_leaves_the_other_edges(var_frame, strict_fit):
    # A series whose tests all give NaN joined every target's candidates with the largest association
    # and pushed their true parents out in phase 2 (one infinity in "e" lost true edges of the other series).
    frame = var_frame.copy()
    frame.iloc[5, 4] = np.inf
    fitted = Sarquin().fit(frame, beta=0.001)
    expected = strict_fit.A_pred.copy()
    expected[4, :] = 0  # "e" gets no parent
    np.testing.assert_array_equal(fitted.A_pred, expected)


def test_a_missing_value_keeps_the_edges_of_its_series(var_frame, strict_fit):
    # The tests leave out the rows that a NaN reaches; a single gap in "e" cost it its parent "d".
    frame = var_frame.copy()
    frame.iloc[5, 4] = np.nan
    np.testing.assert_array_equal(Sarquin().fit(frame, beta=0.001).A_pred, strict_fit.A_pred)


def test_graph_outputs_follow_the_matrix(strict_fit):
    G = strict_fit.causalgraph_as_networkx()
    assert list(G.nodes) == list("abcde")
    assert sorted(G.edges) == [("a", "b"), ("b", "c"), ("d", "e")]
    g = strict_fit.causalgraph_as_graphviz()
    assert [line.strip() for line in g.body] == ["a", "b", "c", "d", "e", "a -> b", "b -> c", "d -> e"]
    A = strict_fit.causalgraph_as_adjmatrix()
    assert A is strict_fit.A_pred
    A[0, 4] = 2
    assert ("e", "a") not in strict_fit.causalgraph_as_networkx().edges
    A[0, 4] = 1
    assert ("e", "a") in strict_fit.causalgraph_as_networkx().edges
    A[0, 4] = 0


def test_empty_frame_and_unfitted_graph():
    fitted = Sarquin().fit(pd.DataFrame(np.zeros((10, 0))))
    assert fitted.A_pred.shape == (0, 0)
    assert fitted.causalgraph_as_networkx().number_of_nodes() == 0
    with pytest.raises(AttributeError):
        Sarquin().causalgraph_as_networkx()
    assert Sarquin().get_weighted_causes(1, x=2) is None
    with pytest.raises(TypeError):
        Sarquin(1)


def test_beta_compares_inclusively(var_frame):
    fitted = Sarquin().fit(var_frame.iloc[:, :3], beta=1.0)
    pvals = fitted.sarquin_parcorr_phase2_results["pvalues"]
    for target, parents in fitted.sarquin_parcorr_phase2_results["trimmed_CPC"].items():
        assert all(fitted.A_pred[target, p] == 1 for p in parents if pvals[target][p] <= 1.0)
    assert Sarquin().fit(var_frame.iloc[:, :3], beta=-1.0).A_pred.sum() == 0


@pytest.mark.parametrize("ts_column, expected", [(None, [0, 1, 2]), (0, [1, 2]), (-1, [0, 1]), ("1", [0, 2])])
def test_adapter_from_array(ts_column, expected):
    data = np.arange(15.0).reshape(5, 3)
    frame = SarquinInputDatatypeAdapter.from_array(data, ts_column)
    np.testing.assert_array_equal(frame.to_numpy(), data[:, expected])
    assert list(frame.columns) == list(range(len(expected)))
    frame.iloc[0, 0] = -1.0
    assert data[0, expected[0]] != -1.0
    assert SarquinInputDatatypeAdapter.from_data(data, 2).equals(SarquinInputDatatypeAdapter.from_array(data, 2))


def test_adapter_from_dataframe():
    frame = pd.DataFrame({"t": [1, 2], "a": [3.0, 4.0], "b": [5.0, 6.0]})
    assert SarquinInputDatatypeAdapter.from_dataframe(frame) is frame
    out = SarquinInputDatatypeAdapter.from_data(frame, "t")
    assert list(out.columns) == ["a", "b"] and list(frame.columns) == ["t", "a", "b"]
    with pytest.raises(KeyError):
        SarquinInputDatatypeAdapter.from_dataframe(frame, "zz")
    with pytest.raises(TypeError):
        SarquinInputDatatypeAdapter.from_data([[1, 2]])


def test_adapter_from_library_series():
    import varnex_ts_libs.deps.tivra as tivra

    series = tivra.time_series(pd.DataFrame({"timestamp": [1, 2, 3], "value": [0.5, 1.5, 2.5]}),
                               ts_column="timestamp", value_column="value")
    frame = SarquinInputDatatypeAdapter.from_data(series)
    assert list(frame.columns) == ["value"]
    np.testing.assert_array_equal(frame["value"], [0.5, 1.5, 2.5])
    assert list(SarquinInputDatatypeAdapter.from_timeseries(series, None).columns) == ["timestamp", "value"]


@pytest.fixture(scope="module")
def three_series_fit(var_frame):
    """A fit of the series a, b and c, with the edges a -> b and b -> c."""
    return Sarquin().fit(var_frame.iloc[:, :3], beta=0.001)


@pytest.mark.parametrize("labels", [
    [1, 1.0, "c"], [True, 1, "c"], ["a", "a", "c"], ["a", "b", "b"],
], ids=["int-float", "bool-int", "repeated", "repeated-last"])
def test_graph_outputs_refuse_labels_of_one_node(three_series_fit, labels):
    # Two series became one node: the edge between them turned into a loop, and a graph of three
    # series had two nodes.
    fitted = Sarquin().fit(_relabelled(labels), beta=0.001)
    np.testing.assert_array_equal(fitted.A_pred, three_series_fit.A_pred)
    for graph in (fitted.causalgraph_as_networkx, fitted.causalgraph_as_graphviz):
        with pytest.raises(ValueError, match="would be one node of the graph"):
            graph()


@pytest.mark.parametrize("labels", [
    ["a", "a\x00", "c"], ["é", "中文", "😀"], ["", " ", "c"], [1, "1", "c"],
])
def test_graph_outputs_keep_labels_that_differ(three_series_fit, labels):
    fitted = Sarquin().fit(_relabelled(labels), beta=0.001)
    G = fitted.causalgraph_as_networkx()
    assert list(G.nodes) == labels
    assert sorted(G.edges, key=str) == sorted([(labels[0], labels[1]), (labels[1], labels[2])], key=str)


def _relabelled(labels):
    """The series a, b and c under other column labels."""
    frame = pd.DataFrame(causal_data.var1()[:, :3])
    frame.columns = pd.Index(labels, dtype=object)
    return frame
