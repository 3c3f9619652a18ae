// Binding of the sliding-window gather: conversion, checks of the array layout and the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"
#include "varnex/kernels/windows/tensor_windows.hpp"

namespace varnex::bindings {

namespace tw = varnex::tensor_windows;

namespace {

// Gathers table cells as raw bit patterns. The binding checks rank, window count and dtype kind,
// then picks an unsigned type from the element size alone, so float64 and int64 share the 8-byte
// instantiation. gather_typed checks the memory layout, describes the table to the kernel and runs
// it without the GIL; the output takes the input's dtype, which gives the copied bits their
// meaning back.
template <typename T>
py::array gather_typed(const py::array& x, std::ptrdiff_t first_end, std::size_t n_windows,
                       const std::vector<std::ptrdiff_t>& cols, const std::vector<std::ptrdiff_t>& offsets) {
    // Signed, so that the negative strides of a reversed array divide properly: -16 / 8 gives -2,
    // where an unsigned size would wrap.
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    // The view counts strides in elements, so the divisions below must be exact. An 8-byte field
    // in packed 12-byte records has stride 12, leaves 12 % 8 = 4 and is refused.
    if (x.strides(0) % item != 0 || x.strides(1) % item != 0) {
        throw InvalidArgument("gather_windows: array strides are not a multiple of the element size");
    }
    // With strides that are whole multiples of sizeof(T), an aligned first element means the
    // others are aligned too.
    if (reinterpret_cast<std::uintptr_t>(x.data()) % alignof(T) != 0) {
        throw InvalidArgument("gather_windows: the array data are not aligned");
    }
    tw::TableView<T> table{static_cast<const T*>(x.data()), static_cast<std::size_t>(x.shape(0)),
                           static_cast<std::size_t>(x.shape(1)), x.strides(0) / item, x.strides(1) / item};
    const tw::WindowSpec spec{cols, offsets};
    tw::check_spec(table, first_end, n_windows, spec);  // before the output is allocated
    py::array out(x.dtype(), {static_cast<py::ssize_t>(n_windows), static_cast<py::ssize_t>(cols.size())});
    T* dst = static_cast<T*>(out.mutable_data());
    {
        GilRelease release;
        tw::gather(table, first_end, n_windows, spec, std::span<T>(dst, n_windows * cols.size()));
    }
    return out;
}

}  // namespace

void bind_tensor_windows(py::module_& m) {
    m.def(
        "gather_windows",
        [](const py::array& x, std::int64_t first_end, std::int64_t n_windows, const py::object& cols_obj,
           const py::object& offsets_obj) -> py::array {
            const py::object pinned = pin(x);  // from before its layout is read until the gather has ended
            require_ndim(x, 2, "gather_windows");
            if (n_windows < 0) throw InvalidArgument("gather_windows: negative number of windows");
            // Elements are moved as bare bits, which would duplicate the pointers of an object
            // array without raising their reference counts.
            const char kind = x.dtype().kind();
            if (kind == 'O' || kind == 'U' || kind == 'S' || kind == 'V') {
                throw TypeMismatch("gather_windows: expected an array of numbers");
            }
            auto c = index_vector(cols_obj, "gather_windows", "cols");
            auto o = index_vector(offsets_obj, "gather_windows", "offsets");
            const auto n = static_cast<std::size_t>(n_windows);
            switch (x.itemsize()) {
                case 1: return gather_typed<std::uint8_t>(x, first_end, n, c, o);
                case 2: return gather_typed<std::uint16_t>(x, first_end, n, c, o);
                case 4: return gather_typed<std::uint32_t>(x, first_end, n, c, o);
                case 8: return gather_typed<std::uint64_t>(x, first_end, n, c, o);
                case 16: return gather_typed<tw::Bytes16>(x, first_end, n, c, o);
                default: throw TypeMismatch("gather_windows: unsupported element size");
            }
        },
        py::arg("x"), py::arg("first_end"), py::arg("n_windows"), py::arg("cols"), py::arg("offsets"),
        "Gather window entries: out[w, k] = x[first_end + w + offsets[k], cols[k]].\n"
        "Raises IndexError for a cell outside the table.");
}

}  // namespace varnex::bindings
