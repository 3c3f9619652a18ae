"""A wrapper that fits an estimator of vector series on differenced, standardised components."""

from sklearn.base import BaseEstimator
from sklearn.exceptions import NotFittedError

import varnex_ts_libs.deps.tivra
from varnex_ts_libs.deps.tivra.functions import expressions as e
from varnex_ts_libs.deps.tivra.functions import reducers, transformers


def _identity(values):
    return values


class PandriloEstimator(BaseEstimator):
    """Fits a wrapped estimator of vector-valued series on stationary, standardised components.

    ``fit`` splits the series into one series per vector component, differences each, records the
    mean and standard deviation of the differences and hands the vector series of their z-scores to
    the wrapped estimator. ``predict`` prepares its input the same way (standardised by the z-scores
    of its own differences), asks the wrapped estimator for forecasts, turns each forecast back into a
    difference with the recorded statistics and adds the differences up from the input's last value.

    Parameters
    ----------
    estimator : object
        An estimator of vector series: ``fit(series)`` and ``predict(series, num_predictions)``, whose
        result offers ``to_time_series()`` (a series of vectors of z-scored differences).

    Attributes
    ----------
    _PandriloEstimator__avg_diff_map : dict
        Component index -> mean of that component's differenced training series (set by ``fit``).
    _PandriloEstimator__sd_diff_map : dict
        Component index -> standard deviation of those differences (set by ``fit``).
    """

    def __init__(self, estimator):
        self.estimator = estimator

    def fit(self, ts):
        """Fit the wrapped estimator on the z-scored differences of the components of ``ts`` (a series
        of vectors). Returns None."""
        n = len(ts.materialize().first().value)
        components = {}
        for i in range(n):
            components[i] = ts.map(e.id(key=i))
        mts = varnex_ts_libs.deps.tivra.lendrova(components)
        diff_mts = mts.transform(transformers.difference())
        self.__avg_diff_map = diff_mts.reduce(reducers.average())
        self.__sd_diff_map = diff_mts.reduce(reducers.standard_deviation())
        z_score_mts = diff_mts.transform(transformers.z_score())
        zscore_vector_ts = z_score_mts.aggregate_series(_identity)
        self.estimator.fit(zscore_vector_ts)
        return None

    def predict(self, ts, num_predictions):
        """Forecasts of the wrapped estimator on the scale of ``ts``: an observation collection whose
        values are the lists of the component forecasts."""
        if not hasattr(self, "_PandriloEstimator__sd_diff_map"):
            raise NotFittedError("This PandriloEstimator instance is not fitted yet. Call 'fit' with appropriate "
                                 "arguments before using this estimator.")
        collected = ts.materialize()
        n = len(collected.first().value)
        components = {}
        for i in range(n):
            components[str(i)] = ts.map(e.id(key=i))
        mts = varnex_ts_libs.deps.tivra.lendrova(components)
        diff_mts = mts.transform(transformers.difference())
        z_score_mts = diff_mts.transform(transformers.z_score())
        zscore_vector_ts = z_score_mts.aggregate_series(_identity)
        predictions_ts = self.estimator.predict(zscore_vector_ts, num_predictions).to_time_series()
        forecasts = {}
        for i in range(n):
            forecasts[i] = predictions_ts.map(e.id(key=i))
        z_score_prediction_mts = varnex_ts_libs.deps.tivra.lendrova(forecasts)

        def reverse_z_score(key, series):
            sd = self.__sd_diff_map[key]
            avg = self.__avg_diff_map[key]
            return series.to_time_series().map(lambda d: d * sd + avg).materialize()

        def reverse_diff(key, series):
            agg_sum = collected.last().value[key]
            builder = varnex_ts_libs.deps.tivra.builder()
            for o in series:
                agg_sum = agg_sum + o.value
                builder.add((o.time_tick, agg_sum))
            return builder.result()

        raw_predictions = z_score_prediction_mts.map_series_with_key(reverse_z_score).map_series_with_key(reverse_diff)
        return raw_predictions.aggregate_series(_identity).materialize()
