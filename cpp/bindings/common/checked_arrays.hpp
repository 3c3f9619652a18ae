// Conversions of the bindings' array arguments (kernels, engine, Hawkes): only real numbers become
// float64 tables and only integers become index lists, so that no value is silently truncated or
// dropped; a conversion that fails (no memory for the copy, an element that does not convert)
// raises numpy's own exception instead of handing on a null array. The arrays that native work
// reads with the GIL given up stay where they are meanwhile (`held_still`). A refused argument is one of
// the library's errors (varnex/foundation/errors.hpp), translated by common/errors.cpp.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "varnex/foundation/errors.hpp"

namespace varnex::bindings {

namespace py = pybind11;

template <typename T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast>;
using RealArray = CArray<double>;
using IndexArray = CArray<std::int64_t>;

// Whether the elements of `a` are real numbers: booleans, integers or floats.
inline bool holds_real_numbers(const py::array& a) {
    const char kind = a.dtype().kind();
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// Whether the 64-bit unsigned array `a` holds a value beyond INT64_MAX (which a conversion to
// int64 would wrap to a negative number); false for any other element type.
inline bool beyond_int64(const py::array& a) {
    return a.dtype().kind() == 'u' && a.itemsize() == 8 && a.size() > 0 &&
           a.attr("max")().cast<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX);
}

// numpy's flag of an array whose data lie at a multiple of their element's alignment. A view at
// an odd byte offset (a buffer read from an offset, a field of a packed record) lacks it, and the
// C++ code may not load its elements as T: a conversion that asks for the flag copies such data.
constexpr int kAligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;

// A C-contiguous array of T converted from `obj` (a view when it already is one and its data are
// aligned). Unlike `CArray<T>::ensure`, which returns a null array and clears the error, a failed
// conversion raises its Python exception (MemoryError for a copy that does not fit, TypeError, ...).
template <typename T, int Flags = py::array::c_style | py::array::forcecast>
py::array_t<T, Flags> converted(const py::handle& obj) {
    return py::array_t<T, Flags>(py::array_t<T, Flags | kAligned>(py::reinterpret_borrow<py::object>(obj)));
}

// A reference that keeps the memory of `a` where it is: `a` itself plus a weak reference to it
// and to every array it views into. numpy refuses to resize an array (refcheck or not) while a
// weak reference to it exists, so a caller can mutate a shared array but never move or free its
// memory while native code reads it.
inline py::object pin(const py::array& a) {
    py::list refs;
    refs.append(a);
    py::object cur = a;
    for (int depth = 0; depth < 32 && py::isinstance<py::array>(cur); ++depth) {
        PyObject* ref = PyWeakref_NewRef(cur.ptr(), nullptr);
        if (ref == nullptr) throw py::error_already_set();
        refs.append(py::reinterpret_steal<py::object>(ref));
        cur = cur.attr("base");
    }
    return py::tuple(refs);
}

// `a`, the conversion of `source`, for native work that reads it with the GIL given up: a copy
// of its own as it is, and memory that `a` shares with the caller (the caller's array itself, a
// view into one) as a view whose base pins that memory (`pin`), so that another thread cannot
// resize the caller's array under the work. The view is writeable where `a` is.
template <typename T, int Flags>
py::array_t<T, Flags> held_still(py::array_t<T, Flags> a, const py::handle& source) {
    constexpr int own = py::detail::npy_api::NPY_ARRAY_OWNDATA_;
    if (a.ptr() != source.ptr() && (a.flags() & own) != 0) return a;
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    std::vector<py::ssize_t> strides(a.strides(), a.strides() + a.ndim());
    py::array_t<T, Flags> view(std::move(shape), std::move(strides), a.data(), pin(a));
    if (!a.writeable()) py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

// As `converted`, but a value that cannot be read as numbers is an InvalidArgument(`message`);
// MemoryError (and KeyboardInterrupt) pass through as they are.
template <typename T>
CArray<T> converted_or_invalid(const py::handle& obj, const std::string& message) {
    try {
        return held_still(converted<T>(obj), obj);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt)) throw;
        throw InvalidArgument(message);
    }
}

// Refuses an array `a` of another number of dimensions than `ndim`:
// InvalidArgument("<where>: expected a one-dimensional array") and so on.
inline void require_ndim(const py::array& a, py::ssize_t ndim, const std::string& where) {
    static const char* const kWords[] = {"zero", "one", "two", "three"};
    if (a.ndim() == ndim) return;
    const std::string dims = ndim >= 0 && ndim <= 3 ? kWords[ndim] : std::to_string(ndim);
    throw InvalidArgument(where + ": expected a " + dims + "-dimensional array");
}

// A C-contiguous array of T with `ndim` dimensions: a value that cannot be read as real numbers
// (complex, text and object arrays among them) is an InvalidArgument("<name>: expected a numeric
// array"), another rank as in `require_ndim`.
template <typename T>
CArray<T> array_arg(const py::handle& obj, py::ssize_t ndim, const std::string& name) {
    if (py::isinstance<py::array>(obj) && !holds_real_numbers(py::reinterpret_borrow<py::array>(obj)))
        throw InvalidArgument(name + ": expected a numeric array");
    auto a = converted_or_invalid<T>(obj, name + ": expected a numeric array");
    require_ndim(a, ndim, name);
    return a;
}

inline py::array as_numpy(const py::handle& obj, const char* where, const char* what) {
    if (obj.is_none()) throw InvalidArgument(std::string(where) + ": " + what + " must be an array, not None");
    return py::module_::import("numpy").attr("asarray")(obj);
}

// A float64 copy (or view) of an array of real numbers: booleans, integers or floats.
// Complex, object, string and other element types raise TypeError.
inline RealArray real_array(const py::handle& obj, const char* where, const char* what) {
    py::array a = as_numpy(obj, where, what);
    if (!holds_real_numbers(a)) throw TypeMismatch(std::string(where) + ": " + what + " must hold real numbers");
    return held_still(converted<double>(a), a);
}

// The entries of a one-dimensional list or array of integers. Floats (even integral ones),
// booleans and other types raise TypeError; an empty list is an empty index list.
inline std::vector<std::ptrdiff_t> index_vector(const py::handle& obj, const char* where, const char* what) {
    py::array a = as_numpy(obj, where, what);
    if (a.ndim() != 1) throw InvalidArgument(std::string(where) + ": " + what + " must be one-dimensional");
    const char kind = a.dtype().kind();
    if (a.size() != 0 && kind != 'i' && kind != 'u')
        throw TypeMismatch(std::string(where) + ": " + what + " must hold integers");
    if (beyond_int64(a)) throw InvalidArgument(std::string(where) + ": " + what + " holds an index out of range");
    const auto ints = converted<std::int64_t>(a);
    return std::vector<std::ptrdiff_t>(ints.data(), ints.data() + ints.size());
}

}  // namespace varnex::bindings
