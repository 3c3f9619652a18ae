import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from varnex_ts_libs.deps.tivra.exceptions import TSError  # noqa: E402
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import sobrinth  # noqa: E402
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.rivoske import (  # noqa: E402
    RivoskeInputDatatypeAdapter, RivoskeNh)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def result(loglik=None, D=3, event_list=None):
    A = np.arange(1.0, D * D + 1).reshape(D, D)
    return {"event_list": np.array(event_list or ["web-frontend-latency", "db-read", "disk"][:D]),
            "learned_params": {"mu": np.arange(1.0, D + 1), "beta": np.arange(10.0, 10 + D), "A": A,
                               "loglik": list(np.linspace(-10, -1234.5678, 25)) if loglik is None else loglik}}


def test_show_model_figures():
    res = result()
    A_before = res["learned_params"]["A"].copy()
    obj = sobrinth.show_model(res, note=" run1", shorten_mode=1)
    assert list(obj) == ["loglik", "beta_mu", "A"]
    ax = obj["loglik"]["ax"]
    assert ax.get_title() == "log-likelihood (maximum=-1234.568) run1"
    line = ax.get_lines()[0]
    np.testing.assert_array_equal(line.get_xdata(), np.arange(11, 26))
    ax_beta, ax_mu = obj["beta_mu"]["ax"]
    assert ax_beta.get_title() == "beta" and ax_mu.get_title() == "mu"
    assert [t.get_text() for t in ax_beta.get_yticklabels()] == ["disk", "read", "latency"]
    assert [p.get_width() for p in ax_mu.patches] == [3.0, 2.0, 1.0]
    ax_A = obj["A"]["ax"]
    assert ax_A.get_title() == "A  run1"
    cells = ax_A.collections[0].get_array().reshape(3, 3)
    np.testing.assert_array_equal(np.diag(cells), 0)
    assert cells[0, 1] == 2.0
    np.testing.assert_array_equal(res["learned_params"]["A"], A_before)


@pytest.mark.parametrize("value, text", [(-2.5e8, "-2.5e+08"), (3.0, "3")])
def test_log_likelihood_title_format(value, text):
    obj = sobrinth.show_model(result(loglik=[value]), show_diagonal=True)
    assert obj["loglik"]["ax"].get_title() == "log-likelihood (maximum={})".format(text)
    assert obj["A"]["ax"].get_title() == "A "
    assert np.ravel(obj["A"]["ax"].collections[0].get_array())[0] == 1.0


@pytest.mark.parametrize("res, kwargs, message", [
    ({"event_list": []}, {}, "event_list or learned_params not found"),
    (None, {"shorten_mode": 2}, "shorten_mode"),
    ({"event_list": [], "learned_params": {"mu": 1}}, {}, "mu/beta/loglik/A not found"),
])
def test_show_model_errors(res, kwargs, message):
    with pytest.raises(TSError, match=message):
        sobrinth.show_model(result() if res is None else res, **kwargs)
    assert plt.get_fignums() == []


@pytest.fixture
def triggers():
    N, Nh = 101, 40
    rng = np.random.default_rng(1)
    qhist = np.full((N, Nh), np.nan)
    qself = np.full(N, np.nan)
    for k in range(1, N):
        w = rng.random(min(k, Nh) + 1)
        w /= w.sum()
        qhist[k, :min(k, Nh)] = w[:-1]
        qself[k] = w[-1]
    qhist[100, Nh - 1] = 0.9
    timestamps = np.arange(N) * 30.0
    types = np.array(["svc-a" if k % 2 else "b" for k in range(N)])
    return qself, qhist, timestamps, types


def test_causal_trigger_bars(triggers):
    qself, qhist, timestamps, types = triggers
    fig, ax = sobrinth.show_causal_triggers_of(100, qself, qhist, timestamps, types, time_unit="s",
                                               short_event_type=True)
    bars = ax.patches
    assert len(bars) == 25
    np.testing.assert_allclose([b.get_height() for b in bars], np.append(qhist[100, 16:40], qself[100]))
    assert bars[-1].get_facecolor() == matplotlib.colors.to_rgba("red")
    labels = ax.get_xticklabels()
    assert [t.get_text() for t in labels][-2:] == ["a", "b"] and labels[-1].get_color() == "red"
    assert ax.get_title() == "n=100 (type:b) t[n]=1970-01-01 00:50:00"
    assert "30s" in [a.get_text() for a in ax.texts]
    assert ax.get_ylim()[1] == pytest.approx(max(b.get_height() for b in bars) * 1.15)
    assert types[99] == "svc-a"


