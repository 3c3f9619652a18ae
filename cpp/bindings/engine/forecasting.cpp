// forecasting: models, their builders, the season selector, predictions and the model connector.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

#include "engine_py.hpp"
#include "common/checked_arrays.hpp"
#include "forecast_times.hpp"
#include "numpy_loops.hpp"
#include "varnex/engine/core/files.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/bats.hpp"
#include "varnex/engine/forecasting/holt_winters.hpp"
#include "varnex/engine/forecasting/model.hpp"
#include "varnex/engine/forecasting/season.hpp"
#include "varnex/engine/forecasting/selection.hpp"

namespace varnex::bindings {

using namespace varnex::engine::forecasting;

namespace {

// Files larger than this are not read as engine texts.
constexpr std::size_t kMaxModelFile = std::size_t{512} * 1024 * 1024;

// `obj` as a numpy array: itself when it is one, else numpy's `asarray` of it.
py::array as_array(py::handle obj) {
    if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj);
    return py::module_::import("numpy").attr("asarray")(obj);
}

// The numbers of a list or tuple whose items are all Python floats or integers that fit in 64
// bits, as numpy converts them (an integer item exactly as its int64 value converts); false when
// another item is met, for numpy to convert the sequence. Spares short lists numpy's conversion.
bool doubles_of_sequence(py::handle obj, std::vector<double>& out) {
    if (!PyList_CheckExact(obj.ptr()) && !PyTuple_CheckExact(obj.ptr())) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj.ptr());
    PyObject** items = PySequence_Fast_ITEMS(obj.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (PyFloat_CheckExact(item)) {
            out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_CheckExact(item)) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            out[static_cast<std::size_t>(i)] = static_cast<double>(v);
        } else {
            return false;
        }
    }
    return true;
}

// The elements of `obj` into `out` when it is a one-dimensional numpy array of T in the machine's
// byte order whose data are aligned (of any stride); false, with `out` untouched, for anything
// else. Such an array needs no conversion: a history given as a float64 column and its ticks are
// read without the two arrays that converting each makes (while the GIL is held).
template <typename T>
bool copy_exact(py::handle obj, std::vector<T>& out) {
    if (!py::isinstance<py::array_t<T>>(obj)) return false;
    const auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 1 || (py::detail::array_proxy(arr.ptr())->flags & kAligned) == 0) return false;
    const auto n = static_cast<std::size_t>(arr.shape(0));
    const auto stride = arr.strides(0);
    const char* base = static_cast<const char*>(arr.data());
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = *reinterpret_cast<const T*>(base + static_cast<py::ssize_t>(i) * stride);
    return true;
}

// Ticks of a batch: a 1-D sequence of integers or of floats that are whole numbers.
std::vector<std::int64_t> ticks_from(py::handle obj) {
    std::vector<std::int64_t> exact;
    if (copy_exact(obj, exact)) return exact;
    py::array arr = as_array(obj);
    if (arr.ndim() != 1) throw InvalidArgument("the time ticks must be one-dimensional");
    const char kind = arr.dtype().kind();
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        if (beyond_int64(arr)) throw InvalidArgument("a time tick lies outside the 64-bit range");
        auto a = converted<std::int64_t>(arr);
        if (!a) throw TypeMismatch("the time ticks must be integers");
        return std::vector<std::int64_t>(a.data(), a.data() + a.size());
    }
    if (kind == 'f') {
        auto a = converted<double>(arr);
        std::vector<std::int64_t> out(static_cast<std::size_t>(a.size()));
        for (py::ssize_t i = 0; i < a.size(); ++i) {
            const double d = a.data()[i];
            if (!std::isfinite(d) || d != std::floor(d) || std::abs(d) >= 9.2e18)
                throw InvalidArgument("time tick " + std::to_string(i) + " is not a whole number");
            out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(d);
        }
        return out;
    }
    throw TypeMismatch("the time ticks must be integers");
}

std::vector<double> values_from(py::handle obj, const std::string& what = "the values") {
    std::vector<double> out;
    if (copy_exact(obj, out) || doubles_of_sequence(obj, out)) return out;
    py::array arr = as_array(obj);
    if (arr.ndim() != 1) throw InvalidArgument(what + " must be one-dimensional");
    if (!holds_real_numbers(arr)) throw TypeMismatch(what + " must be numbers");
    auto a = converted<double>(arr);
    return std::vector<double>(a.data(), a.data() + a.size());
}

