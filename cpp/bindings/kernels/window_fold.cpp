// Binding of the window-matrix folds: conversion, shape checks and the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "varnex/kernels/windows/window_fold.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace wf = varnex::window_fold;

namespace {

using DoubleArray = py::array_t<double, py::array::forcecast>;

// The window matrix as float64, strided views kept as they are; real numbers only (a complex
// matrix would lose its imaginary parts, a text one be parsed).
DoubleArray matrix_of(const py::object& x, const char* who) {
    const py::array a = as_numpy(x, who, "the windows");
    // Tested on the array as it was given; after the conversion the dtype is float64 whatever it
    // was before.
    if (!holds_real_numbers(a)) throw TypeMismatch(std::string(who) + ": the windows must hold real numbers");
    return held_still(converted<double, py::array::forcecast>(a), a);
}

// Describes the matrix to the kernels by pointer, shape and strides counted in elements. The
// pointer comes from x, so the callers keep the array in a local variable until the fold has
// ended.
wf::MatrixView view_of(const DoubleArray& x, const char* who) {
    if (x.ndim() != 2) throw InvalidArgument(std::string(who) + ": expected a two-dimensional window matrix");
    constexpr auto item = static_cast<py::ssize_t>(sizeof(double));
    // Strided views are accepted as long as the strides are whole elements: a reversed row with
    // stride -8 becomes -1, while a stride of 12 leaves a remainder of 4 and is refused.
    if (x.strides(0) % item != 0 || x.strides(1) % item != 0 ||
        reinterpret_cast<std::uintptr_t>(x.data()) % alignof(double) != 0) {
        throw InvalidArgument(std::string(who) + ": the array data are not aligned");
    }
    return {x.data(), static_cast<std::size_t>(x.shape(0)), static_cast<std::size_t>(x.shape(1)), x.strides(0) / item,
            x.strides(1) / item};
}

// Converts after the sign check, since a negative value would turn into a huge size_t. Zero is
// refused as well, because fold_windows_mean divides by the result.
std::size_t positive_count(std::int64_t v, const char* what) {
    if (v <= 0) throw InvalidArgument(std::string(what) + " must be positive");
    return static_cast<std::size_t>(v);
}

}  // namespace

// The two folds differ in where the table height comes from: the mean takes it from the caller and
// checks the matrix against it, the nanmean derives it from the matrix.
void bind_window_fold(py::module_& m) {
    m.def(
        "fold_windows_mean",
        [](const py::object& x_obj, std::int64_t n_rows, std::int64_t n_cols) -> py::array_t<double> {
            const DoubleArray x = matrix_of(x_obj, "fold_windows_mean");
            const wf::MatrixView v = view_of(x, "fold_windows_mean");
            if (n_rows < 0) throw InvalidArgument("n_rows must not be negative");
            const std::size_t cols = positive_count(n_cols, "n_cols");
            // Ensures a window length of at least 1 below: a matrix 2 wide with n_cols 3 gives 2 /
            // 3 = 0 and is refused.
            if (v.cols / cols == 0)
                throw InvalidArgument("fold_windows_mean: the window matrix is narrower than one table row");
            const auto rows = static_cast<std::size_t>(n_rows);
            const std::size_t len = v.cols / cols;
            // A table of 10 rows has 10 - 3 + 1 = 8 windows of length 3, so a matrix of 7 rows is
            // refused and a taller one passes. The first test keeps the unsigned subtraction from
            // wrapping when the table is shorter than one window.
            if (rows >= len && v.rows < rows - len + 1) {
                throw OutOfRange("fold_windows_mean: the window matrix has fewer rows than the table has windows");
            }
            py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
            std::span<double> dst(out.mutable_data(), rows * cols);
            {
                GilRelease release;
                wf::fold_mean(v, rows, cols, dst);
            }
            return out;
        },
        py::arg("x"), py::arg("n_rows"), py::arg("n_cols"),
        "Table of n_rows x n_cols from its window matrix: every cell the mean of all its copies\n"
        "(a NaN copy gives NaN); the window length is the matrix width // n_cols.");
    m.def(
        "fold_windows_nanmean",
        [](const py::object& x_obj, std::int64_t n_cols) -> py::array_t<double> {
            const DoubleArray x = matrix_of(x_obj, "fold_windows_nanmean");
            const wf::MatrixView v = view_of(x, "fold_windows_nanmean");
            const std::size_t cols = positive_count(n_cols, "n_cols");
            // The kernel's own rule gives the height, so the output span has the size that
            // fold_nanmean is asked to fill.
            const std::size_t rows = wf::nanmean_rows(v.rows, v.cols, cols);
            py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
            std::span<double> dst(out.mutable_data(), rows * cols);
            {
                GilRelease release;
                wf::fold_nanmean(v, cols, dst);
            }
            return out;
        },
        py::arg("x"), py::arg("n_cols"),
        "Table folded from a window matrix, every cell the mean of its copies that are not NaN\n"
        "(NaN when all are); window row j starts at flat position j * n_cols.");
}

}  // namespace varnex::bindings
