// Binding of the grid alignment for the built-in bucket and reconciliation rules.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "varnex/kernels/causal/hawkes.hpp"
#include "varnex/kernels/causal/hawkes_align.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace hk = varnex::hawkes;

// Exposes align_events to Python, which places a one-dimensional array of time stamps on a grid in
// two passes. The first builds a plan holding the frame count and the padded, dropped and skipped
// values; the second writes the frames into two arrays allocated with that count. Each pass has
// its own GilRelease scope, and the allocation sits between them because creating numpy arrays
// needs the GIL.
void bind_align(py::module_& m) {
    m.def(
        "align_events",
        [](const py::object& timestamps_obj, double t0, double step, double resolution, double last,
           std::int64_t points, bool nearest, std::int64_t max_run) {
            const auto timestamps = real_array(timestamps_obj, "align_events", "the timestamps");
            if (timestamps.ndim() != 1) throw InvalidArgument("align_events: expected one-dimensional time stamps");
            const hk::GridSpec grid{t0, step, resolution, last, points};
            const auto rule = nearest ? hk::BucketRule::nearest : hk::BucketRule::causal;
            // The span borrows the memory of `timestamps`, so that array has to stay alive until
            // plan_alignment has returned.
            const std::span<const double> ts{timestamps.data(), static_cast<std::size_t>(timestamps.size())};
            // Declared outside the scope so that it outlives it: the plan sizes the arrays and
            // supplies three of the returned values.
            hk::AlignmentPlan plan;
            {
                GilRelease release;
                plan = hk::plan_alignment(ts, grid, rule, max_run);
            }
            py::array_t<std::int64_t> positions(plan.frames);
            py::array_t<std::int64_t> original(plan.frames);
            {
                GilRelease release;
                const auto m_frames = static_cast<std::size_t>(plan.frames);
                hk::write_frames(plan, {positions.mutable_data(), m_frames}, {original.mutable_data(), m_frames});
            }
            return py::make_tuple(positions, original, plan.padded, plan.dropped, plan.skipped);
        },
        py::arg("timestamps"), py::arg("t0"), py::arg("step"), py::arg("resolution"), py::arg("last"),
        py::arg("points"), py::arg("nearest"), py::arg("max_run"),
        "(grid positions, original positions, padded, dropped, skipped) of the aligned frames.");
}

}  // namespace varnex::bindings
