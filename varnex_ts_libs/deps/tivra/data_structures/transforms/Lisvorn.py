"""Transform callback replacing each observation by the elements that a function returns for it."""

from varnex_ts_libs.deps.tivra.data_structures.transforms.Mirdosel import Mirdosel


class Lisvorn(Mirdosel):
    """Each observation becomes one observation per element of ``f(value)``, at its own tick."""

    def result_is_numpy(self, input_before_apply, input_after_apply, types_set):
        if len(input_after_apply) == 0:
            return False
        return type(input_after_apply[0]) in types_set

    def handle_input_numpy(self, tts_reference, values_reference, tt, input_before_apply, input_after_apply):
        for element in input_after_apply:
            tts_reference.append(tt)
            values_reference.append(element)

    def handle_input_object(self, builder_reference, tt, input_before_apply, input_after_apply):
        for element in input_after_apply:
            builder_reference.add(tt, element)

    def apply_lambda(self, value):
        return self._f(value)
