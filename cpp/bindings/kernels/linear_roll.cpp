// Binding of the recursive linear forecast kernel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"
#include "varnex/kernels/windows/linear_roll.hpp"

namespace varnex::bindings {

// Binds the recursive linear forecast: arrays, position lists and sizes from Python are checked,
// gathered into a LinearRoll and handed to the kernel. The checks go from types to ranks to
// matching shapes to the spec as a whole, since each stage relies on the one before. The exogenous
// track is looked at last, because the shape it must have follows from the spec. The output is
// allocated after everything has been accepted.
void bind_linear_roll(py::module_& m) {
    m.def(
        "roll_linear",
        [](const py::object& windows_obj, const py::object& coef_obj, const py::object& intercept_obj,
           std::ptrdiff_t horizon, std::ptrdiff_t step_width, const py::object& target_positions_obj,
           const py::object& feedback_obj, const py::object& exog_positions_obj, const py::object& exog_track_obj) {
            constexpr const char* where = "roll_linear";
            const auto windows = real_array(windows_obj, where, "windows");
            const auto coef = real_array(coef_obj, where, "coef");
            const auto intercept = real_array(intercept_obj, where, "intercept");
            // index_vector refuses floats, so a position such as 1.5 raises instead of being cut
            // to 1.
            const auto targets = index_vector(target_positions_obj, where, "target_positions");
            const auto feedback = index_vector(feedback_obj, where, "feedback");
            const auto exog = index_vector(exog_positions_obj, where, "exog_positions");
            if (windows.ndim() != 2) throw InvalidArgument("roll_linear: windows must be two-dimensional");
            if (coef.ndim() != 2) throw InvalidArgument("roll_linear: coef must be two-dimensional");
            if (intercept.ndim() != 1) throw InvalidArgument("roll_linear: intercept must be one-dimensional");
            // coef has one row per output and one column per window value: windows of 10 x 6 with
            // two outputs need a coef of 2 x 6 and an intercept of length 2.
            if (coef.shape(1) != windows.shape(1))
                throw InvalidArgument("roll_linear: coef and windows differ in width");
            if (intercept.shape(0) != coef.shape(0))
                throw InvalidArgument("roll_linear: intercept and coef differ in outputs");
            // Both sizes are tested as signed numbers, because the casts below would turn a
            // negative one into a huge count.
            if (horizon < 1) throw InvalidArgument("roll_linear: the horizon must be at least 1");
            if (step_width < 1) throw InvalidArgument("roll_linear: the step width must be at least 1");
            varnex::forecast::LinearRoll spec;
            spec.rows = static_cast<std::size_t>(windows.shape(0));
            spec.width = static_cast<std::size_t>(windows.shape(1));
            spec.outputs = static_cast<std::size_t>(coef.shape(0));
            spec.horizon = static_cast<std::size_t>(horizon);
            spec.step_width = static_cast<std::size_t>(step_width);
            spec.target_positions = targets;
            spec.feedback = feedback;
            spec.exog_positions = exog;
            // Must come before the track and the output, whose shapes are computed from the fields
            // of spec.
            varnex::forecast::check_linear_roll(spec);
            std::vector<double> track;
            // The track is read only if there are exogenous positions and at least one row.
            // Otherwise exog_track may stay None, its default, which real_array would refuse.
            if (!exog.empty() && spec.rows != 0) {
                const auto t = real_array(exog_track_obj, where, "exog_track");
                // Row r at step k uses track row r + k, so the last one used is (rows - 1) +
                // (horizon - 1). With 3 rows and a horizon of 4 that is row 5, hence 6 rows.
                const auto want_rows = static_cast<py::ssize_t>(spec.rows - 1 + spec.horizon);
                if (t.ndim() != 2 || t.shape(0) != want_rows || t.shape(1) != static_cast<py::ssize_t>(exog.size()))
                    throw InvalidArgument("roll_linear: exog_track must be (rows - 1 + horizon) x len(exog_positions)");
                // Copied because t is destroyed at the end of this block, before the kernel runs.
                track.assign(t.data(), t.data() + t.size());
            }
            // Each row holds its steps one after another: a horizon of 4 with 2 outputs gives 8
            // columns.
            py::array_t<double> out(
                {static_cast<py::ssize_t>(spec.rows), static_cast<py::ssize_t>(spec.horizon * spec.outputs)});
            {
                GilRelease release;
                // The length spec.outputs fits the intercept because its shape was compared with
                // coef above.
                varnex::forecast::roll_linear({windows.data(), static_cast<std::size_t>(windows.size())},
                                              {coef.data(), static_cast<std::size_t>(coef.size())},
                                              {intercept.data(), spec.outputs}, spec, track,
                                              {out.mutable_data(), spec.rows * spec.horizon * spec.outputs});
            }
            return out;
        },
        py::arg("windows"), py::arg("coef"), py::arg("intercept"), py::arg("horizon"), py::arg("step_width"),
        py::arg("target_positions"), py::arg("feedback"), py::arg("exog_positions"), py::arg("exog_track") = py::none(),
        "Recursive forecast of the linear map y = coef @ window + intercept from every row of windows: each step\n"
        "drops the oldest step_width values of the window and appends a step whose target positions take the\n"
        "predictions (output feedback[i] at target_positions[i]) and whose exogenous positions take row r + k of\n"
        "exog_track. Returns rows x (horizon * outputs), step after step.");
}

}  // namespace varnex::bindings
