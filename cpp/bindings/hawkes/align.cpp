// Binding of the grid alignment for the built-in bucket and reconciliation rules.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "varnex/hawkes.hpp"
#include "varnex/hawkes_align.hpp"

namespace py = pybind11;
namespace hk = varnex::hawkes;

void bind_align(py::module_& m) {
    m.def(
        "align_events",
        [](const py::array_t<double, py::array::c_style | py::array::forcecast>& timestamps, double t0, double step,
           double resolution, double last, std::int64_t points, bool nearest, std::int64_t max_run) {
            if (timestamps.ndim() != 1) throw py::value_error("align_events: expected one-dimensional time stamps");
            if (points < 1) throw py::value_error("align_events: the grid needs at least one point");
            if (max_run < 0) throw py::value_error("align_events: max_run must not be negative");
            const hk::GridSpec grid{t0, step, resolution, last, points};
            hk::Alignment result;
            try {
                py::gil_scoped_release release;
                result = hk::align_events({timestamps.data(), static_cast<std::size_t>(timestamps.size())}, grid,
                                          nearest ? hk::BucketRule::nearest : hk::BucketRule::causal, max_run);
            } catch (const hk::IndexError& e) {
                throw py::index_error(e.what());
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
            const auto m_frames = static_cast<py::ssize_t>(result.original.size());
            py::array_t<std::int64_t> positions(m_frames);
            py::array_t<std::int64_t> original(m_frames);
            std::copy(result.grid_position.begin(), result.grid_position.end(), positions.mutable_data());
            std::copy(result.original.begin(), result.original.end(), original.mutable_data());
            return py::make_tuple(positions, original, result.padded, result.dropped, result.skipped);
        },
        py::arg("timestamps"), py::arg("t0"), py::arg("step"), py::arg("resolution"), py::arg("last"),
        py::arg("points"), py::arg("nearest"), py::arg("max_run"),
        "(grid positions, original positions, padded, dropped, skipped) of the aligned frames.");
}