// The times of a one-dimensional array of integers of 64 bits or fewer, signed or unsigned, of
// either byte order, exactly, as forecastAt reads each of them; nullopt for any other array.
std::optional<std::vector<ForecastTime>> exact_times(const py::array& arr) {
    const char kind = arr.dtype().kind();
    if (arr.ndim() != 1 || !(kind == 'i' || kind == 'u') || beyond_int64(arr)) return std::nullopt;
    const auto a = converted<std::int64_t>(arr);
    return std::vector<ForecastTime>(a.data(), a.data() + a.size());
}

// Times to forecast at: a one-dimensional array of integers, or a sequence of integers (Python's
// or numpy's), exactly (as forecastAt reads one integer: beyond 2^53 a double moved a tick after
// the last one before it); anything else as `values_from`, as numpy reads it.
std::vector<ForecastTime> times_from(py::handle obj) {
    if (py::isinstance<py::array>(obj)) {
        if (auto exact = exact_times(py::reinterpret_borrow<py::array>(obj))) return std::move(*exact);
        const std::vector<double> d = values_from(obj, "the times");
        return {d.begin(), d.end()};
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
        std::vector<ForecastTime> out;
        out.reserve(seq.size());
        for (const py::handle item : seq) {
            if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) break;
            ForecastTime t = 0;
            if (!integer_time(item.ptr(), t)) break;
            out.push_back(t);
        }
        if (!out.empty() && out.size() == seq.size()) return out;
    }
    std::vector<double> d;
    if (!doubles_of_sequence(obj, d)) {
        // numpy's integers (a list of np.uint64, say) are read exactly as well
        const py::array arr = as_array(obj);
        if (auto exact = exact_times(arr)) return std::move(*exact);
        d = values_from(arr, "the times");
    }
    return {d.begin(), d.end()};
}

// The model's last tick, or none while it holds no observation (-1 is a tick too).
std::optional<std::int64_t> last_tick_of(const ForecastingModel& fm) {
    if (fm.observations() == 0) return std::nullopt;
    return fm.last_time_updated();
}

// What the ticks of one update tell of their spacing: (count, first and last tick, shortest and
// widest distance between neighbours as floats), the distance from `previous`, the model's last
// tick before the update, to the first tick included: whoever fed the model before (this handle,
// a copy it was made from, a detector that shares the model), the step to the new ticks is one of
// its intervals. With no interval the shortest distance is +inf and the widest -inf.
py::tuple tick_span(const std::vector<std::int64_t>& ticks, std::optional<std::int64_t> previous) {
    double shortest = std::numeric_limits<double>::infinity(), widest = -shortest;
    // subtracted as integers (the ticks increase), which stay apart beyond 2^53
    const auto distance = [](std::int64_t from, std::int64_t to) {
        return static_cast<double>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from));
    };
    if (previous && !ticks.empty()) shortest = widest = distance(*previous, ticks.front());
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const double step = distance(ticks[i - 1], ticks[i]);
        shortest = std::min(shortest, step);
        widest = std::max(widest, step);
    }
    const std::int64_t first = ticks.empty() ? 0 : ticks.front();
    const std::int64_t last = ticks.empty() ? 0 : ticks.back();
    return py::make_tuple(ticks.size(), first, last, shortest, widest);
}

bool is_scalar(py::handle h) {
    if (PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())) return true;
    // Lists and arrays are told apart without numpy's conversion of a whole list.
    if (PyList_Check(h.ptr()) || PyTuple_Check(h.ptr())) return false;
    if (py::isinstance<py::array>(h)) return py::reinterpret_borrow<py::array>(h).ndim() == 0;
    return py::module_::import("numpy").attr("ndim")(h).cast<int>() == 0;
}

std::vector<double> doubles_of(const PrimitiveArray& a) {
    if (auto* d = std::get_if<std::vector<double>>(&a.data)) return *d;
    if (auto* l = std::get_if<std::vector<std::int64_t>>(&a.data)) return std::vector<double>(l->begin(), l->end());
    throw TypeMismatch("expected a numeric array");
}

std::vector<double> series_arg(py::handle h) {
    if (py::isinstance<PrimitiveArray>(h)) return doubles_of(h.cast<const PrimitiveArray&>());
    return values_from(h);
}

