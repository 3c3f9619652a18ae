// Binding of the Haar wavelet band statistics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "varnex/kernels/spectral/haar.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace {
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Offers Haar band statistics and band energies to Python for a single series, a batch of windows,
// or windows sliding over a series. The statistics bindings call the kernel directly, while both
// energy bindings only describe their input as a WindowLayout and finish in this function. It
// allocates one row per window with f * bands columns and fills it with the GIL released. The
// layouts are built from pointers into the input arrays, which the calling lambdas keep alive
// until this function returns.
py::array_t<double> energies(const varnex::WindowLayout& layout) {
    // Level max_level has one more band than levels, and this count sizes both the array and the
    // span, so the two must change together.
    const std::size_t bands = varnex::haar::max_level(layout.l) + 1;
    py::array_t<double> out({static_cast<py::ssize_t>(layout.w), static_cast<py::ssize_t>(layout.f * bands)});
    {
        GilRelease release;
        varnex::haar::window_energies(layout, {out.mutable_data(), layout.w * layout.f * bands});
    }
    return out;
}
}  // namespace

void bind_haar(py::module_& m) {
    m.def(
        "haar_features",
        [](const py::object& x_obj) {
            const Array x = real_array(x_obj, "haar_features", "x");
            require_ndim(x, 1, "haar_features");
            const auto n = static_cast<std::size_t>(x.size());
            py::array_t<double> out(static_cast<py::ssize_t>(varnex::haar::feature_count(n)));
            {
                GilRelease release;
                // A lone series is passed as a batch of one window with n rows and one column.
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
            // The rank is checked before shape(2) is read, so a wrong rank gets this message
            // rather than an indexing error from pybind11.
            if (windows.ndim() != 3) throw InvalidArgument("haar_window_features: expected windows of shape (W, L, F)");
            const auto w = static_cast<std::size_t>(windows.shape(0));
            const auto l = static_cast<std::size_t>(windows.shape(1));
            const auto f = static_cast<std::size_t>(windows.shape(2));
            const std::size_t per = varnex::haar::feature_count(l);
            // Each row holds the f columns' statistics: with F = 2 and three bands, per is 12 * 3
            // = 36 and a row has 72 values.
            py::array_t<double> out({static_cast<py::ssize_t>(w), static_cast<py::ssize_t>(f * per)});
            {
                GilRelease release;
                // The product w * l * f describes the whole buffer only because Array forces a
                // contiguous row-major layout.
                varnex::haar::window_features({windows.data(), w * l * f}, w, l, f, {out.mutable_data(), w * f * per});
            }
            return out;
        },
        py::arg("windows"),
        "Haar band statistics of every column of every window: (W, L, F) -> (W, F * 12 * (level + 1)).");
    m.def(
        "haar_window_energies",
        [](const py::object& windows_obj) {
            const Array windows = real_array(windows_obj, "haar_window_energies", "the windows");
            if (windows.ndim() != 3) throw InvalidArgument("haar_window_energies: expected windows of shape (W, L, F)");
            const auto w = static_cast<std::size_t>(windows.shape(0));
            const auto l = static_cast<std::size_t>(windows.shape(1));
            const auto f = static_cast<std::size_t>(windows.shape(2));
            return energies(varnex::WindowLayout::batch({windows.data(), w * l * f}, w, l, f));
        },
        py::arg("windows"), "Haar band energies of every column of every window: (W, L, F) -> (W, F * (level + 1)).");
    m.def(
        "haar_sliding_energies",
        [](const py::object& series_obj, py::ssize_t length) {
            const Array series = real_array(series_obj, "haar_sliding_energies", "the series");
            if (series.ndim() != 2) throw InvalidArgument("haar_sliding_energies: expected a series of shape (T, F)");
            // Tested while still signed: cast to std::size_t, a length of -1 would become a huge
            // window.
            if (length < 1) throw InvalidArgument("haar_sliding_energies: the window length must be at least 1");
            const auto rows = static_cast<std::size_t>(series.shape(0));
            const auto f = static_cast<std::size_t>(series.shape(1));
            // The windows overlap, each starting one row after the last: 10 rows with length 4
            // give 7 windows, so out has 7 rows.
            return energies(
                varnex::WindowLayout::series({series.data(), rows * f}, rows, f, static_cast<std::size_t>(length)));
        },
        py::arg("series"), py::arg("length"),
        "Haar band energies of every window of `length` consecutive rows of a (T, F) series: "
        "(T - length + 1, F * (level + 1)).");
}

}  // namespace varnex::bindings
