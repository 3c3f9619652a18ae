// Binding of the shifted-block window kernel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

#include "varnex/kernels/windows/window.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace {

// The table and shifts of a stacking kernel, checked: (x, shifts, rows, columns).
auto stack_arguments(const py::object& x_obj, const py::object& shifts_obj, const char* where) {
    auto x = real_array(x_obj, where, "x");
    auto shifts = index_vector(shifts_obj, where, "shifts");
    // Comes before shape(1) is read, which a one-dimensional array does not have.
    require_ndim(x, 2, where);
    const auto n = static_cast<std::size_t>(x.shape(0));
    const auto m = static_cast<std::size_t>(x.shape(1));
    // The converted array may be a new one that no other handle owns. Moving it into the tuple
    // hands that ownership to the caller without a copy.
    return std::make_tuple(std::move(x), std::move(shifts), n, m);
}

}  // namespace

void bind_window(py::module_& m) {
    m.def(
        "shift_stack",
        [](const py::object& x_obj, const py::object& shifts_obj) {
            // The tuple behind these names lives until the lambda returns, and so does the memory
            // that x.data() points to while the kernel runs.
            const auto [x, shifts, n, m] = stack_arguments(x_obj, shifts_obj, "shift_stack");
            // Each shift adds a block of m columns and the row count stays: 3 shifts of a 4-column
            // table give 12 columns.
            py::array_t<double> out({x.shape(0), static_cast<py::ssize_t>(shifts.size() * m)});
            {
                GilRelease release;
                varnex::window::shift_stack({x.data(), n * m}, n, m, shifts,
                                            {out.mutable_data(), n * shifts.size() * m});
            }
            return out;
        },
        py::arg("x"), py::arg("shifts"),
        "Stack shifted copies of a 2-D table side by side (positive shift = back in time), NaN outside.");
    m.def(
        "shift_stack_mean_impute",
        [](const py::object& x_obj, const py::object& shifts_obj) {
            const auto [x, shifts, n, m] = stack_arguments(x_obj, shifts_obj, "shift_stack_mean_impute");
            const auto width = shifts.size() * m;
            py::array_t<double> out({x.shape(0), static_cast<py::ssize_t>(width)});
            // One mean per stacked column, not per column of x, because the shifted copies of a
            // column hold different rows and so can have different means.
            py::array_t<double> means(static_cast<py::ssize_t>(width));
            // Declared outside the block so that the result outlives it: the tuple is a Python
            // object and can be built again once the GIL is held.
            bool imputed = false;
            {
                GilRelease release;
                imputed = varnex::window::shift_stack_mean_impute({x.data(), n * m}, n, m, shifts,
                                                                  {out.mutable_data(), n * width},
                                                                  {means.mutable_data(), width});
            }
            return py::make_tuple(out, means, imputed);
        },
        py::arg("x"), py::arg("shifts"),
        "shift_stack, then every NaN replaced in place by its column's mean (the sum of the column's values\n"
        "in row order over their count), as a column-mean imputer fitted on the stacked table does:\n"
        "(table, means, imputed). A column without values has mean NaN and leaves the table unimputed.");
}

}  // namespace varnex::bindings
