// Binding of the batched window statistics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "varnex/kernels/windows/window_stats.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace {

// Computes named statistics over windows that come either ready-made as a three-dimensional array
// or as a series that a window slides along. Both functions turn the names into the kernel's
// values through stats_of, allocate the result and then run compute without the GIL. The order of
// the names is kept and repeats are not merged, so a name given twice takes two places in the
// result. An unknown name stops the call before any output is allocated.
std::vector<varnex::window_stats::Stat> stats_of(const char* who, const std::vector<std::string>& names) {
    std::vector<varnex::window_stats::Stat> stats;
    for (const auto& name : names) {
        const auto s = varnex::window_stats::stat_from_name(name);
        if (!s) throw InvalidArgument(std::string(who) + ": unknown statistic '" + name + "'");
        stats.push_back(*s);
    }
    return stats;
}

}  // namespace

void bind_window_stats(py::module_& m) {
    m.def(
        "window_statistics",
        [](const py::object& windows_obj, const std::vector<std::string>& names) {
            const auto windows = real_array(windows_obj, "window_statistics", "windows");
            if (windows.ndim() != 3) throw InvalidArgument("window_statistics: expected windows of shape (W, L, F)");
            const auto stats = stats_of("window_statistics", names);
            const auto w = static_cast<std::size_t>(windows.shape(0));
            const auto l = static_cast<std::size_t>(windows.shape(1));
            const auto f = static_cast<std::size_t>(windows.shape(2));
            // The rows of a window are reduced away, so l has no part in the shape: 10 windows of
            // 5 rows and 3 columns with 2 statistics give a 10 x 6 table.
            py::array_t<double> out({static_cast<py::ssize_t>(w), static_cast<py::ssize_t>(f * stats.size())});
            {
                GilRelease release;
                varnex::window_stats::compute({windows.data(), w * l * f}, w, l, f, stats,
                                              {out.mutable_data(), w * f * stats.size()});
            }
            return out;
        },
        py::arg("windows"), py::arg("names"),
        "Named statistics of every column of every window: (W, L, F) -> (W, F * len(names)), column by column.");
    m.def(
        "sliding_window_statistics",
        [](const py::object& series_obj, py::ssize_t length, const std::vector<std::string>& names, bool incremental) {
            const auto series = real_array(series_obj, "sliding_window_statistics", "the series");
            if (series.ndim() != 2)
                throw InvalidArgument("sliding_window_statistics: expected a series of shape (T, F)");
            // Checked while the length is still signed; the cast to size_t below would turn -1
            // into a huge window.
            if (length < 1) throw InvalidArgument("sliding_window_statistics: the window length must be at least 1");
            const auto stats = stats_of("sliding_window_statistics", names);
            const auto rows = static_cast<std::size_t>(series.shape(0));
            const auto f = static_cast<std::size_t>(series.shape(1));
            const auto layout =
                varnex::WindowLayout::series({series.data(), rows * f}, rows, f, static_cast<std::size_t>(length));
            // The number of windows is taken from the layout for both the allocation and the span
            // below, so the two agree. A series of 100 rows with length 20 has 81 windows.
            py::array_t<double> out({static_cast<py::ssize_t>(layout.w), static_cast<py::ssize_t>(f * stats.size())});
            {
                GilRelease release;
                // The flag changes the road alone; the layout, the statistics and the shape of the
                // output are the same either way.
                varnex::window_stats::compute(layout, stats, {out.mutable_data(), layout.w * f * stats.size()},
                                              incremental ? varnex::window_stats::Road::Automatic
                                                          : varnex::window_stats::Road::Batched);
            }
            return out;
        },
        py::arg("series"), py::arg("length"), py::arg("names"), py::arg("incremental") = true,
        "Named statistics of every window of `length` consecutive rows of a (T, F) series: "
        "(T - length + 1, F * len(names)), column by column. incremental=False computes every window on its own.");
    // Uses the same lookup as stats_of, so a name is known here exactly when the two functions
    // above accept it. An unknown name gives False instead of an exception.
    m.def(
        "window_statistic_known",
        [](const std::string& name) { return varnex::window_stats::stat_from_name(name).has_value(); }, py::arg("name"),
        "Whether window_statistics computes the statistic of this name.");
}

}  // namespace varnex::bindings