std::string read_model_file(const std::string& path) {
    const std::string text = varnex::engine::read_regular_file(path, kMaxModelFile);
    // A file may hold the engine text itself or the pickled state's mapping {"j_fm": text}.
    json doc = varnex::engine::serial::parse(text);
    if (doc.is_object() && doc.size() == 1 && doc.contains("j_fm") && doc["j_fm"].is_string())
        return doc["j_fm"].get<std::string>();
    return text;
}

// The engine's Holt-Winters builder: setters return the builder itself.
struct HWBuilder {
    HWSettings s;
};
using HWBuilderPtr = std::shared_ptr<HWBuilder>;

// The Holt-Winters algorithm of a whole set of settings in one call, each read as its builder
// setter reads it and in the order in which the library calls the setters. `selector` is None
// or a season selector (then `season` is the greatest season length, else the season length).
// `metric` is an ErrorMetric; a str stands for a metric name the caller found unknown: the
// settings before that check are read, then None is returned for the caller to report it.
py::object hws_algorithm(py::handle ehl, py::handle full, py::handle held, py::handle selector, py::handle season,
                         py::handle multiplicative, py::handle seasons, py::handle samples, py::handle forced,
                         py::handle damped, py::handle threshold, py::handle metric, py::handle limit) {
    HWSettings s;
    s.error_horizon_length = integer_arg(ehl, "the error horizon length");
    s.use_full_error_history = truth_arg(full);
    s.num_held_out = integer_arg(held, "the number of held-out values");
    if (!selector.is_none()) {
        if (!py::isinstance<SeasonSelector>(selector))
            throw TypeMismatch("the season selector must be a RegularFFTNidrovek");
        s.selector = selector.cast<std::shared_ptr<SeasonSelector>>();
        s.max_samples_per_season = integer_arg(season, "the greatest season length");
    } else {
        s.samples_per_season = integer_arg(season, "the season length");
    }
    if (PyUnicode_Check(metric.ptr())) return py::none();
    s.multiplicative = truth_arg(multiplicative);
    s.training_season_count = integer_arg(seasons, "the training season count");
    s.training_sample_count = integer_arg(samples, "the training sample count");
    s.forced_initialization = truth_arg(forced);
    s.damped = truth_arg(damped);
    s.variance_threshold_percent = real_arg(threshold, "the variance-scale threshold");
    if (!py::isinstance<ErrorMetric>(metric)) throw TypeMismatch("the training error metric must be an ErrorMetric");
    s.metric = metric.cast<ErrorMetric>();
    s.limit_parameter_search = integer_arg(limit, "the parameter-search limit");
    return py::cast(std::make_shared<HWSAlgorithm>(std::move(s)));
}

// Lets other Python threads run during a batch of `count` forecasts when it is long enough to be
// worth it. A short batch takes microseconds, less than the GIL's return after a release costs
// when other threads hold it, so it keeps the GIL; the model's lock still orders its callers.
class GilReleaseFor {
public:
    explicit GilReleaseFor(std::size_t count) {
        if (count >= kLongBatch) release_.emplace();
    }

private:
    static constexpr std::size_t kLongBatch = 256;
    std::optional<GilRelease> release_;
};

// A numpy array of `rows` x `cols` doubles copied from `data` (one-dimensional when `cols` is 0).
// Copied here: numpy's own copy lets go of the GIL, and on a busy interpreter taking it back costs
// far more than a short copy (many threads forecasting a few steps each waited on each other).
py::array_t<double> double_array(const std::vector<double>& data, std::size_t rows, std::size_t cols = 0) {
    py::array_t<double> out =
        cols == 0 ? py::array_t<double>(static_cast<py::ssize_t>(rows))
                  : py::array_t<double>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(rows * std::max<std::size_t>(cols, 1)),
              out.mutable_data());
    return out;
}

// A numpy array of the shape `shape` holding the doubles `data` (as many as the shape holds).
py::array_t<double> shaped_array(const std::vector<double>& data, std::vector<py::ssize_t> shape) {
    py::array_t<double> out(std::move(shape));
    std::copy(data.begin(), data.begin() + out.size(), out.mutable_data());
    return out;
}

// `a` made read-only, as the kept look-ahead arrays are handed out (results are made from them).
py::array_t<double> read_only(py::array_t<double> a) {
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return a;
}

