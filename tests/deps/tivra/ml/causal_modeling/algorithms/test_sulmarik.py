import numpy as np
import pytest
from sklearn.base import clone

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sulmarik import sarquinBase


class TableTest:
    """Test object answering from a table {(x, y, tuple(z)): p}; unknown tests answer ``default``."""

    measure = "table"

    def __init__(self, table=None, default=0.5, error=None):
        self.table = table or {}
        self.default = default
        self.error = error
        self.calls = []
        self.params = []

    def set_data(self, data):
        self.data = data

    def run_test(self, x, y, z, tau_max):
        self.calls.append((x, y, tuple(z)))
        if self.error is not None:
            raise self.error
        return self.table.get((x, y, tuple(z)), self.default)

    def set_params(self, **params):
        self.params.append(params)

    def get_params(self, deep=True):
        return {"default": self.default}


@pytest.fixture
def data():
    return np.random.default_rng(0).normal(size=(10, 3))


def test_construction_defaults_and_offsets(data):
    core = sarquinBase(data, TableTest())
    assert (core.verbosity, core.K, core.tau_max, core.phase1_alpha, core.subsample, core.seed) == (0, 2, 1, 0.2, 1.0, 0)
    assert core.selected_parents is None and core.ground_truth is None and core.pvalues_of_edges is None
    np.testing.assert_array_equal(core.selected_variables, [0, 1, 2])
    assert core.cond_ind_test.data is data
    np.random.seed(0)
    expected = np.arange(8)
    np.random.shuffle(expected)
    np.testing.assert_array_equal(core.dataframe_idx, expected)


@pytest.mark.parametrize("subsample, tau_max, kept", [(1.0, 1, 8), (0.5, 1, 4), (0.3, 1, 2), (0, 1, 0), (1.5, 1, 8),
                                                      (1.0, 5, 0)])
def test_subsample_keeps_a_truncated_share(data, subsample, tau_max, kept):
    assert len(sarquinBase(data, TableTest(), subsample=subsample, tau_max=tau_max).dataframe_idx) == kept


@pytest.mark.parametrize("selected", [[3], [-1]])
def test_selected_variables_out_of_range(data, selected):
    with pytest.raises(ValueError, match="selected_variables must be within 0..N-1"):
        sarquinBase(data, TableTest(), selected_variables=selected)


def test_parameter_protocol_reads_the_dataset(data):
    core = sarquinBase(data, TableTest())
    assert core.dataset is data and core.get_params()["dataset"] is data
    assert repr(core).startswith("sarquinBase(")
    test = core.cond_ind_test
    core.set_params(K=3)
    assert core.K == 3 and test.params[-1] == {}
    core.set_params(a__K=4)
    assert core.K == 4
    core.set_params(cond_ind_test__x=1)
    assert test.params[-1] == {"x": 1}
    with pytest.raises(ValueError, match="Invalid parameter nope for estimator"):
        core.set_params(b__nope=1)


@pytest.mark.parametrize("selected", [None, [2]])
def test_clone_builds_from_the_given_parameters(data, selected):
    core = sarquinBase(data, TableTest(default=0.3), K=1, selected_variables=selected)
    copy = clone(core)
    assert copy is not core and copy.K == 1 and copy.cond_ind_test.default == 0.3
    np.testing.assert_array_equal(copy.dataset, data)
    np.testing.assert_array_equal(copy.selected_variables, core.selected_variables)
    assert copy.pvalues_of_edges is None


@pytest.mark.parametrize("tau_max, error", [(0, ValueError), (-1, ValueError), (10, ValueError), (11, ValueError),
                                            (1.5, TypeError), (True, TypeError), ("1", TypeError)])
def test_unusable_lags_are_refused_before_any_test(data, tau_max, error):
    # A failing test counts as "no edge": a lag no test can use must not pass for a finding.
    with pytest.raises(error, match="tau_max"):
        sarquinBase(data, TableTest(), tau_max=tau_max)
    core = sarquinBase(data, TableTest(error=RuntimeError("never reached")))
    for call in (lambda: core.run_phase1(0.2, tau_max=tau_max), lambda: core.run_phase2(tau_max=tau_max),
                 lambda: core._pval(0, 1, [], tau_max)):
        core.CPC = {j: [] for j in core.selected_variables}
        with pytest.raises(error, match="tau_max"):
            call()
    assert core.cond_ind_test.calls == []


