"""Stage pipeline of the automated pipeline search."""

import logging

from sklearn.base import BaseEstimator
from sklearn.pipeline import Pipeline  # noqa: F401

LOGGER = logging.getLogger(__name__)


class VESKPipeline(BaseEstimator, object):
    """A pipeline in the manner of scikit-learn's ``Pipeline`` whose steps may each hold several
    techniques.

    Every combination of one option per step is a path; each path is tried with the settings of
    the parameter grid and the best combination is chosen.
    """

    SOURCE_NODE_LABEL = "Start"

    def __init__(self):
        pass

    @property
    def paths(self):
        return self._veskgraph.paths

    @property
    def veskgraph(self):
        return self._veskgraph

    @property
    def stages(self):
        return self._veskgraph.stages