// ln(1 + v) of the `n` values at `values`, in place, as numpy.log1p gives them (no GIL needed);
// checked with the GIL held (`log1p_available`) before the GIL is let go.
void log1p_in_place(double* values, std::size_t n) { numpy_log1p(values, values, n); }

void log1p_available() {
    if (!numpy_loops_found()) throw InvalidArgument("numpy's log1p loop was not found: the values cannot be logged");
}

// Feeds one observation (a scalar tick and value) or a batch (sequences of ticks and values) to
// `fm`, the GIL released while the model learns (and while `then` runs after it); returns the
// ticks taken. With `log1p_values` the model takes ln(1 + v) of every value v, as numpy.log1p
// gives it, computed while the GIL is let go.
std::vector<std::int64_t> update_model(ForecastingModel& fm, py::handle t, py::handle v,
                                       const std::function<void()>& then = {}, bool log1p_values = false) {
    if (log1p_values) log1p_available();
    if (PyLong_Check(t.ptr()) && PyFloat_Check(v.ptr())) {  // the common scalar call, kept cheap
        const std::int64_t tick = integer_arg(t, "the time tick");
        double value = PyFloat_AS_DOUBLE(v.ptr());
        GilRelease release;
        if (log1p_values) log1p_in_place(&value, 1);
        fm.update(tick, value);
        if (then) then();
        return {tick};
    }
    if (is_scalar(t) && is_scalar(v)) {
        const std::int64_t tick = integer_arg(t, "the time tick");
        double value = real_arg(v, "the value");
        GilRelease release;
        if (log1p_values) log1p_in_place(&value, 1);
        fm.update(tick, value);
        if (then) then();
        return {tick};
    }
    auto ticks = ticks_from(t);
    auto values = values_from(v);
    GilRelease release;
    if (log1p_values) log1p_in_place(values.data(), values.size());
    fm.update(ticks, values);
    if (then) then();
    return ticks;
}

// The forecasts of a trained model at the `horizon` steps after its last tick, as the library asks
// for them: each time the previous one plus the average interval, in doubles, starting from the last
// tick; `forecasts` as forecastsAt answers them, `predictions` as predictionsAt does at `confidence`
// (rows of forecast, lower and upper bound). Empty when the model is not trained or cannot answer
// at those times (the caller then asks the model itself, which reports why).
// With `from_log`, also the forecasts and the bounds taken back from the log scale of the library's
// transform (e^f - 2 of each, computed as numpy's expm1(f) - 1): left empty unless numpy's loops were
// found and every forecast and bound and every one taken back is finite (the caller's numpy then
// takes them back itself, as ever).
struct LookAhead {
    std::uint64_t revision = 0;
    std::int64_t last_tick = 0;
    double interval = 0.0;
    std::vector<double> forecasts;
    std::vector<double> predictions;
    std::vector<double> back_forecasts;
    std::vector<double> back_bounds;  // lower and upper bound of each step
};

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// e^v - 2 of every value of `values`, in place, as the library's numpy takes its forecasts back.
void from_log(std::vector<double>& values) {
    numpy_expm1(values.data(), values.data(), values.size());
    for (double& v : values) v -= 1.0;
}

// The look-ahead's forecasts and bounds taken back from the log scale (see LookAhead).
void take_back_from_log(LookAhead& out) {
    if (!numpy_loops_found() || out.forecasts.empty() || !all_finite(out.forecasts) || !all_finite(out.predictions))
        return;
    out.back_forecasts = out.forecasts;
    out.back_bounds.reserve(2 * out.forecasts.size());
    for (std::size_t i = 0; i < out.forecasts.size(); ++i)
        out.back_bounds.insert(out.back_bounds.end(), {out.predictions[3 * i + 1], out.predictions[3 * i + 2]});
    from_log(out.back_forecasts);
    from_log(out.back_bounds);
    if (!all_finite(out.back_forecasts) || !all_finite(out.back_bounds)) {
        out.back_forecasts.clear();
        out.back_bounds.clear();
    }
}

