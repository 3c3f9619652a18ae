// Bindings of the season-length detection kernels.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "varnex/kernels/spectral/season.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Offers three season-detection kernels to Python: a running median, a Theil-Sen slope and
// leave-one-out scores for candidate periods. Each binding converts its data to float64, obtains a
// flat span of it from this helper, and calls the kernel with the GIL released. The span does not
// own its values, so the array passed in must be a named local that outlives the kernel call.
std::span<const double> one_dimensional(const DoubleArray& a, const char* what) {
    require_ndim(a, 1, what);
    return {a.data(), static_cast<std::size_t>(a.shape(0))};
}

}  // namespace

void bind_season(py::module_& m) {
    m.def(
        "running_median",
        [](const py::object& data_obj, py::ssize_t half) {
            const DoubleArray data = real_array(data_obj, "running_median", "the data");
            const auto values = one_dimensional(data, "running_median");
            // Checked while signed, since the cast below would turn -1 into a huge half window.
            if (half < 0) throw InvalidArgument("running_median: the half window must not be negative");
            // As long as the input, because the ends are kept: with 7 values and half = 2,
            // positions 2 to 4 get medians of 5 values and the other four are copied.
            py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
            {
                GilRelease release;
                varnex::season::running_median(values, static_cast<std::size_t>(half),
                                               {out.mutable_data(), values.size()});
            }
            return out;
        },
        py::arg("data"), py::arg("half"),
        "Copy of data whose positions half .. n-half-1 hold the median of the 2*half+1 values "
        "centred there (NaN when the window holds a NaN); the ends stay as they are.");
    m.def(
        "theil_sen_slope",
        [](const py::object& y_obj) {
            const DoubleArray y = real_array(y_obj, "theil_sen_slope", "the values");
            const auto values = one_dimensional(y, "theil_sen_slope");
            // Lasts to the end of the lambda, as the result is a plain double. It is declared
            // after y and so destroyed before it, which means the GIL is held again when y drops
            // its reference.
            GilRelease release;
            return varnex::season::theil_sen_slope(values);
        },
        py::arg("y"),
        "Median of the pair slopes (y[j]-y[i])/(j-i), i < j (mean of the two middle ones for an even "
        "count); NaN for fewer than two values or a NaN slope.");
    m.def(
        "gcv_scores",
        [](const py::object& data_obj, const py::object& periods_obj) {
            const DoubleArray data = real_array(data_obj, "gcv_scores", "the data");
            const auto values = one_dimensional(data, "gcv_scores");
            // Periods as given, not cut to integers: 2.5 is no period.
            const DoubleArray periods = real_array(periods_obj, "gcv_scores", "the periods");
            if (periods.ndim() != 1) throw InvalidArgument("gcv_scores: expected a one-dimensional array of periods");
            const auto count = static_cast<std::size_t>(periods.shape(0));
            std::vector<std::size_t> lengths(count);
            for (std::size_t k = 0; k < count; ++k) {
                const double p = periods.at(static_cast<py::ssize_t>(k));
                // Written as a negation so that NaN is refused too; p < 1 would be false for it
                // and let it through.
                if (!(p >= 1)) throw InvalidArgument("gcv_scores: every period must be at least 1");
                // Infinity equals its own floor and passes, but the cap below catches it. With 10
                // values, periods of 12 and infinity both become 11, so no double too large for
                // std::size_t is ever cast.
                if (p != std::floor(p)) throw InvalidArgument("gcv_scores: every period must be a whole number");
                // Longer than the data, a period has an empty phase and a NaN score however long.
                lengths[k] = p > static_cast<double>(values.size()) ? values.size() + 1 : static_cast<std::size_t>(p);
            }
            py::array_t<double> out(static_cast<py::ssize_t>(count));
            {
                GilRelease release;
                // Scores come back in the order of the given periods, one for each, with repeated
                // periods kept.
                varnex::season::gcv_scores(values, lengths, {out.mutable_data(), count});
            }
            return out;
        },
        py::arg("data"), py::arg("periods"),
        "Leave-one-out mean squared error of the periodic-mean model of each period (NaN when a "
        "phase holds fewer than two values, 0.0 within 1e-8 of zero).");
}

}  // namespace varnex::bindings
