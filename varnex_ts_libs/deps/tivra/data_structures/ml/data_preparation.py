"""Preparation of labelled feature windows from keyed series for the machine-learning models."""

from varnex_ts_libs.deps.tivra.ml import pulvenor


class FeatureVectors:
    """Feature and label windows cut by the engine from every series of a keyed series."""

    @staticmethod
    def prepare_predictions(*, data_time_series, left_delta, right_delta, label_range, feature_range=None,
                            label_time_series=None, anchor=None, flatten_vector=False):
        """The windows around every observation, as a list of (key, label array, feature array).

        The engine's window cutting of ``pulvenor.prepare_predictions``: around each anchor tick t the
        segment [t - left_delta, t + right_delta]; the ranges select the observations whose offset from
        t - left_delta lies in them (both ends included). Windows cut short at the ends of a series are
        kept. The records come key by key in the keyed series' order, each key's in time order, with the
        key under which the keyed series holds that series; the list can be iterated any number of times.

        Parameters
        ----------
        data_time_series : MultiTimeSeries or TimeSeries
            The series to cut (a single series is held under the key "data_structures").
        left_delta, right_delta : int or float
            Time ticks that each segment reaches before and after its anchor.
        label_range, feature_range : pair
            Offsets (first, last) of the label and feature windows; a missing feature range is the
            whole segment.
        label_time_series : MultiTimeSeries or TimeSeries, optional
            The series labels and anchors come from (default: the data series).
        anchor : callable or engine boolean expression, optional
            Accepts anchor observations by value; None takes them all.
        flatten_vector : bool, default False
            Whether to flatten every array to one dimension.
        """
        return pulvenor.prepare_predictions(data_time_series, left_delta, right_delta, label_range,
                                            feature_range=feature_range, label_time_series=label_time_series,
                                            anchor=anchor, flatten_vector=flatten_vector)
