// forecasting, second part: the VAR forecaster, predictions of a model at a time. The objects
// lock themselves; calls that may wait for another thread's update release the GIL first.
#include <cmath>

#include "engine_py.hpp"
#include "common/checked_arrays.hpp"
#include "forecast_times.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arimax.hpp"
#include "varnex/engine/forecasting/detectors.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"
#include "varnex/engine/forecasting/model.hpp"
#include "varnex/engine/forecasting/var.hpp"

namespace varnex::bindings {

using namespace varnex::engine::forecasting;

namespace {

// Exposes the VAR forecaster, the exogenous algorithms and the anomaly detectors to Python, with
// helpers that turn Python arguments into plain C++ vectors. A call first converts and checks its
// arguments while it holds the GIL, then runs the engine on those copies, and in the slower calls
// the GIL is released in between. Numbers take one route through numbers_arg, rows_arg and
// numeric_array, so engine containers, numpy arrays and Python lists end up in the same form.
// bind_forecasting_ext must run after ForecastingModel and the PythonConnector of the forecastors
// module exist, because it adds functions to both. The connectors also write algorithms and
// detectors to text and rebuild them from it.
struct Forecasters {};
// An empty tag type, because pybind11 needs a C++ type for each Python class. It carries static
// functions only; no constructor is bound, so Python cannot create an instance.
struct ArimaxConnector {};

// A two-dimensional array of doubles (rows of equal width), as create2dArrayFromList makes it.
class DoubleMatrix : public Object {
public:
    // The values are stored as given, so the caller must pass exactly rows times cols of them, row
    // after row. rows_arg delivers them in that form.
    DoubleMatrix(std::size_t rows, std::size_t cols, std::vector<double> data)
        : rows_(rows), cols_(cols), data_(std::move(data)) {}
    std::string class_name() const override { return "double[][]"; }
    // Shows the shape and not the values: 2 rows of 3 columns give "double[2][3]".
    std::string to_string() const override {
        return "double[" + std::to_string(rows_) + "][" + std::to_string(cols_) + "]";
    }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    const std::vector<double>& data() const { return data_; }

private:
    std::size_t rows_, cols_;
    // Row-major: the value at row r and column c sits at r * cols_ + c, so in a 2 by 3 matrix row
    // 1, column 2 is index 5.
    std::vector<double> data_;
};

// One class per member of the exogenous family, all over the one C++ algorithm.
struct ArimaxAlgo : ExogenousAlgorithm {
    using ExogenousAlgorithm::ExogenousAlgorithm;
};
struct PalrAlgo : ExogenousAlgorithm {
    using ExogenousAlgorithm::ExogenousAlgorithm;
};
struct RarAlgo : ExogenousAlgorithm {
    using ExogenousAlgorithm::ExogenousAlgorithm;
};
struct RsarAlgo : ExogenousAlgorithm {
    using ExogenousAlgorithm::ExogenousAlgorithm;
};
struct DmlrAlgo : ExogenousAlgorithm {
    using ExogenousAlgorithm::ExogenousAlgorithm;
};

// Creates the subclass that belongs to the kind in the settings. The dynamic type matters:
// pybind11 looks it up when a base pointer is returned, so Python receives the matching class and
// not the plain ExogenousAlgorithm. A new kind needs a case here, a subclass above and a
// bind_exogenous call below.
std::shared_ptr<ExogenousAlgorithm> make_exogenous(const ExogenousSettings& s) {
    switch (s.kind) {
        case ExogenousKind::ARIMAX: return std::make_shared<ArimaxAlgo>(s);
        case ExogenousKind::PALR: return std::make_shared<PalrAlgo>(s);
        case ExogenousKind::RAR: return std::make_shared<RarAlgo>(s);
        case ExogenousKind::RSAR: return std::make_shared<RsarAlgo>(s);
        case ExogenousKind::DMLR: return std::make_shared<DmlrAlgo>(s);
    }
    // Reached only for a value outside the enumerators listed. Leaving out a default case lets
    // compilers warn when an enumerator is added but not handled.
    return std::make_shared<ArimaxAlgo>(s);
}

// A numeric numpy array of `ndim` dimensions read from any sequence (engine arrays included).
// Complex numbers (whose imaginary parts the conversion drops) and dates or durations (counted in
// their own unit, so that one instant gave other numbers in seconds than in days) are refused.
py::array_t<double, py::array::c_style | py::array::forcecast> numeric_array(py::handle obj, int ndim,
                                                                             const char* what) {
    py::object np = py::module_::import("numpy");
    py::object arr;
    try {
        // The first conversion keeps the natural element type. It has to be inspected before the
        // change to float64, since afterwards the kind would be 'f' whatever the input was.
        arr = np.attr("asarray")(py::reinterpret_borrow<py::object>(obj));
        const char kind = arr.cast<py::array>().dtype().kind();
        if (kind == 'c' || kind == 'M' || kind == 'm')
            throw TypeMismatch(std::string(what) + " must hold numbers only");
        arr = np.attr("asarray")(arr, "float64");
    } catch (const py::error_already_set&) {
        // Numpy errors from either conversion end here, for example for text that is no number or
        // for rows of unequal width, so the caller sees the engine's own error type.
        throw TypeMismatch(std::string(what) + " must hold numbers only");
    }
    // The shape is checked after the conversion, so wrong content is reported before a wrong
    // number of dimensions.
    if (arr.attr("ndim").cast<int>() != ndim)
        throw InvalidArgument(std::string(what) + " must be " + (ndim == 1 ? "one" : "two") + "-dimensional");
    return converted<double>(arr);
}

// Reads time ticks as 64-bit integers. Integer arrays are taken directly, because a detour through
// double would round ticks above 2^53. Floating-point arrays are accepted when each value is
// whole: [1.0, 2.0] gives 1 and 2, while [1.5] is refused. Other kinds, booleans among them, are a
// type error.
std::vector<std::int64_t> tick_list(py::handle obj) {
    py::object np = py::module_::import("numpy");
    py::object arr = np.attr("asarray")(obj);
    if (arr.attr("ndim").cast<int>() != 1) throw InvalidArgument("the time ticks must be one-dimensional");
    const std::string kind = arr.attr("dtype").attr("kind").cast<std::string>();
    if (kind == "i" || kind == "u") {
        // An unsigned 64-bit array can hold values above 2^63 - 1, which would turn negative in
        // the signed conversion below.
        if (beyond_int64(arr)) throw InvalidArgument("a time tick lies outside the 64-bit range");
        auto a = converted<std::int64_t>(arr);
        return std::vector<std::int64_t>(a.data(), a.data() + a.size());
    }
    // An empty Python list also comes this way, since numpy makes it a float64 array; the result
    // is then an empty vector.
    if (kind != "f") throw TypeMismatch("the time ticks must be integers");
    auto a = converted<double>(arr);
    std::vector<std::int64_t> out(static_cast<std::size_t>(a.size()));
    for (py::ssize_t i = 0; i < a.size(); ++i) {
        const double d = a.data()[i];
        // The finite test catches NaN and the infinities, and the floor test catches fractions.
        // The limit of 9.2e18 lies a little below 2^63 (about 9.223e18), so the cast that follows
        // stays within the range of int64, where it is defined.
        if (!std::isfinite(d) || d != std::floor(d) || std::abs(d) >= 9.2e18)
            throw TypeMismatch("a time tick must be an integer");
        out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(d);
    }
    return out;
}

// Builds a Python-visible object through py::cast, so the caller must hold the GIL.
py::object to_engine_list(const std::vector<double>& xs) {
    auto l = std::make_shared<List>();
    for (double x : xs) l->items.emplace_back(x);
    return py::cast(l);
}

// Values of a one-dimensional numeric sequence (engine array or list, numpy array, list).
std::vector<double> numbers_arg(py::handle h, const char* what) {
    // Engine arrays are read directly, without numpy. Only arrays of doubles and of 64-bit
    // integers are accepted; integers beyond 2^53 may be rounded on the way to double.
    if (py::isinstance<PrimitiveArray>(h)) {
        const auto& a = h.cast<const PrimitiveArray&>();
        if (auto* d = std::get_if<std::vector<double>>(&a.data)) return *d;
        if (auto* l = std::get_if<std::vector<std::int64_t>>(&a.data)) return std::vector<double>(l->begin(), l->end());
        throw TypeMismatch(std::string(what) + " must hold numbers");
    }
    if (py::isinstance<List>(h)) {
        std::vector<double> out;
        // Integers and doubles may be mixed in one list. The first value of another type ends the
        // call with an error, so no partial result is returned.
        for (const Value& v : h.cast<const List&>().values()) {
            if (v.is_double())
                out.push_back(v.as_double());
            else if (v.is_int())
                out.push_back(static_cast<double>(v.as_int()));
            else
                throw TypeMismatch(std::string(what) + " must hold numbers");
        }
        return out;
    }
    auto a = numeric_array(h, 1, what);
    return std::vector<double>(a.data(), a.data() + a.size());
}

// Rows of a two-dimensional numeric table; returns (rows, width, row-major values).
std::tuple<std::size_t, std::size_t, std::vector<double>> rows_arg(py::handle h, const char* what) {
    // A matrix made by create2dArrayFromList already has the right layout, so it is copied out
    // without looking at the values again.
    if (py::isinstance<DoubleMatrix>(h)) {
        const auto& m = h.cast<const DoubleMatrix&>();
        return {m.rows(), m.cols(), m.data()};
    }
    if (py::isinstance<List>(h)) {
        // Works on a copy of the outer list, because reading the rows goes through Python objects
        // and the loop should not depend on the list staying unchanged meanwhile.
        const std::vector<Value> outer = h.cast<const List&>().values();
        std::vector<double> data;
        std::size_t width = 0;
        for (std::size_t i = 0; i < outer.size(); ++i) {
            py::object row = to_py(outer[i]);
            auto r = numbers_arg(row, what);
            // The first row sets the width and later rows must match it. [[1, 2], [3, 4]] gives 2
            // rows, width 2 and the values 1, 2, 3, 4; a second row of [3] is refused as row 1,
            // counted from zero. An empty list gives zero rows of width zero.
            if (i == 0)
                width = r.size();
            else if (r.size() != width)
                throw InvalidArgument(std::string(what) + ": row " + std::to_string(i) + " has another width");
            data.insert(data.end(), r.begin(), r.end());
        }
        return {outer.size(), width, std::move(data)};
    }
    py::object np = py::module_::import("numpy");
    py::object arr;
    try {
        arr = np.attr("asarray")(h, "float64");
    } catch (const py::error_already_set&) {
        throw InvalidArgument(std::string(what) + " must be a table of numbers with rows of one width");
    }
    // Numpy sees an empty list as one-dimensional, which the two-dimensional check below would
    // refuse. It is taken as a table without rows instead. A list holding one empty row is
    // different: it has the shape (1, 0) and passes on as one row of width zero.
    if (arr.attr("ndim").cast<int>() == 1 && arr.attr("size").cast<std::size_t>() == 0) return {0, 0, {}};
    auto a = numeric_array(arr, 2, what);
    return {static_cast<std::size_t>(a.shape(0)), static_cast<std::size_t>(a.shape(1)),
            std::vector<double>(a.data(), a.data() + a.size())};
}

// None becomes a null pointer, which is how the detector constructors are told that no
// interpolator was given.
InterpolatorPtr interpolator_arg(py::handle h) {
    if (h.is_none()) return nullptr;
    if (!py::isinstance<Interpolator>(h)) throw TypeMismatch("expected an engine interpolator or None");
    return h.cast<std::shared_ptr<Interpolator>>();
}

// Binds one member of the exogenous family with two constructors, told apart by their number of
// arguments: one argument sets disable_difference, two set difference_all_data and diff_eta.
// Settings not named keep their defaults. The kind is captured by value, since the lambdas outlive
// this call. Algo and kind must pair up as in make_exogenous, or a reloaded algorithm would come
// back as another Python class.
template <class Algo>
void bind_exogenous(py::module_& mod, const char* name, ExogenousKind kind) {
    auto cls = py::class_<Algo, ExogenousAlgorithm, std::shared_ptr<Algo>>(mod, name)
                   .def(py::init([kind](py::handle disable) {
                       ExogenousSettings s;
                       s.kind = kind;
                       s.disable_difference = truth_arg(disable);
                       return std::make_shared<Algo>(s);
                   }))
                   .def(py::init([kind](py::handle all_data, py::handle diff_eta) {
                       ExogenousSettings s;
                       s.kind = kind;
                       s.difference_all_data = truth_arg(all_data);
                       s.diff_eta = truth_arg(diff_eta);
                       return std::make_shared<Algo>(s);
                   }));
    register_class(forecasting_package() + "algorithms.arimax." + name, cls);
}

}  // namespace

void bind_forecasting_ext(py::module_& m) {
    // pybind11 refuses to register a class whose base is unknown, and the classes bound below
    // derive from Object, so this comes first.
    ensure_object_bound(m);
    auto forecastors = submodule(m, "time_series.transforms.forecastors");

    auto var = py::class_<VarForecaster, Object, std::shared_ptr<VarForecaster>>(forecastors, "VAR")
                   .def("updateModel",
                        [](VarForecaster& f, py::handle ticks, py::handle rows) {
                            // A single tick selects the one-observation form. updateModel(5, [1.0,
                            // 2.0]) gives one tick and k = 2 variables, while updateModel([5, 6],
                            // [[1, 2], [3, 4]]) gives two ticks, k = 2 and the values 1, 2, 3, 4.
                            const bool one = py::module_::import("numpy").attr("ndim")(ticks).cast<int>() == 0;
                            std::vector<std::int64_t> t =
                                one ? std::vector<std::int64_t>{integer_arg(ticks, "the time tick")} : tick_list(ticks);
                            auto a = numeric_array(rows, one ? 1 : 2, "the rows");
                            const std::size_t k =
                                one ? static_cast<std::size_t>(a.size()) : static_cast<std::size_t>(a.shape(1));
                            // Needed only in the table form; with a single tick the whole array is
                            // its one row.
                            if (!one && static_cast<std::size_t>(a.shape(0)) != t.size())
                                throw InvalidArgument("the number of rows differs from the number of ticks");
                            // Copied while the GIL is held, so the update does not read numpy
                            // memory that another Python thread could change.
                            std::vector<double> v(a.data(), a.data() + a.size());
                            // Declared last so that it is destroyed first: the GIL is back before
                            // the numpy array above drops its reference. Python objects must not
                            // be touched after this line.
                            GilRelease release;
                            f.update(t, v, k);
                        })
                   .def("isInitialized", &VarForecaster::initialized, py::call_guard<GilRelease>())
                   .def("forecastAhead",
                        [](const VarForecaster& f, py::handle steps) {
                            const auto h = integer_arg(steps, "the number of steps");
                            std::vector<double> ahead;
                            {
                                // The inner block ends the release before to_engine_list runs,
                                // which creates a Python object and needs the GIL.
                                GilRelease release;
                                ahead = f.forecast(h);
                            }
                            return to_engine_list(ahead);
                        })
                   .def("resetModel", &VarForecaster::reset, py::call_guard<GilRelease>())
                   .def("getLagOrder",
                        [](const VarForecaster& f) -> py::object {
                            const auto p = f.lag_order();
                            // A model without a lag order answers None, so Python callers must
                            // test for it before calculating with the result.
                            if (!p) return py::none();
                            return py::int_(*p);
                        })
                   .def("toString", &VarForecaster::to_string, py::call_guard<GilRelease>())
                   .def("__str__", &VarForecaster::to_string, py::call_guard<GilRelease>());
    register_class(std::string(kEnginePackage) + ".transforms.forecastors.VAR", var);

    py::class_<Forecasters>(forecastors, "Forecasters")
        .def_static("var", [] { return std::make_shared<VarForecaster>(0); })
        .def_static("var", [](py::handle history_length) {
            return std::make_shared<VarForecaster>(integer_arg(history_length, "the history length"));
        });

    // ForecastingModel.predictAt(t, confidence): the forecast at t with its bounds and error.
    py::object fm_cls = py::type::of<ForecastingModel>();
    // The class is bound elsewhere, so the method is attached to the existing type; py::type::of
    // fails if ForecastingModel is not registered yet. is_method makes Python pass the instance as
    // the first argument. As no sibling is named, an earlier predictAt would be replaced and not
    // overloaded.
    fm_cls.attr("predictAt") = py::cpp_function(
        [](const ForecastingModel& fm, py::handle t, py::handle confidence) {
            return fm.predict_at(time_arg(t), real_arg(confidence, "the confidence"));
        },
        py::name("predictAt"), py::is_method(fm_cls));

    // ---- the exogenous family
    auto arimax = submodule(m, "time_series.forecasting.algorithms.arimax");
    auto matrix = py::class_<DoubleMatrix, Object, std::shared_ptr<DoubleMatrix>>(arimax, "DoubleMatrix")
                      .def("__len__", &DoubleMatrix::rows)
                      .def("toString", &DoubleMatrix::to_string)
                      .def("__str__", &DoubleMatrix::to_string);
    (void)matrix;
    // Bound before the family members, which name it as their base and inherit its methods. It has
    // no constructor of its own, so Python creates algorithms through the subclasses.
    auto exo = py::class_<ExogenousAlgorithm, Object, std::shared_ptr<ExogenousAlgorithm>>(arimax, "ExogenousAlgorithm")
                   .def("updateModel",
                        [](ExogenousAlgorithm& a, py::handle y) {
                            auto v = numbers_arg(y, "the values");
                            GilRelease release;
                            // Without exogenous rows the update gets an empty table of width zero.
                            a.update(v, {}, 0);
                        })
                   .def("updateModel",
                        [](ExogenousAlgorithm& a, py::handle y, py::handle x) {
                            auto v = numbers_arg(y, "the values");
                            auto [rows, width, data] = rows_arg(x, "the exogenous rows");
                            // Each value needs its own row: 3 values with 2 rows are refused. The
                            // check comes before the update, so a mismatch leaves the model as it
                            // was.
                            if (rows != v.size())
                                throw InvalidArgument("there are " + std::to_string(rows) + " exogenous rows for " +
                                                      std::to_string(v.size()) + " values");
                            GilRelease release;
                            a.update(v, data, width);
                        })
                   .def("forecastAhead",
                        [](const ExogenousAlgorithm& a, py::handle steps) {
                            const auto h = integer_arg(steps, "the number of steps");
                            GilRelease release;
                            // The forecast is computed without the GIL. pybind11 converts the
                            // result after the lambda has returned, when the GIL is held again.
                            return a.forecast(h, {});
                        })
                   .def("forecastAhead",
                        [](const ExogenousAlgorithm& a, py::handle steps, py::handle x) {
                            const auto h = integer_arg(steps, "the number of steps");
                            // One flat row of exogenous values is passed for the whole call,
                            // whatever the number of steps.
                            auto row = numbers_arg(x, "the exogenous values");
                            GilRelease release;
                            return a.forecast(h, row);
                        })
                   .def("isInitialized", &ExogenousAlgorithm::initialized, py::call_guard<GilRelease>())
                   .def("resetModel", &ExogenousAlgorithm::reset, py::call_guard<GilRelease>())
                   .def("toString", &ExogenousAlgorithm::to_string, py::call_guard<GilRelease>())
                   .def("__str__", &ExogenousAlgorithm::to_string, py::call_guard<GilRelease>());
    register_class(forecasting_package() + "algorithms.arimax.ExogenousAlgorithm", exo);
    // The names given here become part of the registered class path, and deserializeAlgorithm
    // compares stored types with that path. Renaming one affects texts already saved.
    bind_exogenous<ArimaxAlgo>(arimax, "ARIMAXAlgorithm", ExogenousKind::ARIMAX);
    bind_exogenous<PalrAlgo>(arimax, "ARIMAXPALRAlgorithm", ExogenousKind::PALR);
    bind_exogenous<RarAlgo>(arimax, "ARIMAXRARAlgorithm", ExogenousKind::RAR);
    bind_exogenous<RsarAlgo>(arimax, "ARIMAXRSARAlgorithm", ExogenousKind::RSAR);
    bind_exogenous<DmlrAlgo>(arimax, "DMLRAlgorithm", ExogenousKind::DMLR);

    py::class_<ArimaxConnector>(arimax, "PythonConnector")
        .def_static("createArrayFromList",
                    [](py::handle list) { return std::make_shared<PrimitiveArray>(numbers_arg(list, "the list")); })
        .def_static("create2dArrayFromList",
                    [](py::handle list) {
                        auto [rows, width, data] = rows_arg(list, "the list of rows");
                        return std::make_shared<DoubleMatrix>(rows, width, std::move(data));
                    })
        .def_static("serializeAlgorithm",
                    [](const ExogenousAlgorithm& a) { return serial::write(a.class_name(), a.state()); })
        .def_static("deserializeAlgorithm", [](const std::string& text) {
            // The text is parsed here just to learn its type, which serial::read then needs as an
            // argument.
            const json doc = serial::parse(text, true);
            if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string())
                throw FormatError("malformed engine text: no algorithm type");
            const std::string type = doc["type"].get<std::string>();
            const std::string prefix = forecasting_package() + "algorithms.arimax.";
            // rfind with position 0 can match only at the start, so this is a prefix test. Other
            // engine objects are turned away before their state is interpreted.
            if (type.rfind(prefix, 0) != 0) throw FormatError("malformed engine text: not an exogenous algorithm");
            auto loaded = ExogenousAlgorithm::from_state(serial::read(text, type));
            // The type in the text and the class that the state describes are stored separately,
            // so they could disagree; such a text is refused.
            if (loaded->class_name() != type) throw FormatError("malformed engine text: the type and the state differ");
            auto out = make_exogenous(loaded->settings());
            // from_state yields the base class, so a subclass object is created first and the
            // loaded state is assigned to its base part. The assignment leaves the dynamic type
            // alone, and Python gets the class that was saved.
            static_cast<ExogenousAlgorithm&>(*out) = *loaded;
            return out;
        });

