"""Implementation of partial correlation conditional independence test"""

import numbers

import numpy as np
from pybnesian import LinearCorrelation
import pandas as pd

from varnex_ts_libs import _kernels
from varnex_ts_libs.utils._shown import shown


class Sivorne:
    """
    Processes inputs and invokes the partial correlation test using LinearCorrelation function from pybnesian library.
    """

    def __init__(self):
        self.measure = "Partial Correlation Test"

    def set_data(self, data_array):
        """Store the T x N series table (rows are time points, columns are series) for later tests.

        The array is kept by reference: it is neither copied nor written.
        """
        assert isinstance(data_array, np.ndarray), "Sivorne class can be initialized only with a numpy ndarray"
        assert data_array.ndim == 2, "Sivorne class needs a 2-D array"
        self.T = data_array.shape[0]
        self.N = data_array.shape[1]
        self.data = data_array

    def run_test(self, x, y, z, tau_max=1):
        """P-value of series ``x`` at delay ``tau_max`` being independent of series ``y`` now.

        The test conditions on ``y`` at delays 1..``tau_max`` and on every series of ``z`` at
        delays 1..``tau_max``; small values speak for an edge from ``x`` to ``y``. The rows of the
        lagged design are put in a random order drawn from numpy's process-wide generator.
        """
        assert x < self.N, "x should be an integer index less than total number of vars"
        assert y < self.N, "y should be an integer index less than total number of vars"
        if isinstance(z, tuple):
            z = list(z)
        assert isinstance(z, list), "z should be a list of integers"
        assert tau_max > 0, "tau_max should be at least 1"
        # Indices and lags are used as they are: truncating 0.5 to series 0 or a lag of 1.5 to 1
        # would answer another test than the one asked.
        if not isinstance(tau_max, numbers.Integral):
            raise TypeError("tau_max must be an integer, not {}".format(shown(tau_max)))
        for v in (x, y, *z):
            if not isinstance(v, numbers.Integral):
                raise IndexError("series indices must be integers, not {}".format(shown(v)))
        if tau_max >= self.T:
            raise ValueError("tau_max must be less than the number of time points ({})".format(self.T))
        n = self.N
        order = np.arange(self.T - tau_max, dtype=np.int64)
        np.random.shuffle(order)
        # Negative indices count from the last series, as array indexing does.
        idx = [int(v) + n if int(v) < 0 else int(v) for v in (x, y, *z)]
        # The kernel takes booleans, integers and floats as they are and refuses complex, text and
        # date values (a cast here would drop imaginary parts and parse text as numbers); numbers
        # held in an object array are unboxed first.
        data = self.data.astype(np.float64) if self.data.dtype.kind == "O" else self.data
        return _kernels.lagged_partial_correlation_pvalue(data, idx[0], idx[1], idx[2:], int(tau_max), order)

    def call_pnb_linear_correlation(self, array_tested, x, y, z):
        """P-value of columns ``x`` and ``y`` given the columns ``z`` of ``array_tested`` by PyBNesian.

        Columns are named by the decimal text of their position; ``z`` is a list of such names
        (possibly empty).
        """
        assert isinstance(array_tested, np.ndarray), "Expects a numpy ndarray"
        cols = array_tested.shape[1]
        data_frame = pd.DataFrame(array_tested, columns=[str(c) for c in np.arange(cols)])
        test = LinearCorrelation(data_frame)
        if len(z) == 1:
            return test.pvalue(x, y, z[0])
        if len(z) > 1:
            return test.pvalue(x, y, z)
        return test.pvalue(x, y)
