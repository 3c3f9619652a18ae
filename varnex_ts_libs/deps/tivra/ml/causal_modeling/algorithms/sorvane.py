"""Containers of the input data consumed by the causal algorithms."""

import abc

import numpy as np


class Inputdata(abc.ABC):
    """Base class for input data objects that are consumed by causal algorithms.

    Causal algorithms included in the toolkit generally accept two types of data objects:
    (a) multivariate time series and (b) timestamped event sequences. In the base case the data
    matrix has the form (nsamples, nvariables), one scalar feature per causal variable and time
    sample; in the general case it has the form (nsamples, nvariables, nfeatures), a feature
    vector per causal variable and time sample, nfeatures at least 1. For (a) the time stamps
    are irrelevant and not stored (samples at regular steps); for (b) they are processed by the
    algorithms and therefore stored (samples at irregular steps); (a) is ``mts`` and (b) is
    ``tes``. ``create_dm`` and ``create_dm3d`` both allocate a general matrix and only differ
    in the manner in which data would be stored: (nsamples x nvariables*nfeatures) versus
    (nsamples x nvariables x nfeatures).
    """

    def __init__(self):
        self._datadict = {"dm": None}

    def get_datadict(self):
        """The container's data dictionary itself (not a copy)."""
        return self._datadict

    def create_dm(self, nsamples, nvariables, nfeatures=1, dtype=float):
        """Allocate a zero data matrix of shape (nsamples, nvariables * nfeatures)."""
        self._datadict["dm"] = np.zeros((nsamples, nvariables * nfeatures), dtype=dtype)

    def create_dm3d(self, nsamples, nvariables, nfeatures=1, dtype=float):
        """Allocate a zero data matrix of shape (nsamples, nvariables, nfeatures)."""
        self._datadict["dm"] = np.zeros((nsamples, nvariables, nfeatures), dtype=dtype)

    def set_dm(self, mat):
        """Store ``mat`` as the data matrix, unchecked and uncopied."""
        self._datadict["dm"] = mat

    def get_dm(self):
        """The data matrix (None until created or set)."""
        return self._datadict["dm"]


def _column(arr):
    """``arr`` as an (n, 1) column; a plain list becomes a new array first."""
    if type(arr) is list:
        arr = np.array(arr)
    return arr.reshape(-1, 1)


class tes(Inputdata):
    """Base class for Timestamped event sequence(tes) data objects consumed by causal algorithms"""

    def __init__(self):
        super().__init__()
        self._datadict["ts"] = None

    def create_ts(self, nsamples, dtype=float):
        """Allocate zero timestamps of shape (nsamples, 1)."""
        self._datadict["ts"] = np.zeros((nsamples, 1), dtype=dtype)

    def set_ts(self, ts_arr):
        """Store the timestamps as an (n, 1) column (a view of an array where numpy can)."""
        self._datadict["ts"] = _column(ts_arr)

    def get_ts(self):
        """The timestamps column (None until created or set)."""
        return self._datadict["ts"]

    def create_eid(self, nsamples, dtype=int):
        """Allocate zero event ids of shape (nsamples, 1)."""
        self._datadict["eid"] = np.zeros((nsamples, 1), dtype=dtype)

    def set_eid(self, eid_arr):
        """Store the event ids as an (n, 1) column (a view of an array where numpy can)."""
        self._datadict["eid"] = _column(eid_arr)

    def get_eid(self):
        """The event-id column; ``KeyError`` while none was created or set."""
        return self._datadict["eid"]


class mts(Inputdata):
    """Base class for multivarite timeseries data objects consumed by causal algorithms"""
