// Gap filling of series: the gap and online interpolators and TimeSeries.fillna.
#include <cmath>
#include <limits>

#include "engine_py.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"

using namespace varnex::engine;
using namespace varnex::engine::binding;
using namespace varnex::engine::forecasting;

namespace {

struct GapInterpolators {};

double number_arg(py::handle h, const char* what) {
    if (h.is_none()) return std::numeric_limits<double>::quiet_NaN();
    if (py::isinstance<py::str>(h) || py::isinstance<py::bytes>(h)) throw TypeMismatch(std::string(what) + " must be a number");
    try {
        return py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>();
    } catch (const py::error_already_set&) {
        throw TypeMismatch(std::string(what) + " must be a number");
    }
}

std::int64_t count_arg(py::handle h, const char* what) {
    if (PyLong_Check(h.ptr())) {
        try {
            return h.cast<std::int64_t>();
        } catch (const py::cast_error&) {
            throw InvalidArgument(std::string(what) + " is too large");
        }
    }
    if (PyFloat_Check(h.ptr())) {
        const double d = h.cast<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e15) return static_cast<std::int64_t>(d);
    }
    throw TypeMismatch(std::string(what) + " must be an integer");
}

// One registered class per online rule, all over the one C++ interpolator.
struct LinearOnline : OnlineInterpolator { using OnlineInterpolator::OnlineInterpolator; };
struct SplineOnline : OnlineInterpolator { using OnlineInterpolator::OnlineInterpolator; };
struct AverageOnline : OnlineInterpolator { using OnlineInterpolator::OnlineInterpolator; };

template <class Kind>
void bind_online(py::module_& mod, const std::string& pkg, const char* name, OnlineRule rule) {
    auto cls = py::class_<Kind, OnlineInterpolator, std::shared_ptr<Kind>>(mod, name)
        .def(py::init([rule](py::handle pre, py::handle post) {
            return std::make_shared<Kind>(rule, count_arg(pre, "pre_cursors"), count_arg(post, "post_cursors"));
        }));
    register_class(pkg + name, cls);
}

}  // namespace

void bind_timeseries_fillna(py::module_& m) {
    ensure_object_bound(m);
    const std::string pkg = forecasting_package() + "transformation.interpolate.";
    auto mod = submodule(m, "time_series.forecasting.transformation.interpolate");

    auto base = py::class_<Interpolator, Object, std::shared_ptr<Interpolator>>(mod, "Interpolator")
        .def("toString", &Interpolator::to_string)
        .def("__str__", &Interpolator::to_string);
    register_class(pkg + "Interpolator", base);
    auto gap = py::class_<GapInterpolator, Interpolator, std::shared_ptr<GapInterpolator>>(mod, "GapInterpolator");
    register_class(pkg + "GapInterpolator", gap);

    auto make = [](GapRule r, double v) { return std::make_shared<GapInterpolator>(r, v); };
    py::class_<GapInterpolators>(mod, "GapInterpolators")
        .def_static("linear", [make] { return make(GapRule::Linear, 0.0); })
        .def_static("nearest", [make] { return make(GapRule::Nearest, 0.0); })
        .def_static("cubic", [make](py::handle v) { return make(GapRule::Cubic, number_arg(v, "the fill value")); })
        .def_static("next", [make](py::handle v) { return make(GapRule::Next, number_arg(v, "the default value")); })
        .def_static("prev", [make](py::handle v) { return make(GapRule::Prev, number_arg(v, "the default value")); })
        .def_static("fill", [make](py::handle v) { return make(GapRule::Fill, number_arg(v, "the fill value")); });

    auto online = py::class_<OnlineInterpolator, Interpolator, std::shared_ptr<OnlineInterpolator>>(mod, "OnlineInterpolator");
    register_class(pkg + "OnlineInterpolator", online);
    bind_online<LinearOnline>(mod, pkg, "OnlineLinearInterpolator", OnlineRule::Linear);
    bind_online<SplineOnline>(mod, pkg, "OnlineSplineInterpolator", OnlineRule::Spline);
    bind_online<AverageOnline>(mod, pkg, "OnlineAveragingInterpolator", OnlineRule::Average);

    auto fcast = py::class_<ForecastingInterpolator, Interpolator, std::shared_ptr<ForecastingInterpolator>>(
                     mod, "OnlineForecastingInterpolator")
        .def(py::init([](const ForecastingModel& model) {
            auto algo = model.algorithm();
            return std::make_shared<ForecastingInterpolator>(*algo);
        }));
    register_class(pkg + "OnlineForecastingInterpolator", fcast);

    // TimeSeries.fillna(interpolator, null_value): a new series with the gaps filled.
    py::object ts_cls = py::type::of<TimeSeries>();
    ts_cls.attr("fillna") = py::cpp_function(
        [](const TimeSeries& t, py::handle interpolator, py::handle null_value) {
            if (!py::isinstance<Interpolator>(interpolator))
                throw TypeMismatch("fillna needs an engine interpolator");
            auto interp = interpolator.cast<std::shared_ptr<Interpolator>>();
            const double null = number_arg(null_value, "the missing value");
            py::gil_scoped_release release;
            return fill_gaps(t, *interp, null);
        },
        py::name("fillna"), py::is_method(ts_cls), py::arg("interpolator"), py::arg("null_value") = py::none());
}
