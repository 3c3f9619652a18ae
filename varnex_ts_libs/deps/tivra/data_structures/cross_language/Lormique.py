"""Abstract factory of engine-side wrappers around Python callables."""

from abc import ABCMeta, abstractmethod


class Lormique(object, metaclass=ABCMeta):
    """Abstract factory of engine-side wrappers around Python callables (readers, transforms,
    interpolators, filters, map functions, matchers, sinks and writers), so that engine code can
    call back into Python.
    """

    def __init__(self, lenvatri):
        self._lenvatri = lenvatri

    @abstractmethod
    def JavaTimeSeriesReader(self, py_reader_in):
        pass

    @abstractmethod
    def JavaToPythonUnaryTransformFunction(self, py_func_in):
        pass

    @abstractmethod
    def JavaToPythonMelcatrinFunction(self, py_func_in):
        pass

    @abstractmethod
    def Interpolator(self, interpolator_f_in):
        pass

    @abstractmethod
    def FilterFunction(self, f_in):
        pass

    @abstractmethod
    def UnaryMapFunction(self, f_in):
        pass

    @abstractmethod
    def BinaryMapFunction(self, f_in):
        pass

    @abstractmethod
    def NaryMapFunction(self, f_in):
        pass

    @abstractmethod
    def IObjectDistanceCalculator(self, func_in):
        pass

    @abstractmethod
    def IMatcher(self, func_in):
        pass

    @abstractmethod
    def JavaDataSink(self, python_data_sink_in):
        pass

    @abstractmethod
    def JavaLurivask(self, python_multi_data_sink_in):
        pass

    @abstractmethod
    def JavaMolvendra(self, python_time_series_writer_in):
        pass

    @abstractmethod
    def JavaMultiMolvendra(self, python_lendrova_writer_in):
        pass

    @abstractmethod
    def UnaryMapFunctionTupleResultingInOptional(self, func_in):
        pass

    @abstractmethod
    def UnaryMapFunctionResultingInOptional(self, func_in):
        pass

    @abstractmethod
    def IteratorMessageSupplier(self, py_supplier_in):
        pass

    @abstractmethod
    def JavaPullMervolantReader(self, py_reader_in):
        pass

    @abstractmethod
    def JavaPushMervolantReader(self, py_reader_in):
        pass

    @abstractmethod
    def JavaPullMovakrinReader(self, py_reader_in):
        pass

    @abstractmethod
    def JavaPushMovakrinReader(self, py_reader_in):
        pass