    // ---- anomaly detectors
    const std::string anomaly = forecasting_package() + "anomaly.";
    auto pointwise = submodule(m, "time_series.forecasting.anomaly.pointwise");
    auto windowed = submodule(m, "time_series.forecasting.anomaly.windowed");
    // Derives from Object and not from UpdatableDetector: the model is passed with each isAnomaly
    // call, instead of being given to the constructor.
    auto bound =
        py::class_<BoundForecastingDetector, Object, std::shared_ptr<BoundForecastingDetector>>(
            pointwise, "BoundForecastingDetector")
            .def(py::init(
                [](py::handle c) { return std::make_shared<BoundForecastingDetector>(real_arg(c, "the confidence")); }))
            .def("isAnomaly",
                 [](const BoundForecastingDetector& d, const ForecastingModel& fm, py::handle t, py::handle v) {
                     return d.is_anomaly(fm, integer_arg(t, "the time tick"), real_arg(v, "the value"));
                 })
            .def("toString", &BoundForecastingDetector::to_string)
            .def("__str__", &BoundForecastingDetector::to_string);
    register_class(anomaly + "pointwise.BoundForecastingDetector", bound);

    // The common base of the detectors below, which inherit isAnomaly and resetDetector from it.
    // It must be registered before them and has no constructor for Python.
    auto updatable =
        py::class_<UpdatableDetector, Object, std::shared_ptr<UpdatableDetector>>(pointwise, "UpdatableDetector")
            .def("isAnomaly",
                 [](UpdatableDetector& d, py::handle t, py::handle v) {
                     const auto tick = integer_arg(t, "the time tick");
                     const double value = real_arg(v, "the value");
                     // Both arguments are converted first, as reading Python objects needs the
                     // GIL.
                     GilRelease release;
                     return d.is_anomaly(tick, value);
                 })
            .def("resetDetector", &UpdatableDetector::reset, py::call_guard<GilRelease>())
            .def("toString", &UpdatableDetector::to_string, py::call_guard<GilRelease>())
            .def("__str__", &UpdatableDetector::to_string, py::call_guard<GilRelease>());
    (void)updatable;
    auto bounded =
        py::class_<BoundedPelquine, UpdatableDetector, std::shared_ptr<BoundedPelquine>>(pointwise, "BoundedPelquine")
            .def(py::init([](std::shared_ptr<ForecastingModel> fm, py::handle c, py::handle update) {
                return std::make_shared<BoundedPelquine>(std::move(fm), real_arg(c, "the confidence"),
                                                         truth_arg(update));
            }));
    register_class(anomaly + "pointwise.BoundedPelquine", bounded);
    auto knn =
        py::class_<WindowedKNNPelquine, UpdatableDetector, std::shared_ptr<WindowedKNNPelquine>>(windowed,
                                                                                                 "WindowedKNNPelquine")
            .def(py::init([](py::handle c, py::handle k, py::handle mw, py::handle ri, py::handle ws, py::handle hl,
                             py::handle interp) {
                // C++ does not fix the order in which these arguments are evaluated, so with
                // several bad arguments any one of them may be the one reported.
                return std::make_shared<WindowedKNNPelquine>(real_arg(c, "the confidence"), integer_arg(k, "k"),
                                                             integer_arg(mw, "min_windows"),
                                                             integer_arg(ri, "regular_interval"),
                                                             integer_arg(ws, "window_size"),
                                                             integer_arg(hl, "history_length"),
                                                             interpolator_arg(interp));
            }));
    register_class(anomaly + "windowed.WindowedKNNPelquine", knn);
    auto residual = py::class_<WindowedResidualPelquine, UpdatableDetector, std::shared_ptr<WindowedResidualPelquine>>(
                        windowed, "WindowedResidualPelquine")
                        .def(py::init([](py::handle ri, py::handle ws, py::handle interp,
                                         std::shared_ptr<ForecastingModel> fm, py::handle det) {
                            std::shared_ptr<Object> judge;
                            // The two kinds of detector share no closer bound base than Object, so
                            // each is tested by itself and stored as a shared Object pointer.
                            // Another object, None included, is a type error.
                            if (py::isinstance<BoundForecastingDetector>(det))
                                judge = det.cast<std::shared_ptr<BoundForecastingDetector>>();
                            else if (py::isinstance<UpdatableDetector>(det))
                                judge = det.cast<std::shared_ptr<UpdatableDetector>>();
                            else
                                throw TypeMismatch("the residuals must be judged by an engine anomaly detector");
                            return std::make_shared<WindowedResidualPelquine>(integer_arg(ri, "regular_interval"),
                                                                              integer_arg(ws, "window_size"),
                                                                              interpolator_arg(interp), std::move(fm),
                                                                              std::move(judge));
                        }));
    register_class(anomaly + "windowed.WindowedResidualPelquine", residual);

