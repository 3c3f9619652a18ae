""" Useful routines for the Incident-Alert Pipeline and Demo """

import matplotlib.colors
import matplotlib.pyplot as plt
import numpy as np

TRAINSET_X_KEY = "X_train"
TRAINSET_Y_KEY = "Y_train"
TRAINSET_Y_ORIG_KEY = "Y_train_original"
TRAINSET_FILENAMES = "trainset_filenames"
TRAINSET_DESCR_KEY = "X_train_descr"
TRAINSET_Y_DESCR_KEY = "Y_train_descr"
TRAINSET_SIMID = "trainset_simid"
TRAINSET_JID = "trainset_jrnlid"
DEVSET_X_KEY = "X_dev"
DEVSET_Y_KEY = "Y_dev"
DEVSET_Y_ORIG_KEY = "Y_dev_original"
DEVSET_FILENAMES = "devset_filenames"
DEVSET_SIMID = "devset_simid"
DEVSET_JID = "devset_jrnlid"
METASET_X_KEY = "X_meta"
METASET_Y_KEY = "Y_meta"
METASET_Y_ORIG_KEY = "Y_meta_original"
METASET_FILENAMES = "metaset_filenames"
METASET_SIMID = "metaset_simid"
METASET_JID = "metaset_jrnlid"
TESTSET_X_KEY = "X_test"
TESTSET_Y_KEY = "Y_test"
TESTSET_Y_ORIG_KEY = "Y_test_original"
TESTSET_FILENAMES = "testset_filenames"
TESTSET_SIMID = "testset_simid"
TESTSET_JID = "testset_jrnlid"
X_STDSCALER = "x_stdscalerobj"
INP_STDSCALER = "inp_stdscalerobj"
INP_STDDIMS = "inp_stddims"
WORD_EMBED_LOOKUP = "word_embed_lookup"
W2V_WEMB_INDEX = "w2v_index"
W2V_WEMB_DATA = "w2v_data"
ZEROPAD_TOKEN = -1


def generate_data_definition(descr, embed_dims, proj_dims=None):
    """Data definition of an input description: ("emb", size, dim) per discrete, ("vec", size, dim) per vector entry."""
    data_def = []
    if not proj_dims:
        proj_dims = []
    embed_iter = iter(embed_dims)
    proj_iter = iter(proj_dims)
    for entry in descr:
        assert len(entry) in (2, 3)
        kind, size = entry[0], entry[1]
        assert isinstance(kind, str) and isinstance(size, int)
        if kind == "discrete":
            dim = next(embed_iter, None)
            if dim is None:
                raise RuntimeError("ERROR: count of embedding dims (" + ",".join(str(e) for e in embed_dims)
                                   + ") does not match source data '"
                                   + ", ".join(str(e[0]) + "/" + str(e[1]) for e in descr) + "'")
            data_def.append(("emb", size, dim))
        elif kind == "vector":
            data_def.append(("vec", size, next(proj_iter, None)))
    return data_def


def get_total_input_dim(raw_input_def):
    """Sum of the third items of a data definition: the input width once every field is embedded."""
    total = 0
    for _, _, dim in raw_input_def:
        total += dim
    return total


def _new_3d_axes():
    plt.rcParams["figure.figsize"] = (10, 8)
    fig = plt.figure()
    plt.clf()
    return fig.add_subplot(111, projection="3d")


def show_3D_scatter(X, title="", which_norm=None, dotsize=20):
    """Show the rows of ``X`` as a 3-D scatter (x = column 2, y = column 1, z = column 0) of square markers."""
    ax = _new_3d_axes()
    plt.gca().patch.set_facecolor("white")
    norm_cls = matplotlib.colors.LogNorm if which_norm == "log" else matplotlib.colors.Normalize
    ax.scatter(X[:, 2], X[:, 1], X[:, 0], cmap=plt.jet(), marker="s", s=dotsize, norm=norm_cls())
    for axis in (ax.xaxis, ax.yaxis, ax.zaxis):
        axis.set_pane_color((0.8, 0.8, 0.8, 1.0))
    plt.title(title)
    plt.show()


def show_3D_scatter_color(X, labels, title="", dotsize=20):
    """Show the rows of ``X`` as a 3-D scatter, one colour per class label (colours cycle)."""
    ax = _new_3d_axes()
    colors = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for c in range(0, np.max(labels) + 1):
        idx = np.where(labels == c)[0]
        ax.scatter(X[idx, 2], X[idx, 1], X[idx, 0], color=colors[c % len(colors)], marker=".", s=dotsize)
    plt.title(title)
    plt.show()
