// Binding of the shifted-block window kernel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "varnex/window.hpp"

#include "checked_arrays.hpp"

namespace py = pybind11;
using varnex_bindings::real_array;

void bind_window(py::module_& m) {
    m.def(
        "shift_stack",
        [](const py::object& x_obj, const py::object& shifts_obj) {
            const auto x = real_array(x_obj, "shift_stack", "x");
            const auto shifts = varnex_bindings::index_vector(shifts_obj, "shift_stack", "shifts");
            if (x.ndim() != 2) throw py::value_error("shift_stack: expected a two-dimensional array");
            const auto n = static_cast<std::size_t>(x.shape(0));
            const auto m = static_cast<std::size_t>(x.shape(1));
            py::array_t<double> out({x.shape(0), static_cast<py::ssize_t>(shifts.size() * m)});
            {
                py::gil_scoped_release release;
                varnex::window::shift_stack({x.data(), n * m}, n, m, shifts,
                                            {out.mutable_data(), n * shifts.size() * m});
            }
            return out;
        },
        py::arg("x"), py::arg("shifts"),
        "Stack shifted copies of a 2-D table side by side (positive shift = back in time), NaN outside.");
}
