// Gap filling of series: the gap and online interpolators and TimeSeries.fillna.
#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine_py.hpp"
#include "common/checked_arrays.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"

namespace varnex::bindings {

using namespace varnex::engine::forecasting;

namespace {

// Binds the gap-filling interpolators to Python and adds fillna to the TimeSeries class that is
// already bound. Arguments are checked and turned into plain C++ values while the GIL is held;
// then the GIL is released and the engine does the filling. There are two ways in: fillColumns
// works directly on the memory of numpy tables, and fillna builds a new series from an existing
// one. Base classes are bound before the classes derived from them, because pybind11 looks up a
// base when the derived class is created.
struct GapInterpolators {};

// A number, or NaN for None.
double number_arg(py::handle h, const char* what) {
    return h.is_none() ? std::numeric_limits<double>::quiet_NaN() : real_arg(h, what);
}

// The missing value of fillna: None (NaN), an integer of 64 bits kept exact (a double rounds
// integers beyond 2^53 onto their neighbours, which would then be missing too), or a number.
Value null_number(py::handle h) {
    if (h.is_none()) return Value();
    PyObject* o = h.ptr();
    // Python's bool is a subclass of int, so it is excluded by hand and goes to real_arg. A numpy
    // integer is not a Python int and needs the second test.
    const bool integral =
        (PyLong_Check(o) && !PyBool_Check(o)) || py::isinstance(h, py::module_::import("numpy").attr("integer"));
    if (integral) {
        int overflow = 0;
        // py::int_ turns a numpy integer into a Python int and leaves a Python int as it is. The
        // result -1 is ambiguous, hence the check for a pending Python error below.
        const long long v =
            PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(h)).ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // 9007199254740993 (2^53 + 1) is kept as it is, where a double would turn it into
        // 9007199254740992. An integer such as 2^63 sets overflow and goes on to real_arg instead.
        if (overflow == 0) return Value(v);
    }
    return Value(real_arg(h, "the missing value"));
}

// A two-dimensional float64 array whose strides are whole elements (any layout).
py::array_t<double> float_table(py::handle obj, const char* what, bool writable) {
    // Another type or dtype is refused, not converted: a conversion would make a copy, and results
    // written to a copy of the output would never reach the caller's array.
    if (!py::isinstance<py::array>(obj)) throw TypeMismatch(std::string(what) + " must be a numpy array");
    auto a = obj.cast<py::array>();
    if (a.ndim() != 2) throw InvalidArgument(std::string(what) + " must be two-dimensional");
    if (!a.dtype().is(py::dtype::of<double>())) throw TypeMismatch(std::string(what) + " must hold float64 values");
    if (writable && !a.writeable()) throw InvalidArgument(std::string(what) + " must be writable");
    // The callers divide the byte strides by 8 to get element strides, so a stride of 12 bytes
    // cannot be expressed. Negative strides that are multiples of 8 pass, so reversed views work.
    for (int d = 0; d < 2; ++d)
        if (a.strides(d) % static_cast<py::ssize_t>(sizeof(double)) != 0)
            throw InvalidArgument(std::string(what) + " must be laid out in whole elements");
    // With whole-element strides, an aligned first element means that every other element is
    // aligned as well.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) != 0)
        throw InvalidArgument(std::string(what) + " must be aligned");
    return py::array_t<double>(a);
}

// Column positions, each below `limit`.
std::vector<std::size_t> positions(py::handle obj, std::size_t limit, const char* what) {
    std::vector<std::size_t> out;
    for (auto item : obj) {
        if (!PyLong_Check(item.ptr())) throw TypeMismatch(std::string(what) + " must be integers");
        int overflow = 0;  // beyond 64 bits: out of range like any other position past the end
        const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Negative positions do not count from the end as they do in Python. With a limit of 4,
        // the positions 0 to 3 pass, while -1 and 4 throw.
        if (overflow != 0 || v < 0 || static_cast<unsigned long long>(v) >= limit)
            throw InvalidArgument(std::string(what) + " hold a position out of range");
        out.push_back(static_cast<std::size_t>(v));
    }
    return out;
}

// One registered class per online rule, all over the one C++ interpolator.
struct LinearOnline : OnlineInterpolator {
    using OnlineInterpolator::OnlineInterpolator;
};
struct SplineOnline : OnlineInterpolator {
    using OnlineInterpolator::OnlineInterpolator;
};
struct AverageOnline : OnlineInterpolator {
    using OnlineInterpolator::OnlineInterpolator;
};

// pybind11 ties a C++ type to a single Python class, so each rule needs a Kind of its own although
// the behaviour comes from `rule` alone. The constructor captures `rule` by value because it is
// called long after this function has returned.
template <class Kind>
void bind_online(py::module_& mod, const std::string& pkg, const char* name, OnlineRule rule) {
    auto cls = py::class_<Kind, OnlineInterpolator, std::shared_ptr<Kind>>(mod, name).def(
        py::init([rule](py::handle pre, py::handle post) {
            return std::make_shared<Kind>(rule, integer_arg(pre, "pre_cursors"), integer_arg(post, "post_cursors"));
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
    share_on_copy(base);  // every rule below: fill is const and nothing resets the rule
    auto gap = py::class_<GapInterpolator, Interpolator, std::shared_ptr<GapInterpolator>>(mod, "GapInterpolator");
    gap.def(
        "fillColumns",
        [](const GapInterpolator& self, py::handle table_obj, py::handle columns_obj, py::handle out_obj,
           py::handle out_columns_obj, py::handle values_obj) {
            const auto table = float_table(table_obj, "the table", false);
            auto out = float_table(out_obj, "the output", true);
            // Neither may be resized from here on: by another thread while the Python code below runs
            // (after their shapes were checked), nor while they are read and written without the GIL.
            const py::object pinned_table = pin(table), pinned_out = pin(out);
            // Row i of the table is written to row i of the output, so both need the same count.
            if (out.shape(0) != table.shape(0)) throw InvalidArgument("the output must have the table's rows");
            // may_share_memory compares only the address ranges by default. Two views of one array
            // with interleaved columns, such as a[:, :2] and a[:, 2:], are therefore refused even
            // though they have no element in common.
            if (py::module_::import("numpy").attr("may_share_memory")(table, out).cast<bool>())
                throw InvalidArgument("the output must not overlap the table");
            const auto columns = positions(columns_obj, static_cast<std::size_t>(table.shape(1)), "the columns");
            const auto out_columns =
                positions(out_columns_obj, static_cast<std::size_t>(out.shape(1)), "the output columns");
            // The lists are read in pairs: the column columns[i] is filled into out_columns[i].
            if (columns.size() != out_columns.size()) throw InvalidArgument("the column lists differ in length");
            // The columns are filled on several threads at once: two into one output column would
            // write it together.
            std::vector<bool> taken(static_cast<std::size_t>(out.shape(1)), false);
            // Output columns 0, 2, 0 throw at the second 0. A table column may appear more than
            // once, since it is only read.
            for (const std::size_t c : out_columns) {
                if (taken[c]) throw InvalidArgument("the output columns hold a position twice");
                taken[c] = true;
            }
            // Left empty when `values` is None; otherwise it holds one number per column, with NaN
            // where the caller gave None.
            std::vector<double> values;
            if (!values_obj.is_none()) {
                for (auto v : values_obj) values.push_back(number_arg(v, "a column's fill value"));
                if (values.size() != columns.size()) throw InvalidArgument("there must be one fill value per column");
            }
            // numpy counts strides in bytes, the views in elements: a row-major table of three
            // columns has strides 24 and 8, which become 3 and 1.
            constexpr auto kItem = static_cast<py::ssize_t>(sizeof(double));
            const GapInterpolator::TableView in{table.data(), static_cast<std::size_t>(table.shape(0)),
                                                table.strides(0) / kItem, table.strides(1) / kItem};
            const GapInterpolator::OutputView to{out.mutable_data(), out.strides(0) / kItem, out.strides(1) / kItem};
            // From here on only raw pointers and C++ vectors are used. Being declared last, this
            // guard is destroyed first, so the GIL is held again when the pins and arrays above
            // drop their references.
            GilRelease release;
            self.fill_columns(in, columns, to, out_columns, values);
        },
        py::arg("table"), py::arg("columns"), py::arg("out"), py::arg("out_columns"), py::arg("values") = py::none(),
        "Fills the gaps (NaN) of the table's columns `columns` (rows are the ticks 0, 1, ...) into the columns\n"
        "`out_columns` of `out` (float64, writable, same rows), in one pass with the columns spread over the\n"
        "engine's threads; `values`, one per column, replaces the interpolator's value column by column.");
    register_class(pkg + "GapInterpolator", gap);

    auto make = [](GapRule r, double v) { return std::make_shared<GapInterpolator>(r, v); };
    // Has no constructor, so Python can use it only through its static factories. linear and
    // nearest take no argument and pass 0.0 as the value.
    py::class_<GapInterpolators>(mod, "GapInterpolators")
        .def_static("linear", [make] { return make(GapRule::Linear, 0.0); })
        .def_static("nearest", [make] { return make(GapRule::Nearest, 0.0); })
        .def_static("cubic", [make](py::handle v) { return make(GapRule::Cubic, number_arg(v, "the fill value")); })
        .def_static("next", [make](py::handle v) { return make(GapRule::Next, number_arg(v, "the default value")); })
        .def_static("prev", [make](py::handle v) { return make(GapRule::Prev, number_arg(v, "the default value")); })
        .def_static("fill", [make](py::handle v) { return make(GapRule::Fill, number_arg(v, "the fill value")); });

    auto online =
        py::class_<OnlineInterpolator, Interpolator, std::shared_ptr<OnlineInterpolator>>(mod, "OnlineInterpolator");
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
    // Attached to the existing Python class, so TimeSeries must be bound before this function
    // runs; py::type::of throws otherwise. is_method makes the series the first argument.
    ts_cls.attr("fillna") = py::cpp_function(
        [](const TimeSeries& t, py::handle interpolator, py::handle null_value) {
            if (!py::isinstance<Interpolator>(interpolator)) throw TypeMismatch("fillna needs an engine interpolator");
            auto interp = interpolator.cast<std::shared_ptr<Interpolator>>();
            // Converting the missing value may import numpy and call Python code, so it has to
            // come before the GIL is released.
            const Value null = null_number(null_value);
            GilRelease release;
            return fill_gaps(t, *interp, null);
        },
        py::name("fillna"), py::is_method(ts_cls), py::arg("interpolator"), py::arg("null_value") = py::none());
}

}  // namespace varnex::bindings
