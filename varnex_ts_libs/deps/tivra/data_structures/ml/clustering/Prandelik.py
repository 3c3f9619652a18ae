"""Abstract view of a clustering model fitted by the engine."""

import abc

from varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries import BoundTimeSeries


class Prandelik(metaclass=abc.ABCMeta):
    """A clustering model of series: its centroids (read once) and its quality measures (asked of the
    engine on every access). Subclasses say how a model is saved."""

    def __init__(self, tsc, j_model):
        self._tsc = tsc
        self._j_model = j_model
        centroids = {}
        counter = 0
        for j_centroid in self._j_model.centroids():
            centroids[str(counter)] = BoundTimeSeries(self._tsc, j_centroid)
            counter += 1
        self._centroids = centroids

    def score(self, observations, with_silhouette=False):
        """The scores of the given observations: the distance to each centroid in order; with
        ``with_silhouette`` True, the pair (those distances, the observations' silhouette)."""
        if with_silhouette is True:
            j_pair = self._j_model.scoreWithSilhouette(observations._j_observations)
            return j_pair.left(), j_pair.right()
        return self._j_model.score(observations._j_observations)

    @property
    def intra_cluster_distances(self):
        """The mean distance of each cluster's members to its centroid."""
        return self._j_model.intraClusterDistances()

    @property
    def inter_cluster_distances(self):
        """The distance between every two centroids."""
        return self._j_model.interClusterDistances()

    @property
    def centroids(self):
        """The centroids as bound series under the keys "0", "1", ... in the engine's order."""
        return self._centroids

    @property
    def silhouette_coefficients(self):
        """The silhouette coefficient of each clustered series, in key order."""
        return self._j_model.silhouetteCoefficients()

    @property
    def sum_squares(self):
        """The sum of squared distances of the series to their own centroids."""
        return self._j_model.sumSquares()

    @abc.abstractmethod
    def save(self, path):
        """Save this model"""
