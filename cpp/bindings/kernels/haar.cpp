// Binding of the Haar wavelet band statistics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "varnex/haar.hpp"

#include "checked_arrays.hpp"

namespace py = pybind11;
using varnex_bindings::real_array;

namespace {
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
}

void bind_haar(py::module_& m) {
    m.def(
        "haar_features",
        [](const py::object& x_obj) {
            const Array x = real_array(x_obj, "haar_features", "x");
            if (x.ndim() != 1) throw py::value_error("haar_features: expected a one-dimensional array");
            const auto n = static_cast<std::size_t>(x.size());
            if (n == 0) throw py::value_error("haar_features: expected at least one value");
            py::array_t<double> out(static_cast<py::ssize_t>(varnex::haar::feature_count(n)));
            {
                py::gil_scoped_release release;
                varnex::haar::window_features({x.data(), n}, 1, n, 1,
                                              {out.mutable_data(), static_cast<std::size_t>(out.size())});
            }
            return out;
        },
        py::arg("x"), "Twelve statistics of every band of the Haar decomposition of x, band after band.");
    m.def(
        "haar_window_features",
        [](const py::object& windows_obj) {
            const Array windows = real_array(windows_obj, "haar_window_features", "windows");
            if (windows.ndim() != 3) throw py::value_error("haar_window_features: expected windows of shape (W, L, F)");
            const auto w = static_cast<std::size_t>(windows.shape(0));
            const auto l = static_cast<std::size_t>(windows.shape(1));
            const auto f = static_cast<std::size_t>(windows.shape(2));
            if (l == 0) throw py::value_error("haar_window_features: windows need at least one row");
            const std::size_t per = varnex::haar::feature_count(l);
            py::array_t<double> out({static_cast<py::ssize_t>(w), static_cast<py::ssize_t>(f * per)});
            {
                py::gil_scoped_release release;
                varnex::haar::window_features({windows.data(), w * l * f}, w, l, f,
                                              {out.mutable_data(), w * f * per});
            }
            return out;
        },
        py::arg("windows"), "Haar band statistics of every column of every window: (W, L, F) -> (W, F * 12 * (level + 1)).");
}
