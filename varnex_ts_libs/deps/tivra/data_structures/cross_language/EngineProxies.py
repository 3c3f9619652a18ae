"""Callback proxies of the engine: each wraps one caller object for the engine to call."""

from varnex_ts_libs.deps.tivra.data_structures.cross_language.Lormique import Lormique


class EngineProxies(Lormique):
    """Proxy factory of the engine bridge.

    Every operation wraps its argument, unchecked, in an engine proxy of the named kind. The engine
    calls the proxy from any of its threads; the call takes the GIL, converts the arguments to
    Python values, calls the wrapped object and hands its result (or its exception) back.
    """

    def _proxy(self, kind, obj):
        return self._lenvatri._tsc.packages.time_series.python.PythonProxy(kind, obj)

    def JavaTimeSeriesReader(self, py_reader_in):
        return self._proxy("JavaTimeSeriesReader", py_reader_in)

    def JavaToPythonUnaryTransformFunction(self, py_func_in):
        return self._proxy("JavaToPythonUnaryTransformFunction", py_func_in)

    def JavaToPythonMelcatrinFunction(self, py_func_in):
        return self._proxy("JavaToPythonMelcatrinFunction", py_func_in)

    def Interpolator(self, interpolator_f_in):
        return self._proxy("Interpolator", interpolator_f_in)

    def FilterFunction(self, f_in):
        return self._proxy("FilterFunction", f_in)

    def UnaryMapFunction(self, f_in):
        return self._proxy("UnaryMapFunction", f_in)

    def BinaryMapFunction(self, f_in):
        return self._proxy("BinaryMapFunction", f_in)

    def NaryMapFunction(self, f_in):
        return self._proxy("NaryMapFunction", f_in)

    def IObjectDistanceCalculator(self, func_in):
        return self._proxy("IObjectDistanceCalculator", func_in)

    def IMatcher(self, func_in):
        return self._proxy("IMatcher", func_in)

    def JavaDataSink(self, python_data_sink_in):
        return self._proxy("JavaDataSink", python_data_sink_in)

    def JavaLurivask(self, python_multi_data_sink_in):
        return self._proxy("JavaLurivask", python_multi_data_sink_in)

    def JavaMolvendra(self, python_time_series_writer_in):
        return self._proxy("JavaMolvendra", python_time_series_writer_in)

    def JavaMultiMolvendra(self, python_lendrova_writer_in):
        return self._proxy("JavaMultiMolvendra", python_lendrova_writer_in)

    def UnaryMapFunctionTupleResultingInOptional(self, func_in):
        return self._proxy("UnaryMapFunctionTupleResultingInOptional", func_in)

    def UnaryMapFunctionResultingInOptional(self, func_in):
        return self._proxy("UnaryMapFunctionResultingInOptional", func_in)

    def IteratorMessageSupplier(self, py_supplier_in):
        return self._proxy("IteratorMessageSupplier", py_supplier_in)

    def JavaPullMervolantReader(self, py_reader_in):
        return self._proxy("JavaPullMervolantReader", py_reader_in)

    def JavaPushMervolantReader(self, py_reader_in):
        return self._proxy("JavaPushMervolantReader", py_reader_in)

    def JavaPullMovakrinReader(self, py_reader_in):
        return self._proxy("JavaPullMovakrinReader", py_reader_in)

    def JavaPushMovakrinReader(self, py_reader_in):
        return self._proxy("JavaPushMovakrinReader", py_reader_in)
