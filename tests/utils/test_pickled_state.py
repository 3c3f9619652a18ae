"""Objects stored by older versions load with the attributes they lack filled, and keep those they have."""

import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression

from varnex_ts_libs.bristel.gorvantel import BristelForecaster
from varnex_ts_libs.utils._pickled_state import fill_missing_attributes
from varnex_ts_libs.utils.kepramo import TSPipeline
from varnex_ts_libs.vesk.estimators.time_series.models.Dosparel import Dosparel
from varnex_ts_libs.vesk.estimators.time_series.models.dovremik import VESKTimeSeriesEstimator
from varnex_ts_libs.vesk.estimators.time_series.models.Fravlund import Fravlund
from varnex_ts_libs.vesk.imputers.base import DecompositionImputer, FlattenImputer
from varnex_ts_libs.vesk.imputers.gunvelle import PredictiveImputer
from varnex_ts_libs.vesk.transformers.preprocessing.cadrimo import Flatten, TimeTensorTransformer

_HELD = SimpleImputer()


class _Plain:
    """An object whose attributes are set by the tests."""


class _Unreadable:
    """An object whose attribute `broken` fails to read with an error other than AttributeError."""

    def __getattr__(self, name):
        if name == "broken":
            raise RuntimeError("cannot read")
        raise AttributeError(name)


# (object, filled on its own / with a marker, attributes it has before, attributes it has after)
_FILLS = [
    (_Plain, {}, {}, {"a": 1, "b": []}),
    (_Plain, {}, {"a": 5}, {"a": 5, "b": []}),
    (_Plain, {"marker": "a"}, {}, {"a": 1, "b": []}),
    (_Plain, {"marker": "a"}, {"b": 7}, {"a": 1, "b": []}),
    (_Plain, {"marker": "a"}, {"a": 5}, {"a": 5}),
    (_Unreadable, {}, {}, {"broken": 1}),
]


@pytest.mark.parametrize("cls,mode,before,after", _FILLS)
def test_fill_missing_attributes(cls, mode, before, after):
    obj = cls()
    vars(obj).update(before)
    defaults = {"a": 1, "b": []} if cls is _Plain else {"broken": 1}
    fill_missing_attributes(obj, **mode, **defaults)
    assert vars(obj) == after


# (class, constructor arguments, the attributes an older version did not store, with the values they get on load)
_OLDER_STATES = [
    (TimeTensorTransformer, {"feature_col_index": [0], "target_col_index": [0], "skip_observation": 1,
                             "look_ahead_fcol_index": [1]},
     {"skip_observation": 0, "look_ahead_fcol_index": []}),
    (Flatten, {"feature_col_index": [0], "target_col_index": [0], "skip_observation": 1, "look_ahead_fcol_index": [1]},
     {"skip_observation": 0, "look_ahead_fcol_index": []}),
    (VESKTimeSeriesEstimator, {"steps": [("f", Flatten([0], [0])), ("lr", LinearRegression())],
                               "feature_columns": [0], "target_columns": [0], "look_ahead_fcolumns": [1]},
     {"look_ahead_fcolumns": None}),
    (Dosparel, {"feature_columns": [0], "time_column": 0}, {"feature_columns": None, "time_column": -1}),
    (Fravlund, {"time_column": 0, "feature_columns": [1], "target_columns": [1]},
     {"feature_columns": None, "target_columns": None, "time_column": -1}),
    (TSPipeline, {"steps": [("lr", LinearRegression())], "exogenous_state_": [1.0]}, {"exogenous_state_": None}),
    (BristelForecaster, {"feature_column_indices": [1], "difference_all_data": False, "diff_eta": False,
                         "disable_difference": True},
     {"is_exogenous_pipeline_": False, "feature_column_indices": [], "difference_all_data": True, "diff_eta": True,
      "disable_difference": False}),
    # Stored before the working clones existed: they become the held objects themselves.
    (DecompositionImputer, {"base_imputer": _HELD, "decomposer": _HELD},
     {"_base_imputer": _HELD, "_decomposer": _HELD}),
    (FlattenImputer, {"base_imputer": _HELD, "model_imputer": _HELD},
     {"_base_imputer": _HELD, "_model_imputer": _HELD}),
    (PredictiveImputer, {"base_imputer": _HELD, "base_model": _HELD}, {"_base_imputer": _HELD, "_base_model": _HELD}),
]


def _restore(cls, state):
    restored = cls.__new__(cls)
    restored.__setstate__(state)
    return restored


@pytest.mark.parametrize("cls,kwargs,filled", _OLDER_STATES, ids=[row[0].__name__ for row in _OLDER_STATES])
def test_older_states_load_with_the_missing_attributes_filled(cls, kwargs, filled):
    state = {name: value for name, value in cls(**kwargs).__getstate__().items() if name not in filled}
    first, second = _restore(cls, dict(state)), _restore(cls, dict(state))
    assert {name: getattr(first, name) for name in filled} == filled
    # A filled list is each object's own.
    assert all(getattr(first, name) is not getattr(second, name) for name, value in filled.items()
               if isinstance(value, list))


@pytest.mark.parametrize("cls,kwargs,filled", _OLDER_STATES, ids=[row[0].__name__ for row in _OLDER_STATES])
def test_a_stored_attribute_is_never_replaced(cls, kwargs, filled):
    stored = {name: ("stored", name) for name in filled}
    restored = _restore(cls, dict(cls(**kwargs).__getstate__(), **stored))
    assert {name: getattr(restored, name) for name in filled} == stored
