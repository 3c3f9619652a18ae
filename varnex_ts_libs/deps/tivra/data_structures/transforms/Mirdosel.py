"""Base of the transform callbacks whose output may differ in size from their input."""

from varnex_ts_libs.deps.tivra.data_structures.transforms import UnaryTransform
import numpy as np
import varnex_ts_libs.deps.tivra
import abc


class Mirdosel(UnaryTransform, metaclass=abc.ABCMeta):
    """Maps each observation value of a window through ``f``; the subclass hooks decide the output.

    The first observation chooses the path of the whole window: the numeric path collects ticks
    and values in two lists made into arrays, the object path adds observations to a builder.
    """

    def __init__(self, f):
        self._f = f

    @abc.abstractmethod
    def result_is_numpy(self, input_before_apply, input_after_apply, types_set):
        pass

    @abc.abstractmethod
    def handle_input_numpy(self, tts_reference, values_reference, tt, input_before_apply, input_after_apply):
        pass

    @abc.abstractmethod
    def handle_input_object(self, builder_reference, tt, input_before_apply, input_after_apply):
        pass

    @abc.abstractmethod
    def apply_lambda(self, value):
        pass

    def evaluate(self, time_series, start, end, inclusive_bounds):
        """The transformed window [start, end] of ``time_series`` as an observation collection."""
        observations = time_series.materialize(start, end, inclusive_bounds)
        if len(observations) == 0:
            return varnex_ts_libs.deps.tivra.observations()
        iter_observations = observations._raw_iter()
        tt, val = next(iter_observations)
        current_result = self._f(val)
        numpy_types = {float, int, bool, str, np.ndarray, np.int8, np.int16, np.int32, np.int64, np.float32,
                       np.float64}
        if self.result_is_numpy(val, current_result, numpy_types):
            result_tt = []
            result_values = []
            # Only the exhausted window ends the loop: a StopIteration raised by the caller's
            # function or a hook is a fault of theirs, not the end of the data.
            try:
                while True:
                    self.handle_input_numpy(result_tt, result_values, tt, val, current_result)
                    try:
                        tt, val = next(iter_observations)
                    except StopIteration:
                        break
                    current_result = self.apply_lambda(val)
            except StopIteration as e:
                raise RuntimeError("StopIteration raised while transforming the window at time tick " + str(tt)) from e
            return varnex_ts_libs.deps.tivra.observations(np.asarray(result_tt), np.asarray(result_values))
        builder = varnex_ts_libs.deps.tivra.builder()
        for o in observations:
            current_result = self.apply_lambda(o.value)
            self.handle_input_object(builder, o.time_tick, o.value, current_result)
        return builder.result()
