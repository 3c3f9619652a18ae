// Conversions of the kernel bindings' array arguments: only real numbers become float64 tables
// and only integers become index lists, so that no value is silently truncated or dropped.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnex_bindings {

namespace py = pybind11;

using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using IndexArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

inline py::array as_numpy(const py::handle& obj, const char* where, const char* what) {
    if (obj.is_none()) throw py::value_error(std::string(where) + ": " + what + " must be an array, not None");
    return py::module_::import("numpy").attr("asarray")(obj);
}

// A float64 copy (or view) of an array of real numbers: booleans, integers or floats.
// Complex, object, string and other element types raise TypeError.
inline RealArray real_array(const py::handle& obj, const char* where, const char* what) {
    py::array a = as_numpy(obj, where, what);
    const char kind = a.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f')
        throw py::type_error(std::string(where) + ": " + what + " must hold real numbers");
    return RealArray::ensure(a);
}

// The entries of a one-dimensional list or array of integers. Floats (even integral ones),
// booleans and other types raise TypeError; an empty list is an empty index list.
inline std::vector<std::ptrdiff_t> index_vector(const py::handle& obj, const char* where, const char* what) {
    py::array a = as_numpy(obj, where, what);
    if (a.ndim() != 1) throw py::value_error(std::string(where) + ": " + what + " must be one-dimensional");
    const char kind = a.dtype().kind();
    if (a.size() != 0 && kind != 'i' && kind != 'u')
        throw py::type_error(std::string(where) + ": " + what + " must hold integers");
    if (kind == 'u' && a.itemsize() == 8) {
        py::array too_big = py::module_::import("numpy").attr("greater")(a, INT64_MAX);
        if (py::cast<bool>(too_big.attr("any")()))
            throw py::value_error(std::string(where) + ": " + what + " holds an index out of range");
    }
    auto ints = IndexArray::ensure(a);
    return std::vector<std::ptrdiff_t>(ints.data(), ints.data() + ints.size());
}

}  // namespace varnex_bindings
