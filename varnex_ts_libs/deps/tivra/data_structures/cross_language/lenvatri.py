"""The abstract bridge between Python and the engine: type tests, conversions, callbacks and converters."""

from abc import ABCMeta, abstractmethod

from varnex_ts_libs.deps.tivra.data_structures.cross_language.Converters import Converters
from varnex_ts_libs.deps.tivra.data_structures.cross_language.Lormique import Lormique
from varnex_ts_libs.deps.tivra.data_structures.cross_language.Packages import Packages
from varnex_ts_libs.deps.tivra.data_structures.observations.TSBuilder import TSBuilder


class JavaBridge(object, metaclass=ABCMeta):
    """a JavaBridge abstract class for Python code"""

    def __init__(self, tsc):
        self._tsc = tsc
        self._java_apis = None

    @abstractmethod
    def startJVM(self, **kwargs):
        """start the jvm or set up the jvm"""
        pass

    @abstractmethod
    def stopJVM(self):
        """stop the jvm"""
        pass

    @abstractmethod
    def is_instance_of_java_class(self, obj, fully_qualified_class):
        """check if given object is an instance of the fully qualified class"""
        pass

    @abstractmethod
    def is_java_obj(self, obj):
        """check if the given object is a JObject object"""
        pass

    @abstractmethod
    def convert_to_primitive_java_array(self, values, type_in):
        """convert the python list to a primitive java array"""
        pass

    @abstractmethod
    def convert_to_java_map(self, python_dict):
        """convert the python dict to a java HashMap"""
        pass

    @abstractmethod
    def convert_to_java_list(self, python_list):
        """convert the python list to a java ArrayList"""
        pass

    @abstractmethod
    def convert_to_java_set(self, python_list):
        """convert the python list to a java HashSet"""
        pass

    @abstractmethod
    def cast_to_py_if_necessary(self, obj, obj_type=None):
        """convert a java value to its python counterpart where it has one; returns (value, type)"""
        pass

    @abstractmethod
    def cast_to_j_if_necessary(self, obj):
        """convert a python value to its java counterpart where it has one"""
        pass

    @abstractmethod
    def builder(self) -> TSBuilder:
        """a series builder"""
        pass

    @property
    @abstractmethod
    def converters(self) -> Converters:
        """the series converters of this bridge"""
        pass

    @property
    def java_implementations(self) -> Lormique:
        """an implementation of a set of interfaces needed by the library"""
        return self._java_apis

    @property
    @abstractmethod
    def package_root(self) -> Packages:
        """the root to all java packages needed for the library"""
        pass
