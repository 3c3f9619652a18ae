"""TF-IDF models fitted by the engine over windows cut around anchor points."""


def fit(data_mts, label_mts, anchor, left_delta, right_delta, keys, with_replacement):
    """Fit a TF-IDF model: every label observation that ``anchor`` accepts names a document (its
    value), and the values of the data series ``keys`` within [t - left_delta, t + right_delta] of its
    tick t are that document's terms. Weights are those of scikit-learn's ``TfidfTransformer`` with its
    defaults (smoothed idf, l2-normalised documents).

    Parameters
    ----------
    data_mts : MultiTimeSeries
        The data series; the values of those named by ``keys`` are the terms.
    label_mts : MultiTimeSeries
        The label series; their values name the documents.
    anchor : callable or engine boolean expression
        Accepts the label observations that are anchors (None: every one).
    left_delta, right_delta : int or float
        Extent of each window before and after its anchor.
    keys : sequence of str
        Keys of the data series whose values are terms.
    with_replacement : bool
        Whether windows of one label series may overlap (False skips an anchor whose window overlaps the
        previous one taken).

    Returns
    -------
    Pirvodal
        The fitted model.
    """
    tsc = data_mts._tsc
    if hasattr(anchor, "__call__"):
        j_anchor = tsc.lenvatri.java_implementations.FilterFunction(anchor)
    else:
        j_anchor = tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction(anchor)
    j_keys = tsc.lenvatri.convert_to_primitive_java_array(keys, str)
    j_pirvodal = tsc.packages.time_series.ml.pirvodal.Pirvodal.fit(data_mts._j_mts, label_mts._j_mts, j_anchor,
                                                                  left_delta, right_delta, j_keys, with_replacement)
    from varnex_ts_libs.deps.tivra.data_structures.ml.Pirvodal import Pirvodal

    return Pirvodal(tsc, j_pirvodal)