LookAhead look_ahead(const ForecastingModel& fm, std::size_t horizon, double confidence, bool from_log_scale) {
    LookAhead out;
    if (horizon == 0 || !fm.initialized()) return out;
    out.revision = fm.revision();
    out.last_tick = fm.last_time_updated();
    out.interval = fm.average_interval();
    // Each time the previous one plus the interval, from the last tick, as the forecaster's steps
    // reach them: in whole ticks when the interval is a whole number of them (exact in a long
    // double, where doubles round ticks beyond 2^53 to a multiple of a power of two and a
    // narrower step landed on the wrong one), else in doubles.
    std::vector<ForecastTime> times(horizon);
    if (std::trunc(out.interval) == out.interval) {
        ForecastTime t = static_cast<ForecastTime>(out.last_tick);
        for (auto& time : times) time = t += static_cast<ForecastTime>(out.interval);
    } else {
        double t = static_cast<double>(out.last_tick);
        for (auto& time : times) {
            t += out.interval;
            time = t;
        }
    }
    try {
        out.forecasts = fm.forecasts_at(times);
        const auto predictions = fm.predictions_at(times, confidence);
        out.predictions.reserve(3 * predictions.size());
        for (const auto& p : predictions) out.predictions.insert(out.predictions.end(), {p->value, p->lower, p->upper});
    } catch (const std::exception&) {
        out.forecasts.clear();
        out.predictions.clear();
    }
    if (from_log_scale) take_back_from_log(out);
    return out;
}

// Look-aheads longer than this are left to the forecast calls themselves.
constexpr std::int64_t kMaxLookAhead = 1 << 16;

struct ErrorMetricBuilder {};

// The ARMA class of the registry: the ARIMA implementation with d = 0 and the full grid.
struct ArmaAlgorithm : ArimaAlgorithm {
    using ArimaAlgorithm::ArimaAlgorithm;
};
struct PythonConnector {};

}  // namespace