@pytest.mark.parametrize("p, assoc", [(0.05, 0.15), (0.2, 0.0), (0.7, 0.0)])
def test_association(data, p, assoc):
    core = sarquinBase(data, TableTest(default=p))
    assert core._assoc(0, 1, [], 0.2, 1) == pytest.approx(assoc)


def test_failing_test_counts_as_independent(data, capsys):
    core = sarquinBase(data, TableTest(error=RuntimeError("singular")))
    assert core._pval(0, 1, [], 1) == 1.0
    assert "exception found: singular. skipping test." in capsys.readouterr().out


@pytest.mark.parametrize("error", [AttributeError("no run_test"), TypeError("bad call")])
def test_broken_test_object_propagates(data, error):
    core = sarquinBase(data, TableTest(error=error))
    with pytest.raises(type(error)):
        core._pval(0, 1, [], 1)


def test_phase1_picks_the_strongest_and_conditions_on_the_last_added(data):
    # Target 2: candidate 0 (p 0.01) beats 1 (p 0.05); given [0], 1 becomes independent.
    table = {(0, 2, ()): 0.01, (1, 2, ()): 0.05, (1, 2, (0,)): 0.5}
    core = sarquinBase(data, TableTest(table, default=0.9), selected_variables=[2])
    result = core.run_phase1(0.2)
    assert result["parents"] == {2: [0]}
    assert result["minassocs"][2] == pytest.approx({0: 0.19, 1: 0.0})


def test_phase2_drops_at_one_and_counts_nan_as_one(data):
    # Candidates of target 2: 0 (kept at 0.03), 1 (all tests NaN -> dropped).
    table = {(0, 2, (1,)): 0.03, (0, 2, ()): 0.01, (1, 2, (0,)): np.nan, (1, 2, ()): np.nan}
    core = sarquinBase(data, TableTest(table), selected_variables=[2])
    core.CPC = {2: [0, 1]}
    result = core.run_phase2()
    assert result["parents"] == {2: [0]}
    assert result["pvalues"] == {2: {0: 0.03}}
    assert core.CPC == {2: [0, 1]}


def test_a_nan_test_never_makes_or_keeps_a_candidate(data):
    # Candidate 1 gives NaN (a constant or NaN-holding series): it counted as the strongest association
    # once another candidate had joined, and then took that candidate's place in phase 2.
    table = {(0, 2, ()): 0.01, (1, 2, ()): np.nan, (1, 2, (0,)): np.nan, (0, 2, (1,)): np.nan}
    core = sarquinBase(data, TableTest(table, default=0.9), selected_variables=[2])
    result = core.run_phase1(0.2)
    assert result["parents"] == {2: [0]}
    assert result["minassocs"][2] == pytest.approx({0: 0.19, 1: 0.0})
    assert core.run_phase2() == {"parents": {2: [0]}, "pvalues": {2: {0: 0.01}}}
    core.CPC = {2: [1]}
    assert core.run_phase2() == {"parents": {2: []}, "pvalues": {2: {}}}


def test_phase2_keeps_just_below_one(data):
    core = sarquinBase(data, TableTest(default=0.9999), selected_variables=[2])
    core.CPC = {2: [1]}
    assert core.run_phase2()["pvalues"] == {2: {1: 0.9999}}


def test_predict_needs_data_or_a_fit(data):
    core = sarquinBase(data, TableTest())
    with pytest.raises(Exception, match="please provide data"):
        core.predict()
    assert core.predict(data) is core.pvalues_of_edges


def test_verbose_banners(data, capsys):
    core = sarquinBase(data, TableTest(default=0.9), verbosity=1, selected_variables=[1])
    core.fit(None)
    out = capsys.readouterr().out
    assert "#" * 26 + "\n# Starting phase 1 of Sarquin\n" + "#" * 26 in out
    assert "# Starting phase 2 of Sarquin" in out and "selected_variables = [1]" in out
