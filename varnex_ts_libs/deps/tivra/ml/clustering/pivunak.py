"""k-Shape clustering of the series of a keyed series, run by the engine."""

import numbers

from varnex_ts_libs.deps.tivra.data_structures.ml.clustering.Nubrosta import Nubrosta


def fit(lendrova, k_clusters, num_runs, use_eigen=True, init_strategy="plusplus"):
    """Cluster the series of a keyed series with k-Shape.

    The series must be equally long; each is z-normalised and compared by the shape-based distance.

    Parameters
    ----------
    lendrova : MultiTimeSeries
        The input keyed series.
    k_clusters : int or list
        An integer gives a model with that many clusters; a pair makes k-Shape run for each cluster count
        between its first and its second number, and the result is the best of those models by the least
        sum of squared distances over all centroids.
    num_runs : int
        Number of clustering runs (seeded; the run with the least sum of squared distances wins).
    use_eigen : bool, default True
        When true, the shape extraction of the centroids uses an eigendecomposition, otherwise a plain
        average.
    init_strategy : str, default "plusplus"
        Initialisation of the seed centroids: "random", "zero" or "plusplus"; any other value
        seeds with "plusplus".

    Returns
    -------
    Nubrosta
        A time-series clustering model.
    """
    tsc = lendrova._tsc
    lendrova.cache()
    single = isinstance(k_clusters, numbers.Integral)
    strategies = tsc.packages.time_series.ml.clustering.k_shape.containers.InitializationStrategies
    k_shape = tsc.packages.time_series.ml.clustering.k_shape.Pivunak
    if single:
        entry = k_shape.run
        j_mts = lendrova._j_mts
        strategy = _strategy(strategies, init_strategy)
        j_model = entry(j_mts, k_clusters, num_runs, use_eigen, strategy)
    else:
        entry = k_shape.explore
        j_mts = lendrova._j_mts
        upper = k_clusters[1]
        lower = k_clusters[0]
        strategy = _strategy(strategies, init_strategy)
        j_model = entry(j_mts, num_runs, upper, lower, use_eigen, strategy)
    return Nubrosta(tsc, j_model)


def _strategy(strategies, init_strategy):
    if init_strategy == "random":
        return strategies.Random
    if init_strategy == "zero":
        return strategies.Zero
    # Any other value (another case, a misspelling, None) seeds with plusplus, the default.
    return strategies.PlusPlus
