"""The bridge of the engine context: conversions, type tests, proxies and converters."""

from varnex_ts_libs.deps.tivra.data_structures.cross_language.EngineProxies import EngineProxies
from varnex_ts_libs.deps.tivra.data_structures.cross_language.lenvatri import JavaBridge

_PRIMITIVE_KINDS = {float: "double", int: "long", bool: "boolean", str: "String"}


class EngineBridge(JavaBridge):
    """Bridge to the in-process engine. There is no virtual machine to start or stop."""

    def __init__(self, tsc):
        super().__init__(tsc)
        self._java_apis = EngineProxies(self)
        self._converters = None

    def _engine(self):
        from varnex_ts_libs import _engine

        return _engine

    def startJVM(self, **kwargs):
        return None

    def stopJVM(self):
        return None

    def is_instance_of_java_class(self, obj, fully_qualified_class):
        try:
            return bool(self._engine().is_instance_of(obj, fully_qualified_class))
        except Exception:
            return False

    def is_java_obj(self, obj):
        return bool(self._engine().is_engine_object(obj))

    def convert_to_primitive_java_array(self, values, type_in):
        kind = _PRIMITIVE_KINDS.get(type_in)
        if kind is None:
            raise TypeError("no primitive array holds values of type %r" % (type_in,))
        return self._engine().to_primitive_array(values, kind)

    def convert_to_java_map(self, python_dict):
        return self._engine().to_java_map(python_dict)

    def convert_to_java_list(self, python_list):
        return self._engine().to_java_list(python_list)

    def convert_to_java_set(self, python_list):
        return self._engine().to_java_set(python_list)

    def cast_to_py_if_necessary(self, obj, obj_type=None):
        # Engine scalars already arrive as Python values; lists and maps stay engine objects.
        return obj, (type(obj) if obj_type is None else obj_type)

    def cast_to_j_if_necessary(self, obj):
        if isinstance(obj, dict):
            return self.convert_to_java_map(obj)
        if isinstance(obj, list):
            return self.convert_to_java_list(obj)
        return obj

    def builder(self):
        from varnex_ts_libs.deps.tivra.data_structures.cross_language.Lustavor import Lustavor

        return Lustavor(self._tsc)

    @property
    def converters(self):
        if self._converters is None:
            from varnex_ts_libs.deps.tivra.data_structures.cross_language.Mardolin import Mardolin

            self._converters = Mardolin(self)
        return self._converters

    @property
    def package_root(self):
        return self._tsc.packages
