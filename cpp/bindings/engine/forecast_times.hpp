// Times that a forecasting model is asked about, read from Python: integers (Python's and numpy's)
// exactly, as 64-bit ticks, anything else as a real number.
#pragma once

#include <vector>

#include "engine_py.hpp"
#include "common/checked_arrays.hpp"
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

// A one-dimensional array of times: integer arrays exactly, others through `doubles`.
template <class Doubles>
std::vector<engine::forecasting::ForecastTime> times_arg(py::handle obj, Doubles&& doubles) {
    if (py::isinstance<py::array>(obj)) {
        const auto arr = py::reinterpret_borrow<py::array>(obj);
        if (arr.ndim() == 1 && arr.dtype().kind() == 'i') {
            const auto a = converted<std::int64_t>(arr);
            return {a.data(), a.data() + a.size()};
        }
    }
    const std::vector<double> d = doubles(obj);
    return {d.begin(), d.end()};
}

}  // namespace varnex::bindings
