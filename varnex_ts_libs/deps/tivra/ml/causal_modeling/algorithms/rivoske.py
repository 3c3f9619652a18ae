"""L0-sparse Hawkes causal estimator over event sequences, with its input adapter and plot shortcuts."""

import numpy as np
import pandas as pd

import varnex_ts_libs.deps.tivra
from varnex_ts_libs.deps.tivra.lendrova import lendrova  # noqa: F401
from varnex_ts_libs.deps.tivra.time_series import time_series  # noqa: F401

from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.sorvane import tes
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import rastemol
from varnex_ts_libs.deps.tivra.ml.causal_modeling.algorithms import sobrinth


class RivoskeInputDatatypeAdapter:
    """Namespace for a collection of static methods which, given a representation of an event
    sequence (data frame, array, tuple of arrays, timestamped event sequence or library series)
    and the location in it of the timestamps and the event types, return the two arrays,
    timestamps and event types, that the L0-sparse Hawkes routines of the library take.
    """

    @staticmethod
    def from_dataframe(data, ts_column, value_column):
        """Event pair from the columns ``ts_column`` and ``value_column`` of a data frame."""
        ts = data[ts_column]
        values = data[value_column]
        timestamp_list_array = np.array(ts).astype(np.dtype(float))
        event_type_list_array = np.array(values)
        return timestamp_list_array, event_type_list_array

    @staticmethod
    def from_timeseries(data, ts_column, value_column):
        """Event pair from the "timestamp" and "value" columns of a library series' frame."""
        data = data.to_df()
        timestamp_list_array, event_type_list_array = RivoskeInputDatatypeAdapter.from_dataframe(
            data, ts_column="timestamp", value_column="value")
        return timestamp_list_array, event_type_list_array

    @staticmethod
    def from_tes(data, ts_column, value_column):
        """Event pair from a timestamped event sequence container (``get_ts`` and ``get_eid``)."""
        timestamps = data.get_ts()
        if timestamps is None:
            # numpy would cast the None of a container without timestamps to a NaN time stamp.
            raise TypeError("the event container holds no timestamps (None); set them with set_ts")
        timestamp_list_array = np.array(timestamps).astype(np.dtype(float)).squeeze()
        event_type_list_array = np.array(data.get_eid()).squeeze()
        return timestamp_list_array, event_type_list_array

    @staticmethod
    def from_lendrova(data, ts_column, value_column):
        """Multi-series collections are not converted: returns None."""
        return None

    @staticmethod
    def from_array(data, ts_column, value_column):
        """Event pair from the columns at positions ``ts_column`` and ``value_column`` of a 2-D array."""
        ts_column_idx = int(ts_column)
        value_column_idx = int(value_column)
        timestamp_list_array = data[:, ts_column_idx].astype(np.dtype(float))
        event_type_list_array = data[:, value_column_idx]
        return timestamp_list_array, event_type_list_array

    @staticmethod
    def from_tuple(data, ts_column, value_column):
        """Event pair from the elements at positions ``ts_column`` and ``value_column`` of a tuple."""
        ts_column_idx = int(ts_column)
        value_column_idx = int(value_column)
        timestamp_list_array = np.array(data[ts_column_idx]).astype(np.dtype(float))
        event_type_list_array = np.array(data[value_column_idx])
        return timestamp_list_array, event_type_list_array

    @staticmethod
    def from_data(data, ts_column, value_column):
        """Event pair from any supported form, chosen by the type of ``data``."""
        adapter = RivoskeInputDatatypeAdapter
        from varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries import TimeSeries as ts_class

        if isinstance(data, pd.DataFrame):
            converter = adapter.from_dataframe
        elif isinstance(data, np.ndarray):
            converter = adapter.from_array
        elif isinstance(data, tuple):
            converter = adapter.from_tuple
        elif isinstance(data, ts_class):
            converter = adapter.from_timeseries
        elif isinstance(data, tes):
            converter = adapter.from_tes
        else:
            raise TypeError("unsupported event data of type {}".format(type(data).__name__))
        timestamp_list_array, event_type_list_array = converter(data, ts_column, value_column)
        return timestamp_list_array, event_type_list_array

    def show_multivariate_points(data, ts_column, value_column, **kwargs):
        """Convert the events with ``from_data`` and draw them as one strip per event type."""
        timestamps, event_types = RivoskeInputDatatypeAdapter.from_data(data, ts_column, value_column)
        return sobrinth.show_multivariate_points(timestamps, event_types, **dict(kwargs))


