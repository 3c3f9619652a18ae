"""Time-ordered train/test splitter."""

import logging

import numpy as np
from sklearn.model_selection._split import _BaseKFold
from sklearn.utils import indexable
from sklearn.utils.validation import _num_samples

from varnex_ts_libs.utils.messages.messages import Messages

LOGGER = logging.getLogger(__name__)


class TimeSeriesTrainTestSplit(_BaseKFold):
    """Split a time series into a training and a testing part.

    The last ``n_test_size`` points form the test part and every point before them the
    training part; the test part also covers the ``overlap_len`` training points just before
    it (never reaching back past the first row). The split is made once: ``split`` yields one
    pair and ``get_n_splits`` answers 1.
    """

    def __init__(self, n_test_size=10, n_splits=1, overlap_len=0):
        self.n_test_size = n_test_size
        self.n_splits = n_splits
        self.overlap_len = overlap_len

    def split(self, X, y=None, groups=None):
        X, y, groups = indexable(X, y, groups)
        n_samples = _num_samples(X)
        # A negative size would leave an empty test part, a negative overlap would drop the first
        # test points: both are refused rather than split.
        for name in ("n_test_size", "overlap_len"):
            if getattr(self, name) < 0:
                raise ValueError(f"{name} must be 0 or more, got {getattr(self, name)}")
        if self.n_test_size > n_samples:
            raise ValueError(
                Messages.get_message(self.n_test_size, n_samples, message_id="VARNEXTSLIBS0018E"))
        if n_samples - self.n_test_size < self.n_test_size:
            LOGGER.warning(Messages.get_message(message_id="VARNEXTSLIBS0001W"))
        indices = np.arange(n_samples)
        test_start = n_samples - self.n_test_size
        overlap_start = test_start - self.overlap_len
        if overlap_start < 0:
            overlap_start = 0
        yield indices[:test_start], indices[overlap_start:n_samples]

    def get_n_splits(self, X=None, y=None, groups=None):
        """The number of pairs that ``split`` yields: always one."""
        return 1
