// Binding of the batched window statistics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "varnex/window_stats.hpp"

#include "checked_arrays.hpp"

namespace py = pybind11;
using varnex_bindings::real_array;

void bind_window_stats(py::module_& m) {
    m.def(
        "window_statistics",
        [](const py::object& windows_obj, const std::vector<std::string>& names) {
            const auto windows = real_array(windows_obj, "window_statistics", "windows");
            if (windows.ndim() != 3) throw py::value_error("window_statistics: expected windows of shape (W, L, F)");
            std::vector<varnex::window_stats::Stat> stats;
            for (const auto& name : names) {
                const auto s = varnex::window_stats::stat_from_name(name);
                if (!s) throw py::value_error("window_statistics: unknown statistic '" + name + "'");
                stats.push_back(*s);
            }
            const auto w = static_cast<std::size_t>(windows.shape(0));
            const auto l = static_cast<std::size_t>(windows.shape(1));
            const auto f = static_cast<std::size_t>(windows.shape(2));
            py::array_t<double> out({static_cast<py::ssize_t>(w), static_cast<py::ssize_t>(f * stats.size())});
            {
                py::gil_scoped_release release;
                varnex::window_stats::compute({windows.data(), w * l * f}, w, l, f, stats,
                                              {out.mutable_data(), w * f * stats.size()});
            }
            return out;
        },
        py::arg("windows"), py::arg("names"),
        "Named statistics of every column of every window: (W, L, F) -> (W, F * len(names)), column by column.");
    m.def(
        "window_statistic_known",
        [](const std::string& name) { return varnex::window_stats::stat_from_name(name).has_value(); },
        py::arg("name"), "Whether window_statistics computes the statistic of this name.");
}