def test_causal_trigger_bar_count_and_checks(triggers, capsys):
    qself, qhist, timestamps, types = triggers
    _, ax = sobrinth.show_causal_triggers_of(1, qself, qhist, timestamps, types, num_bars=50, num_bars_annotated=0)
    assert "num_bars has been adjusted to Nh=40" in capsys.readouterr().out
    assert len(ax.patches) == 2 and len(ax.texts) == 0 and ax.get_title().endswith("t[n]=30.0")
    for n in (0, -1, 101):
        with pytest.raises(TSError, match=r"n={} is invalid. Must be in \[1,N\].".format(n)):
            sobrinth.show_causal_triggers_of(n, qself, qhist, timestamps, types)
    with pytest.raises(TSError, match="qself or qhist size inconsistent with timestamps"):
        sobrinth.show_causal_triggers_of(5, qself[:-1], qhist, timestamps, types)


@pytest.mark.parametrize("dt, unit, label", [
    (62.3, "s", "1m"), (59.6, "s", "60s"), (3599, "s", "60m"), (86400, "s", "1D"), (90, "s", "2m"), (150, "s", "2m"),
    (2.5, "", "2"), (3.5, "", "4"), (1500, "ms", "1s"), (1.5, "s", "2s"), (999.6, "ns", "1000ns"),
    (1500, "ns", "2us"), (59, "m", "59m"), (60, "m", "1h"), (1440, "m", "1D"), (23, "h", "23h"), (9600, "h", "1y"),
    (400, "D", "400D"), (729, "D", "729D"), (730, "D", "2y"), (-5, "s", "-5s"), (-5000, "ns", "-5000ns"),
    (2.5e9, "ns", "2s"),
])
def test_rounded_time_label(dt, unit, label):
    assert sobrinth.rounded_time_label(dt, unit) == label


@pytest.mark.parametrize("dt, unit", [(5, "min"), (5, "S"), (float("nan"), "s"), (float("nan"), "")])
def test_rounded_time_label_rejects(dt, unit):
    with pytest.raises((ValueError, TypeError)):
        sobrinth.rounded_time_label(dt, unit)


def test_event_points():
    event_list, plot, fig, axes = sobrinth.show_multivariate_points(np.array([1.0, 2.0, 3.0]),
                                                                    np.array(["b", "a", "b"]))
    assert list(event_list) == ["a", "b"] and plot is plt
    assert len(axes[1].collections[0].get_offsets()) == 2 and not axes[0].axison
    assert tuple(fig.get_size_inches()) == (12, 2)
    single = RivoskeInputDatatypeAdapter.show_multivariate_points((np.array([1.0]), np.array([3])), 0, 1)
    assert isinstance(single[3], list) and len(single[3]) == 1


def test_missing_plotting_library_raises_with_hint(monkeypatch, capsys, triggers):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    qself, qhist, timestamps, types = triggers
    with pytest.raises(TSError):
        sobrinth.show_causal_triggers_of(0, qself, qhist, timestamps, types)
    with pytest.raises(ImportError, match="pip install matplotlib"):
        sobrinth.show_multivariate_points(np.array([1.0]), np.array([1]))
    out = capsys.readouterr().out
    assert ". Install by running:\npip install matplotlib" in out


def test_estimator_shortcuts(monkeypatch):
    est = RivoskeNh()
    est.result = result()
    est.result["learned_params"].update(qself=np.array([np.nan, 0.4]), qhist=np.array([[np.nan], [0.6]]))
    est.result["training_data"] = {"timestamps": np.array([0.0, 1.5]), "event_types": np.array(["x", "y"])}
    assert est.show_model(note="!")["A"]["ax"].get_title() == "A !"
    fig, ax = est.show_causal_triggers_of(1)
    assert ax.get_title() == "n=1 (type:y) t[n]=1.5"
    frame = pd.DataFrame({"timestamp": [1.0, 2.0], "value": ["p", "q"]})
    assert list(RivoskeInputDatatypeAdapter.show_multivariate_points(frame, "timestamp", "value")[0]) == ["p", "q"]
