// Binding of the overlapping-forecast averaging kernel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "varnex/kernels/statistics/forecast_average.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

// Exposes the averaging of overlapping forecasts to Python as one function. The argument becomes a
// float64 table in row-major order, its two dimensions are checked, covered_positions sizes the
// result, and the kernel fills that result through a raw pointer. The shape checks come first
// because both the output size and the span passed to the kernel are computed from the shape.
void bind_forecast_average(py::module_& m) {
    m.def(
        "average_overlapping_forecasts",
        [](const py::object& forecasts_obj) {
            const auto forecasts = real_array(forecasts_obj, "average_overlapping_forecasts", "forecasts");
            require_ndim(forecasts, 2, "average_overlapping_forecasts");
            const auto origins = static_cast<std::size_t>(forecasts.shape(0));
            const auto horizon = static_cast<std::size_t>(forecasts.shape(1));
            // Refused before the output is shaped: origins without a horizon would size it by the origins.
            if (origins > 0 && horizon == 0)
                throw InvalidArgument("average_overlapping: the horizon must be at least 1");
            // One value per target position: 3 origins with a horizon of 4 cover 3 + 4 - 1 = 6.
            const std::size_t positions = varnex::forecast::covered_positions(origins, horizon);
            py::array_t<double> out(static_cast<py::ssize_t>(positions));
            {
                // The inner scope ends before the return, so the lock is held again when out goes
                // back to Python.
                GilRelease release;
                varnex::forecast::average_overlapping({forecasts.data(), origins * horizon}, origins, horizon,
                                                      {out.mutable_data(), positions});
            }
            return out;
        },
        py::arg("forecasts"),
        "Mean of the non-NaN forecasts of each target position; row r of the (origins, horizon) table "
        "forecasts positions r .. r+horizon-1. Returns origins+horizon-1 values (NaN where none).");
}

}  // namespace varnex::bindings