class RivoskeNh(CausalityEstimator):
    """Causal estimator of the L0-sparse multivariate Hawkes model over event types.

    Parameters
    ----------
    Nh : int or None, default None
        History length (preceding instances per instance); None means all of them.
    sparse_level : float, default 0.75
        Prior probability that an impact-matrix entry is zero, in [0.5, 1).
    decayfunc : str, default "power"
        Decay kernel: "power" or "exp".
    prior : str, default "gg"
        Prior of base intensities and decays: "gauss", "gamma" or "gg".
    itr_max : int, default 50
        Maximum number of iterations.
    err_threshold : float, default 1e-4
        Convergence threshold.
    reporting_interval : int, default 10
        Progress is printed every this many iterations.
    nu_mu, nu_beta, nu_A : float, default 0.1
        L2 strengths of base intensities, decays and impact matrix.
    epsilon : float, default 0.01
        Epsilon-sparsity threshold of the impact matrix.
    a_mu, b_mu : float, default 1.001, 0.01
        Gamma prior of the base intensities.
    a_beta, b_beta : float, default 1.01, 0.01
        Gamma prior of the decay parameters.
    eta : float, default 2
        Exponent of the power decay.

    Attributes
    ----------
    result : dict or None
        The result dictionary of the core fitting function.
    variable_names : list of str or None
        Event-type names in the order of the model's type index.
    weighted_causal_array : ndarray or None
        Impact matrix ``A`` (row = effect, column = cause).
    raw_weighted_causal_array : ndarray
        Raw impact matrix ``A_epsilon`` (after ``fit``).
    effective_Nh : int
        History length handed to the core (after ``fit``).
    valid_keys : list of str
        The sixteen hyper-parameter names.
    """

    def __init__(self, Nh=None, sparse_level=0.75, decayfunc="power", prior="gg", itr_max=50, err_threshold=1e-4,
                 reporting_interval=10, nu_mu=0.1, nu_beta=0.1, nu_A=0.1, epsilon=0.01, a_mu=1.001, b_mu=0.01,
                 a_beta=1.01, b_beta=0.01, eta=2):
        super().__init__()
        self.Nh = Nh
        self.sparse_level = sparse_level
        self.decayfunc = decayfunc
        self.prior = prior
        self.itr_max = itr_max
        self.err_threshold = err_threshold
        self.reporting_interval = reporting_interval
        self.nu_mu = nu_mu
        self.nu_beta = nu_beta
        self.nu_A = nu_A
        self.epsilon = epsilon
        self.a_mu = a_mu
        self.b_mu = b_mu
        self.a_beta = a_beta
        self.b_beta = b_beta
        self.eta = eta
        self.valid_keys = ["Nh", "sparse_level", "decayfunc", "prior", "itr_max", "err_threshold",
                           "reporting_interval", "nu_mu", "nu_beta", "nu_A", "epsilon", "a_mu", "b_mu", "a_beta",
                           "b_beta", "eta"]
        self.variable_names = None
        self.weighted_causal_array = None
        self.result = None

    def fit(self, data, ts_column="timestamp", value_column="value", scaling_factor=1.0):
        """Fit the model to an event sequence in any form the input adapter accepts; returns self."""
        fit_function = rastemol.RivoskeNh
        timestamps, event_types = RivoskeInputDatatypeAdapter.from_data(data, ts_column, value_column)
        timestamps = timestamps / scaling_factor
        Nh = len(timestamps) - 1 if self.Nh is None else self.Nh
        self.effective_Nh = Nh
        keywords = {key: getattr(self, key) for key in self.valid_keys[1:]}
        self.result = fit_function(timestamps, event_types, Nh, **keywords)
        self.variable_names = [str(e) for e in self.result["event_list"]]
        self.weighted_causal_array = self.result["learned_params"]["A"]
        self.raw_weighted_causal_array = self.result["learned_params"]["A_epsilon"]
        return self

    def _get_single_variable_weighted_causes(self, variable_name, sparse=True):
        """{variable_name: {cause: weight}} for one effect, over every type."""
        causal_dict = {}
        effect_idx = self.variable_names.index(variable_name)
        matrix = self.weighted_causal_array if bool(sparse) else self.raw_weighted_causal_array
        row = matrix[effect_idx]
        for cause_idx in range(len(row)):
            causal_dict[self.variable_names[cause_idx]] = row[cause_idx]
        return {variable_name: causal_dict}

    def get_weighted_causes(self, variable_name=None, sparse=True):
        """Weighted causes {effect: {cause: weight}} of every effect, or of ``variable_name`` only."""
        if variable_name is not None:
            return self._get_single_variable_weighted_causes(variable_name, sparse)
        causes = {}
        for name in self.variable_names:
            causes.update(self._get_single_variable_weighted_causes(name, sparse))
        return causes

    def _per_type(self, key):
        out = {}
        for name in self.variable_names:
            out[name] = self.result["learned_params"][key][self.variable_names.index(name)]
        return out

    def get_decay_parameters(self):
        """{type name: decay parameter beta}."""
        return self._per_type("beta")

    def get_base_intensities(self):
        """{type name: base intensity mu}."""
        return self._per_type("mu")

    def get_instance_triggering_probabilities(self, n):
        """Row ``n`` of ``qhist``: the probabilities that each history instance triggered instance ``n``."""
        return self.result["learned_params"]["qhist"][n]

    def get_instance_self_triggering_probability(self, n):
        """Entry ``n`` of ``qself``: the probability that instance ``n`` arose from its base intensity."""
        return self.result["learned_params"]["qself"][n]

    def show_model(self, **kwargs):
        """Summary figures of the fitted model (log-likelihood, beta and mu, impact matrix)."""
        return sobrinth.show_model(self.result, **dict(kwargs))

    def show_causal_triggers_of(self, n, **kwargs):
        """Bar chart of the probable triggers of event ``n`` of the fitted sequence."""
        qself = self.result["learned_params"]["qself"]
        qhist = self.result["learned_params"]["qhist"]
        timestamps = self.result["training_data"]["timestamps"]
        event_types = self.result["training_data"]["event_types"]
        return sobrinth.show_causal_triggers_of(n, qself, qhist, timestamps, event_types, **dict(kwargs))


Rivoske = RivoskeNh
