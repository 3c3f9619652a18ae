// A time that a forecasting model is asked about, read from Python: an integer (Python's or numpy's)
// exactly, as a 64-bit tick, anything else as a real number.
#pragma once

#include "engine_py.hpp"
#include "varnex/engine/forecasting/model.hpp"

namespace varnex::bindings {

// A Python integer of 64 bits, signed or unsigned, as a time, exactly (a long double holds them all;
// the ticks past the last signed one, which forecast steps after it reach, came as doubles, rounded
// to multiples of 2048, and a narrower step landed on the wrong step); false for any other integer.
inline bool integer_time(PyObject* i, engine::forecasting::ForecastTime& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
        out = static_cast<engine::forecasting::ForecastTime>(v);
        return true;
    }
    PyErr_Clear();
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(i);
        if (!PyErr_Occurred()) {
            out = static_cast<engine::forecasting::ForecastTime>(u);
            return true;
        }
        PyErr_Clear();
    }
    return false;
}

inline engine::forecasting::ForecastTime time_arg(py::handle t, const char* what = "the time") {
    if (PyIndex_Check(t.ptr()) && !PyBool_Check(t.ptr()) && !PyFloat_Check(t.ptr())) {
        const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(t.ptr()));
        if (!i) throw py::error_already_set();
        engine::forecasting::ForecastTime exact = 0;
        if (integer_time(i.ptr(), exact)) return exact;
    }
    return real_arg(t, what);
}

}  // namespace varnex::bindings
