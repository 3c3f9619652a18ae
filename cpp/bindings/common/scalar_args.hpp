// Readers of single-valued arguments: integers, real numbers and truth values, one reader per
// kind. A value that cannot be read is a TypeMismatch (TypeError) naming the argument and the
// type given; an integer beyond 64 bits is an InvalidArgument (ValueError).
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "varnex/foundation/errors.hpp"

namespace varnex::bindings {

namespace py = pybind11;

// The name of the type of `h` ("int", "str", ...).
inline std::string type_name_of(py::handle h) {
    return py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>();
}

// Python's truth value of any object (what `if h:` reads); an error of its __bool__ is raised.
inline bool truth_arg(py::handle h) {
    const int t = PyObject_IsTrue(h.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// A switch: True or False (numpy's booleans too). Other values, 1 and "no" among them, are
// refused instead of being read by their truthiness.
inline bool switch_arg(py::handle h, const char* what) {
    if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
    if (py::isinstance(h, py::module_::import("numpy").attr("bool_"))) return truth_arg(h);
    throw TypeMismatch(std::string(what) + " must be a bool, got " + type_name_of(h));
}

// An integer: an int or a bool, a numpy integer or boolean, or a float (Python's or numpy's) that
// is a whole number of 64 bits.
inline std::int64_t integer_arg(py::handle h, const char* what) {
    auto int64_of = [what](const py::handle& i) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow != 0) throw InvalidArgument(std::string(what) + " lies outside the 64-bit range");
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<std::int64_t>(v);
    };
    PyObject* o = h.ptr();
    if (PyLong_Check(o)) return int64_of(h);  // ints and bools, without a look at numpy
    double d = 0.0;
    if (PyFloat_Check(o)) {
        d = PyFloat_AS_DOUBLE(o);
    } else {
        const py::object np = py::module_::import("numpy");
        if (py::isinstance(h, np.attr("integer")) || py::isinstance(h, np.attr("bool_")))
            return int64_of(py::int_(py::reinterpret_borrow<py::object>(h)));
        if (!py::isinstance(h, np.attr("floating")))
            throw TypeMismatch(std::string(what) + " must be an integer, got " + type_name_of(h));
        d = py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>();
    }
    if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    throw TypeMismatch(std::string(what) + " must be an integer, got " + type_name_of(h));
}

// A real number: anything Python turns into a float but texts and bytes (float() would read
// "61"); ints, bools and numpy numbers among them.
inline double real_arg(py::handle h, const char* what) {
    PyObject* o = h.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) && PyNumber_Check(o)) {
        try {
            return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>();
        } catch (const py::error_already_set&) {
        }
    }
    throw TypeMismatch(std::string(what) + " must be a number, got " + type_name_of(h));
}

}  // namespace varnex::bindings