void bind_forecasting(py::module_& m) {
    ensure_object_bound(m);
    const std::string pkg = forecasting_package();
    auto fc = submodule(m, "time_series.forecasting");
    auto hw_mod = submodule(m, "time_series.forecasting.algorithms.HW");
    auto errors = submodule(m, "time_series.forecasting.errors");
    auto util = submodule(m, "time_series.forecasting.util");
    auto forecastors = submodule(m, "time_series.transforms.forecastors");

    auto emb = py::class_<ErrorMetricBuilder>(errors, "ErrorMetricBuilder");
    auto metric = py::enum_<ErrorMetric>(emb, "ErrorMetric");
    for (auto e : {ErrorMetric::MAE, ErrorMetric::MAPE, ErrorMetric::MAPES, ErrorMetric::MASE, ErrorMetric::MSE,
                   ErrorMetric::NRMSE, ErrorMetric::RMSE, ErrorMetric::SMAPE})
        metric.value(metric_name(e), e);
    register_class(pkg + "errors.ErrorMetricBuilder$ErrorMetric", metric);
    register_class(pkg + "errors.ErrorMetricBuilder", emb);

    auto pred = py::class_<Prediction, Object, std::shared_ptr<Prediction>>(fc, "Prediction")
                    .def("getValue", [](const Prediction& p) { return p.value; })
                    .def("getLowerBound", [](const Prediction& p) { return p.lower; })
                    .def("getUpperBound", [](const Prediction& p) { return p.upper; })
                    .def("getError", [](const Prediction& p) { return p.error; })
                    .def("toString", &Prediction::to_string)
                    .def("__str__", &Prediction::to_string);
    register_class(pkg + "Prediction", pred);

    auto algo =
        py::class_<ForecastingAlgorithm, Object, std::shared_ptr<ForecastingAlgorithm>>(fc, "ForecastingAlgorithm")
            .def("toString", &ForecastingAlgorithm::to_string)
            .def("__str__", &ForecastingAlgorithm::to_string);
    register_class(pkg + "ForecastingAlgorithm", algo);

    auto hws = py::class_<HWSAlgorithm, ForecastingAlgorithm, std::shared_ptr<HWSAlgorithm>>(hw_mod, "HWSAlgorithm");
    hws.attr("DEFAULT_IS_DAMPED") = py::bool_(HWSAlgorithm::kDefaultDamped);
    hws.attr("DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT") =
        py::float_(HWSAlgorithm::kDefaultVarianceThresholdPercent);
    hws.attr("DEFAULT_TRAINING_ERROR_METRIC") = py::cast(HWSAlgorithm::kDefaultMetric);
    hws.attr("DEFAULT_LIMIT_PARAMETER_GRID_SEARCH") = py::int_(HWSAlgorithm::kDefaultLimitParameterSearch);
    hws.def("getSeasonLength", &HWSAlgorithm::season)
        .def("getParameters", &HWSAlgorithm::parameters)
        .def("getTrainingSize", &HWSAlgorithm::training_size);
    register_class(pkg + "algorithms.HW.HWSAlgorithm", hws);

    auto arima_mod = submodule(m, "time_series.forecasting.algorithms.arima");
    auto arima =
        py::class_<ArimaAlgorithm, ForecastingAlgorithm, std::shared_ptr<ArimaAlgorithm>>(arima_mod,
                                                                                          "RegularARIMAAlgorithm")
            .def(py::init([](py::handle ehl, py::handle full, py::handle force, py::handle mtd, py::handle pmin,
                             py::handle pmax, py::handle d, py::handle qmin, py::handle qmax) {
                ArimaSettings s;
                s.error_horizon_length = integer_arg(ehl, "error_horizon_length");
                s.use_full_error_history = truth_arg(full);
                s.force_model = truth_arg(force);
                s.min_training_data = integer_arg(mtd, "min_training_data");
                s.p_min = integer_arg(pmin, "p_min");
                s.p_max = integer_arg(pmax, "p_max");
                s.d = integer_arg(d, "d");
                s.q_min = integer_arg(qmin, "q_min");
                s.q_max = integer_arg(qmax, "q_max");
                return std::make_shared<ArimaAlgorithm>(s);
            }))
            .def("getOrder", &ArimaAlgorithm::order)
            .def("getTrainingSize", &ArimaAlgorithm::training_size);
    register_class(pkg + "algorithms.arima.RegularARIMAAlgorithm", arima);
    // The ARMA class shares the implementation (d = 0, the full grid of orders).
    auto arma =
        py::class_<ArmaAlgorithm, ArimaAlgorithm, std::shared_ptr<ArmaAlgorithm>>(arima_mod, "RegularARMAAlgorithm")
            .def(py::init([](py::handle mtd, py::handle pmin, py::handle pmax, py::handle qmin, py::handle qmax) {
                ArimaSettings s;
                s.arma = true;
                s.min_training_data = integer_arg(mtd, "min_training_data");
                s.p_min = integer_arg(pmin, "p_min");
                s.p_max = integer_arg(pmax, "p_max");
                s.d = 0;
                s.q_min = integer_arg(qmin, "q_min");
                s.q_max = integer_arg(qmax, "q_max");
                return std::make_shared<ArmaAlgorithm>(s);
            }));
    register_class(pkg + "algorithms.arima.RegularARMAAlgorithm", arma);

    auto bats = py::class_<BatsAlgorithm, ForecastingAlgorithm, std::shared_ptr<BatsAlgorithm>>(
                    submodule(m, "time_series.forecasting.algorithms.BATS"), "BATSAlgorithm")
                    .def(py::init([](py::handle size, py::handle box_cox) {
                        BatsSettings s;
                        s.training_sample_size = integer_arg(size, "training_sample_size");
                        s.box_cox = truth_arg(box_cox);
                        return std::make_shared<BatsAlgorithm>(s);
                    }));
    register_class(pkg + "algorithms.BATS.BATSAlgorithm", bats);

    auto selecting =
        py::class_<DynamicSelectionAlgorithm, ForecastingAlgorithm, std::shared_ptr<DynamicSelectionAlgorithm>>(
            submodule(m, "time_series.forecasting.algorithms.selecting"), "RegularDynamicSelectionAlgorithm")
            .def(py::init([](py::handle history, py::handle min_training) {
                return std::make_shared<DynamicSelectionAlgorithm>(integer_arg(history, "error_history_length"),
                                                                   integer_arg(min_training, "min_training_data"));
            }));
    register_class(pkg + "algorithms.selecting.RegularDynamicSelectionAlgorithm", selecting);

    auto set_int = [](std::int64_t HWSettings::*field, const char* what) {
        return [field, what](HWBuilderPtr b, py::handle v) {
            b->s.*field = integer_arg(v, what);
            return b;
        };
    };
    auto set_bool = [](bool HWSettings::*field) {
        return [field](HWBuilderPtr b, py::handle v) {
            b->s.*field = truth_arg(v);
            return b;
        };
    };
    auto builder =
        py::class_<HWBuilder, HWBuilderPtr>(hw_mod, "HWSAlgorithmBuilder")
            .def(py::init([] { return std::make_shared<HWBuilder>(); }))
            .def("setErrorHorizonLength", set_int(&HWSettings::error_horizon_length, "the error horizon length"))
            .def("setUseFullErrorHistory", set_bool(&HWSettings::use_full_error_history))
            .def("setNumHeldOut", set_int(&HWSettings::num_held_out, "the number of held-out values"))
            .def("setNidrovek",
                 [](HWBuilderPtr b, std::shared_ptr<SeasonSelector> sel) {
                     b->s.selector = std::move(sel);
                     return b;
                 })
            .def("setMaxSamplesPerSeason", set_int(&HWSettings::max_samples_per_season, "the greatest season length"))
            .def("setSamplesPerSeason", set_int(&HWSettings::samples_per_season, "the season length"))
            .def("setMultiplicative", set_bool(&HWSettings::multiplicative))
            .def("setTrainingSeasonCount", set_int(&HWSettings::training_season_count, "the training season count"))
            .def("setTrainingSampleCount", set_int(&HWSettings::training_sample_count, "the training sample count"))
            .def("setForcedInitialization", set_bool(&HWSettings::forced_initialization))
            .def("setDamped", set_bool(&HWSettings::damped))
            .def("setVarianceScaleOptimizationThresholdPercent",
                 [](HWBuilderPtr b, py::handle v) {
                     b->s.variance_threshold_percent = real_arg(v, "the variance-scale threshold");
                     return b;
                 })
            .def("setTrainingErrorMetric",
                 [](HWBuilderPtr b, ErrorMetric e) {
                     b->s.metric = e;
                     return b;
                 })
            .def("setLimitParameterSearch", set_int(&HWSettings::limit_parameter_search, "the parameter-search limit"))
            .def("build", [](const HWBuilder& b) { return std::make_shared<HWSAlgorithm>(b.s); })
            .def_static("buildFrom", &hws_algorithm);
    register_class(pkg + "algorithms.HW.HWSAlgorithmBuilder", builder);

    auto selector = py::class_<SeasonSelector, Object, std::shared_ptr<SeasonSelector>>(util, "RegularFFTNidrovek")
                        .def(py::init([](py::handle delta, py::handle max_len) {
                            return std::make_shared<SeasonSelector>(real_arg(delta, "the sub-season percent delta"),
                                                                    integer_arg(max_len, "the greatest season length"));
                        }))
                        .def("getSeasonLength",
                             [](const SeasonSelector& s, py::handle y) {
                                 auto v = series_arg(y);
                                 GilRelease release;
                                 return s.season_length(v);
                             })
                        .def("getMultiSeasonLength", [](const SeasonSelector& s, py::handle n, py::handle y) {
                            const auto count = integer_arg(n, "the number of seasons");
                            auto v = series_arg(y);
                            std::vector<std::int64_t> out;
                            {
                                GilRelease release;
                                out = s.seasons(count, v);
                            }
                            return std::make_shared<PrimitiveArray>(std::move(out));
                        });
    register_class(pkg + "util.RegularFFTNidrovek", selector);
    share_on_copy(selector);

    auto model =
        py::class_<ForecastingModel, Object, std::shared_ptr<ForecastingModel>>(fc, "ForecastingModel")
            .def(py::init([](const ForecastingAlgorithm& a) { return std::make_shared<ForecastingModel>(a); }))
            .def("updateModel", [](ForecastingModel& fm, py::handle t, py::handle v) { update_model(fm, t, v); })
            // updateModel, answering what the ticks taken tell of their spacing (tick_span)
            .def("updateModelSpan",
                 [](ForecastingModel& fm, py::handle t, py::handle v) {
                     const auto previous = last_tick_of(fm);
                     return tick_span(update_model(fm, t, v), previous);
                 })
            // updateModelSpan, then (the GIL still released) the model's look-ahead of `horizon`
            // steps (with `log1p_values`, the model takes ln(1 + v) of every value, as numpy.log1p
            // gives it, computed while the GIL is let go): (span, None) when there is none, else (span, (revision, last
            // tick, interval, forecasts, predictions, whether every forecast is finite, forecasts and bounds taken back
            // from the log scale)) with the forecasts as forecastsAt and the predictions as predictionsAt answer them
            // at those steps' times. The last two are None unless `from_log` is true and they are finite (LookAhead),
            // else of shape (horizon, 1) and (horizon, 1, 2): the forecasts and the lower and upper bounds of one
            // target. Every array is read-only.
            .def(
                "updateModelAhead",
                [](ForecastingModel& fm, py::handle t, py::handle v, py::handle h, py::handle c, py::handle back,
                   py::handle log1p_values) {
                    const std::int64_t horizon = integer_arg(h, "the look-ahead");
                    const double confidence = real_arg(c, "the confidence");
                    const bool from_log_scale = truth_arg(back);
                    const bool take_log = truth_arg(log1p_values);
                    const std::size_t steps =
                        horizon > 0 && horizon <= kMaxLookAhead ? static_cast<std::size_t>(horizon) : 0;
                    LookAhead ahead;
                    const auto previous = last_tick_of(fm);
                    const auto ticks = update_model(
                        fm, t, v, [&] { ahead = look_ahead(fm, steps, confidence, from_log_scale); }, take_log);
                    py::object looked = py::none();
                    if (!ahead.forecasts.empty()) {
                        const auto rows = static_cast<py::ssize_t>(steps);
                        py::object back_forecasts = py::none(), back_bounds = py::none();
                        if (!ahead.back_forecasts.empty()) {
                            back_forecasts = read_only(shaped_array(ahead.back_forecasts, {rows, 1}));
                            back_bounds = read_only(shaped_array(ahead.back_bounds, {rows, 1, 2}));
                        }
                        looked = py::make_tuple(ahead.revision, ahead.last_tick, ahead.interval,
                                                read_only(double_array(ahead.forecasts, steps)),
                                                read_only(double_array(ahead.predictions, steps, 3)),
                                                all_finite(ahead.forecasts), back_forecasts, back_bounds);
                    }
                    return py::make_tuple(tick_span(ticks, previous), looked);
                },
                py::arg("ticks"), py::arg("values"), py::arg("horizon"), py::arg("confidence"),
                py::arg("from_log") = false, py::arg("log1p_values") = false)
            .def("isInitialized", &ForecastingModel::initialized)
            .def("forecastAt", [](const ForecastingModel& fm, py::handle t) { return fm.forecast_at(time_arg(t)); })
            .def("boundsAt", [](const ForecastingModel& fm, py::handle t,
                                py::handle c) { return fm.predict_at(time_arg(t), real_arg(c, "the confidence")); })
            .def("forecastsAt",
                 [](const ForecastingModel& fm, py::handle t) {
                     const auto times = times_from(t);
                     std::vector<double> out;
                     {
                         GilReleaseFor release(times.size());
                         out = fm.forecasts_at(times);
                     }
                     return double_array(out, out.size());
                 })
            .def("predictionsAt",
                 [](const ForecastingModel& fm, py::handle t, py::handle c) {
                     const auto times = times_from(t);
                     const double confidence = real_arg(c, "the confidence");
                     std::vector<double> out;
                     {
                         GilReleaseFor release(times.size());
                         const auto predictions = fm.predictions_at(times, confidence);
                         out.reserve(3 * predictions.size());
                         for (const auto& p : predictions) out.insert(out.end(), {p->value, p->lower, p->upper});
                     }
                     return double_array(out, times.size(), 3);
                 })
            .def("copy", &ForecastingModel::copy)
            .def("revision", &ForecastingModel::revision)
            .def("resetModel", &ForecastingModel::reset)
            .def("lastTimeUpdated", &ForecastingModel::last_time_updated)
            .def("averageInterval", &ForecastingModel::average_interval)
            .def("toString", &ForecastingModel::to_string)
            .def("__str__", &ForecastingModel::to_string);
    register_class(pkg + "ForecastingModel", model);

    auto connector =
        py::class_<PythonConnector>(forecastors, "PythonConnector")
            // Reading, writing and parsing engine texts let other Python threads run meanwhile.
            .def_static("readForecastingModel",
                        [](py::handle path) {
                            const std::string p = file_path_arg(path);
                            GilRelease release;
                            return ForecastingModel::load(read_model_file(p));
                        })
            .def_static(
                "serializeForecastingModel", [](const ForecastingModel& fm) { return fm.save(); },
                py::call_guard<GilRelease>())
            .def_static(
                "deserializeForecastingModel", [](const std::string& text) { return ForecastingModel::load(text); },
                py::call_guard<GilRelease>());
    register_class(std::string(kEnginePackage) + ".transforms.forecastors.PythonConnector", connector);
}

}  // namespace varnex::bindings