    // Fails if the class has not been added to the module before, which fixes the order of the
    // binding functions.
    py::object connector = forecastors.attr("PythonConnector");
    auto add_static = [&](const char* name, py::cpp_function f) { connector.attr(name) = py::staticmethod(f); };
    add_static("serializeNirbesko", py::cpp_function([](const BoundedPelquine& d) { return serialize_detector(d); }));
    add_static("deserializeNirbesko", py::cpp_function([](const std::string& text) {
                   // static_pointer_cast checks nothing at run time. It relies on
                   // deserialize_detector returning a BoundedPelquine when its flag is true, so
                   // the two must be changed together.
                   return std::static_pointer_cast<BoundedPelquine>(deserialize_detector(text, true));
               }));
    add_static("serializeWindowedPelquine", py::cpp_function([](const UpdatableDetector& d) {
                   // A BoundedPelquine is also an UpdatableDetector and would be accepted by the
                   // signature. It is refused here because it has its own pair of functions, and
                   // the reader below passes false as its flag.
                   if (dynamic_cast<const BoundedPelquine*>(&d)) throw TypeMismatch("not a windowed detector");
                   return serialize_detector(d);
               }));
    add_static("deserializeWindowedPelquine",
               py::cpp_function([](const std::string& text) { return deserialize_detector(text, false); }));
}

}  // namespace varnex::bindings
