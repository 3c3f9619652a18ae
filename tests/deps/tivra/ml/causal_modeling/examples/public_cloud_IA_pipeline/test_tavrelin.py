"""Shared constants, input data definitions and the scatter plots."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.colors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from varnex_ts_libs.deps.tivra.ml.causal_modeling.examples.public_cloud_IA_pipeline import tavrelin  # noqa: E402


def test_data_definition_and_total_width():
    descr = [("discrete", 5), ("vector", 3), ("other", 1), ("discrete", 7, "x")]
    data_def = tavrelin.generate_data_definition(descr, [4, 8, 16], [2])
    assert data_def == [("emb", 5, 4), ("vec", 3, 2), ("emb", 7, 8)]
    assert tavrelin.get_total_input_dim(data_def) == 14
    with pytest.raises(RuntimeError) as err:
        tavrelin.generate_data_definition([("discrete", 5), ("discrete", 7)], [8])
    assert str(err.value) == "ERROR: count of embedding dims (8) does not match source data 'discrete/5, discrete/7'"
    with pytest.raises(TypeError):
        tavrelin.get_total_input_dim(tavrelin.generate_data_definition([("vector", 3)], []))
    with pytest.raises(AssertionError):
        tavrelin.generate_data_definition([("discrete", 2.0)], [1])


@pytest.fixture
def no_show(monkeypatch):
    monkeypatch.setattr(plt, "show", lambda: None)
    yield
    plt.close("all")


@pytest.mark.parametrize("which_norm", ["log", None])
def test_scatter_axes_order_and_panes(no_show, which_norm):
    X = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    tavrelin.show_3D_scatter(X, title="t", which_norm=which_norm)
    ax = plt.gca()
    coll = ax.collections[0]
    xs, ys, zs = coll._offsets3d
    assert list(xs) == [3.0, 6.0] and list(ys) == [2.0, 5.0] and list(zs) == [1.0, 4.0]
    assert ax.get_title() == "t"
    assert tuple(ax.zaxis.pane.get_facecolor()) == pytest.approx((0.8, 0.8, 0.8, 1.0))
    assert tuple(plt.rcParams["figure.figsize"]) == (10, 8)


def test_colour_scatter_cycles_colours_beyond_the_cycle(no_show):
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    n = len(colours) + 2
    X = np.arange(n * 3, dtype=float).reshape(n, 3)
    tavrelin.show_3D_scatter_color(X, np.arange(n), title="c")
    series = plt.gca().collections
    assert len(series) == n
    assert matplotlib.colors.to_hex(series[n - 1].get_facecolor()[0]) == matplotlib.colors.to_hex(colours[1])
