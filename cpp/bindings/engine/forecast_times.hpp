// A time that a forecasting model is asked about, read from Python: an integer (Python's or numpy's)
// exactly, as a 64-bit tick, anything else as a real number.
#pragma once

#include "engine_py.hpp"
#include "varnex/engine/forecasting/model.hpp"

namespace varnex::bindings {

inline engine::forecasting::ForecastTime time_arg(py::handle t, const char* what = "the time") {
    if (PyIndex_Check(t.ptr()) && !PyBool_Check(t.ptr()) && !PyFloat_Check(t.ptr())) {
        const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(t.ptr()));
        if (!i) throw py::error_already_set();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<engine::forecasting::ForecastTime>(v);
        PyErr_Clear();
    }
    return real_arg(t, what);
}

}  // namespace varnex::bindings
