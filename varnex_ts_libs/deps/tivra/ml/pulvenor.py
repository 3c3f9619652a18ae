"""Feature and label windows cut by the engine around anchor points, as numpy arrays.

Around each anchor observation at tick t the engine takes the segment [t - left_delta, t + right_delta];
a range (a, b) selects the observations whose offset from the segment start (t - left_delta) lies in
[a, b], both ends included. Offsets and deltas may be fractional. Windows cut short at the ends of a
series are returned too, so callers keep the windows of the lengths they need. Records come key by
key (in the keyed series' order) and, within a key, in the time order of their anchors.
"""

import numpy

from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries


def _as_keyed(series):
    """A single series as a keyed series with the one key "data_structures"; anything else unchanged."""
    if isinstance(series, TimeSeries):
        from varnex_ts_libs.deps.tivra import lendrova

        return lendrova({"data_structures": series})
    return series


def _array(values, flatten_vector):
    arr = numpy.asarray(list(values))
    return arr.flatten() if flatten_vector else arr


def prepare_predictions(data_time_series, left_delta, right_delta, label_range, feature_range=None,
                        label_time_series=None, anchor=None, flatten_vector=False):
    """Prediction windows cut around every anchor point, as (key, label array, feature array) triples.

    Parameters
    ----------
    data_time_series : TimeSeries or MultiTimeSeries
        The series to cut feature windows from (a single series is held under the key "data_structures").
    left_delta, right_delta : int or float
        Time ticks that each segment reaches before and after its anchor point.
    label_range : pair
        Offsets (first, last), counted from the segment start, of the label window.
    feature_range : pair, optional
        Offsets (first, last) of the feature window; None means the whole segment (0, left_delta + right_delta).
    label_time_series : TimeSeries or MultiTimeSeries, optional
        The series labels are taken from (default: the data series); the anchors are its observations.
    anchor : callable or engine boolean expression, optional
        Accepts the anchor observations by value; None makes every observation an anchor.
    flatten_vector : bool, default False
        Whether to flatten each array to one dimension.

    Returns
    -------
    list of tuple
        (key, label array, feature array) per window, in the engine's order.
    """
    tsc = data_time_series._tsc
    data_time_series = _as_keyed(data_time_series)
    label_time_series = _as_keyed(label_time_series)
    if hasattr(anchor, "__call__"):
        anchor = tsc.lenvatri.java_implementations.FilterFunction(anchor)
    elif anchor is not None:
        anchor = tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction(anchor)
    if feature_range is None:
        feature_range = (0, left_delta + right_delta)
    text = tsc.packages.time_series.ml.data_curation.PythonConnector.preparePredictions(
        data_time_series._j_mts,
        None if label_time_series is None else label_time_series._j_mts,
        anchor,
        left_delta,
        right_delta,
        label_range[0],
        label_range[1],
        feature_range[0],
        feature_range[1],
    )
    import json

    document = json.loads(str(text))
    result = []
    for record in document["key_and_vector"]:
        feature = _array(record["feature"], flatten_vector)
        label = _array(record["label"], flatten_vector)
        result.append((record["key"], label, feature))
    return result


def prepare(data_time_series, label_time_series, anchor, left_delta, right_delta, pos_perc=1.0, neg_perc=0.05,
            label_range=None, feature_range=None, with_replacement=False, flatten_vector=False, label_reducer=None,
            feature_reducer=None):
    """Labelled training windows, sampled from the positive and negative anchor points.

    Every observation of the label series is an anchor point, positive when ``anchor`` accepts its
    value. The engine takes the share ``pos_perc`` of the positive and ``neg_perc`` of the negative
    segments, drawn with a fixed seed of each key (the same call gives the same windows, and a key
    the same windows whichever other keys the collection holds, in any order); without
    ``with_replacement`` no two segments of a key overlap.

    Parameters
    ----------
    data_time_series, label_time_series : TimeSeries or MultiTimeSeries
        The series feature windows and labels are taken from.
    anchor : callable or engine boolean expression
        Tells positive anchor points (accepted) from negative ones.
    left_delta, right_delta : int or float
        Time ticks that each segment reaches before and after its anchor point.
    pos_perc, neg_perc : float, default 1.0 and 0.05
        Shares, between 0 and 1, of the positive and negative segments to take.
    label_range : pair, optional
        Offsets (first, last) of a label window; None gives the segment's class (1 or 0) as label.
    feature_range : pair, optional
        Offsets (first, last) of the feature window; None means the whole segment.
    with_replacement : bool, default False
        Whether the segments taken may overlap.
    flatten_vector : bool, default False
        Whether to flatten each returned array to one dimension.
    label_reducer, feature_reducer : engine reducer, optional
        Reduce each label window (only with ``label_range``) or feature window to one value.

    Returns
    -------
    list of tuple
        (key, label, feature) per segment, in the engine's order.
    """
    tsc = data_time_series._tsc
    data_time_series = _as_keyed(data_time_series)
    label_time_series = _as_keyed(label_time_series)
    if hasattr(anchor, "__call__"):
        anchor = tsc.lenvatri.java_implementations.FilterFunction(anchor)
    else:
        anchor = tsc.packages.time_series.transforms.utils.python.Expressions.toFilterFunction(anchor)
    connector = tsc.packages.time_series.ml.data_curation.PythonConnector
    if label_range is None:
        common = ((data_time_series._j_mts, label_time_series._j_mts, anchor, left_delta, right_delta)
                  + (() if feature_range is None else (feature_range[0], feature_range[1]))
                  + (pos_perc, neg_perc, with_replacement))
        if feature_reducer is None:
            form, text = 1, connector.prepareSimpleLabel(*common)
        else:
            form, text = 2, connector.prepareSimpleLabelWithReduce(*common, feature_reducer)
    else:
        if feature_range is None:
            feature_range = (0, left_delta + right_delta)
        common = (data_time_series._j_mts, label_time_series._j_mts, anchor, left_delta, right_delta, label_range[0],
                  label_range[1], feature_range[0], feature_range[1], pos_perc, neg_perc, with_replacement)
        if label_reducer is None and feature_reducer is None:
            form, text = 5, connector.prepareComplexLabel(*common)
        elif feature_reducer is None:
            form, text = 6, connector.prepareComplexLabelWithReduceLabelOnly(*common, label_reducer)
        elif label_reducer is None:
            form, text = 7, connector.prepareComplexLabelWithReduce(*common, feature_reducer)
        else:
            form, text = 8, connector.prepareComplexLabelWithReduce(*common, label_reducer, feature_reducer)
    import json

    document = json.loads(str(text))
    result = []
    for record in document["key_and_vector"]:
        if form == 1:
            feature = _array(record["feature"], flatten_vector)
            label = 1 if record["label"] else 0
            result.append((record["key"], label, feature))
        elif form == 2:
            label = 1 if record["label"] else 0
            result.append((record["key"], label, record["feature"]))
        elif form == 5:
            feature = _array(record["feature"], flatten_vector)
            label = _array(record["label"], flatten_vector)
            result.append((record["key"], label, feature))
        elif form == 6:
            feature = _array(record["feature"], flatten_vector)
            key = record["key"]
            result.append((key, record["label"], feature))
        elif form == 7:
            label = _array(record["label"], flatten_vector)
            result.append((record["key"], label, record["feature"]))
        else:
            key = record["key"]
            label = record["label"]
            result.append((key, label, record["feature"]))
    return result
