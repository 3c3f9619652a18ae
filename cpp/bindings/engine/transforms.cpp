// transforms.utils.python (expressions), transforms.transformers (math, stats), core.core_transforms
// and core.transform.python (the adapters that call a Python transform object back).
#include <cmath>
#include <limits>
#include <random>

#include "engine_py.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/model.hpp"
#include "varnex/engine/transforms/expressions.hpp"
#include "varnex/engine/transforms/transformers.hpp"

namespace varnex::bindings {

namespace ex = varnex::engine::expr;
namespace tf = varnex::engine::transforms;

namespace {

// Exposes the engine's expression builders and series transforms to Python as static methods of
// plain classes, and lets Python objects act as engine transforms. On the way in, arguments become
// operands or checked numbers, and each factory returns an engine object that is evaluated later.
// On the way back, PythonUnaryTransform and PythonMelcatrin wrap the engine series as library
// series, call the Python object's evaluate and unwrap the collection it returns. bind_transforms
// sets all of this up and registers each class after Object, which it names as its base.
const std::string kPkg = std::string(kEnginePackage) + ".";

// numbers.Real, looked up once (the import may let other threads take the GIL).
py::handle real_number_type() {
    // An ordinary function static would hold the C++ initialization lock during the import. If the
    // import let go of the GIL, a second thread could take it and wait for that lock, and neither
    // would go on. The store never destroys its object, so the returned handle stays valid.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store.call_once_and_store_result([] { return py::module_::import("numbers").attr("Real"); }).get_stored();
}

// An operand: an expression as it is, an engine function as a function node, anything else as a
// constant (whose kind is checked when evaluated).
ex::ExprPtr operand_value(const Value& v) {
    if (v.is_object()) {
        // Expressions are tested first: an object that is both an expression and a function is
        // used as it is, without a function node around it. A failed cast gives null and moves on
        // to the next test.
        if (auto e = std::dynamic_pointer_cast<const ex::Expression>(v.as_object())) return e;
        if (auto f = std::dynamic_pointer_cast<const UnaryFunction>(v.as_object())) return ex::function_of(f);
    }
    return ex::constant(ex::Kind::Object, v);
}

// Single arguments are converted to engine values first and then follow the same rules as the
// elements of an engine list.
ex::ExprPtr operand(py::handle h) { return operand_value(from_py(h)); }

std::vector<ex::ExprPtr> operands(py::handle list) {
    // A plain Python list is refused. The elements of an engine list are engine values already, so
    // they skip from_py; an empty list gives an empty vector.
    if (!py::isinstance<List>(list)) throw TypeMismatch("expected an engine list of expressions");
    std::vector<ex::ExprPtr> out;
    for (const Value& v : list.cast<const List&>().values()) out.push_back(operand_value(v));
    return out;
}

std::uint64_t fresh_seed() {
    static std::random_device rd;
    // random_device yields 32 bits per call. The first draw fills the upper half and the second
    // the lower, where the shift left zeros: draws of 1 and 2 give 0x0000000100000002.
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// The library series (varnex_ts_libs.deps.tivra) over an engine series; the GIL is held. The
// context and the series are made by Python code, called as every callback is (call_python): a
// thread that the exiting interpreter ends there parks instead of unwinding through Python objects
// without the GIL (which crashed the process).
py::object library_series(const TimeSeries& ts) {
    // Shares ownership of the caller's series and does not copy it. The series must already be
    // held by a shared_ptr, or shared_from_this throws. The const is dropped because the Python
    // binding holds a pointer to a non-const series.
    auto ptr = std::const_pointer_cast<TimeSeries>(std::static_pointer_cast<const TimeSeries>(ts.shared_from_this()));
    const py::object get_context = py::module_::import("varnex_ts_libs.deps.tivra").attr("_get_context");
    const py::object tsc = call_python(get_context, {});
    const py::object cls =
        py::module_::import("varnex_ts_libs.deps.tivra.data_structures.time_series.TimeSeries").attr("TimeSeries");
    const py::object series = py::cast(ptr);
    return call_python(cls, {tsc, series});
}

// The engine collection a Python transform returned (a library collection or an engine one).
CollectionPtr returned_collection(py::handle r) {
    py::object c = py::reinterpret_borrow<py::object>(r);
    // A library collection carries its engine collection in this attribute, while an engine
    // collection goes straight to the type check. The error below names the type of `r`, the
    // object evaluate really returned, and not that of the unwrapped one.
    if (py::hasattr(c, "_j_observations")) c = c.attr("_j_observations");
    if (!py::isinstance<ObservationCollection>(c))
        throw TypeMismatch("evaluate must return an observation collection, got " +
                           py::str(py::type::of(r)).cast<std::string>());
    return c.cast<std::shared_ptr<ObservationCollection>>();
}

// Without a window the whole range of 64-bit ticks is used, from -9223372036854775808 to
// 9223372036854775807, so the Python side gets two integers in either case.
std::pair<std::int64_t, std::int64_t> bounds(Window w) {
    return w ? *w : std::make_pair(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// The Python object that a callback proxy of `kind` holds.
py::object proxied(py::handle proxy, const char* kind) {
    // The proxy is recognised by its attributes, not by its class. The kind must match exactly, so
    // a proxy made for one adapter cannot be put into the other.
    if (!py::hasattr(proxy, "kind") || !py::hasattr(proxy, "wrapped") ||
        py::str(proxy.attr("kind")).cast<std::string>() != kind)
        throw TypeMismatch(std::string("expected a ") + kind + " proxy of the bridge's proxy factory");
    return proxy.attr("wrapped");
}

// core.transform.python.PythonUnaryTransform: obj.evaluate(series, start, end, inclusive_bounds).
class PythonUnaryTransform : public Object, public UnaryTransform, private PyHolder {
public:
    explicit PythonUnaryTransform(py::object o) : PyHolder(std::move(o)) {}
    std::string class_name() const override { return kPkg + "core.transform.python.PythonUnaryTransform"; }
    CollectionPtr apply(const TimeSeries& input, Window window, bool inclusive_bounds) const override {
        // Everything below creates or uses Python objects and needs the GIL. Declared first, the
        // guard is destroyed last, after those objects have dropped their references.
        CallerGil gil;
        const auto [s, e] = bounds(window);
        // The method is looked up at each call, so replacing evaluate on the Python object takes
        // effect at the next apply.
        const py::object evaluate = obj.attr("evaluate"), series = library_series(input);
        const py::object from = py::int_(s), to = py::int_(e), inclusive = py::bool_(inclusive_bounds);
        const py::object r = call_python(evaluate, {series, from, to, inclusive});
        // Unwrapping can run Python code too, through the attribute lookups and the str() of the
        // error message, so it goes through run_python and is not called directly.
        return run_python([&] { return returned_collection(r); });
    }
};

// core.transform.python.PythonMelcatrin: obj.evaluate(left, right, start, end, inclusive_bounds).
class PythonMelcatrin : public Object, public BinaryTransform, private PyHolder {
public:
    explicit PythonMelcatrin(py::object o) : PyHolder(std::move(o)) {}
    std::string class_name() const override { return kPkg + "core.transform.python.PythonMelcatrin"; }
    CollectionPtr apply(const TimeSeries& left, const TimeSeries& right, Window window,
                        bool inclusive_bounds) const override {
        CallerGil gil;
        const auto [s, e] = bounds(window);
        // Each input gets a library series of its own, and evaluate receives them in the order
        // left, right. The remaining steps match the unary adapter.
        const py::object evaluate = obj.attr("evaluate"), l = library_series(left), r = library_series(right);
        const py::object from = py::int_(s), to = py::int_(e), inclusive = py::bool_(inclusive_bounds);
        const py::object result = call_python(evaluate, {l, r, from, to, inclusive});
        return run_python([&] { return returned_collection(result); });
    }
};

// An engine class that only holds static methods (a plain Python class in `pkg`).
py::object static_class(py::module_ pkg, const char* name) {
    // Calls type(name, (), {}) to make an empty class. No C++ type stands behind it; the factories
    // are added afterwards with set_static.
    py::object cls = py::module_::import("builtins").attr("type")(name, py::make_tuple(), py::dict());
    // type() would otherwise take the module name from whatever Python frame happens to be
    // running, which during an import is the importing code.
    cls.attr("__module__") = pkg.attr("__name__");
    pkg.attr(name) = cls;
    return cls;
}

// A static method; a later one with a sibling of the same name adds an overload by argument count.
void set_static(py::object cls, const char* name, py::cpp_function f) {
    // Assigning a name again replaces the earlier function. An overload survives only if the new
    // function was built with py::sibling of the old one.
    cls.attr(name) = py::staticmethod(std::move(f));
}

// A forecasting model seen through the interval interface of anomaly detection: the model's
// two-sided prediction interval and expected value at a tick; it learns through the model itself.
class ForecastingIntervalModel final : public tf::IntervalModel {
public:
    // Shares the model and does not copy it, so each update made through this object also changes
    // the model the caller passed in.
    explicit ForecastingIntervalModel(std::shared_ptr<varnex::engine::forecasting::ForecastingModel> model)
        : model_(std::move(model)) {}
    bool initialized() const override { return model_->initialized(); }
    void update(std::int64_t tick, double value) override { model_->update(tick, value); }
    void bounds_at(std::int64_t tick, double confidence, double& lower, double& upper,
                   double& expected) const override {
        // All three outputs come from one prediction, so the bounds and the expected value belong
        // to the same tick and confidence.
        const auto p = model_->predict_at(static_cast<varnex::engine::forecasting::ForecastTime>(tick), confidence);
        lower = p->lower;
        upper = p->upper;
        expected = p->value;
    }
    std::function<void()> restorer() override {
        // The snapshot is taken now, not when the returned function runs. That function holds the
        // model and the snapshot by shared pointer and does not capture `this`, so it may outlive
        // this object.
        auto saved = model_->copy();
        return [model = model_, saved] { model->restore(*saved); };
    }
    std::shared_ptr<tf::IntervalModel> copy() const override {
        // The copy wraps a copy of the model, unlike the constructor on its own, which would leave
        // both objects learning into the same one.
        return std::make_shared<ForecastingIntervalModel>(model_->copy());
    }

private:
    std::shared_ptr<varnex::engine::forecasting::ForecastingModel> model_;
};

}  // namespace

void bind_transforms(py::module_& m) {
    // Object is the base named by the classes below, and pybind11 refuses to create a class whose
    // base is not registered yet.
    ensure_object_bound(m);
    auto exprs = submodule(m, "time_series.transforms.utils.python");

    auto expr_cls = py::class_<ex::Expression, Object, std::shared_ptr<ex::Expression>>(exprs, "Expression",
                                                                                        "An engine expression.");
    register_class(kPkg + "transforms.utils.python.Expression", expr_cls);
    share_on_copy(expr_cls);
    auto filter_cls = py::class_<ex::ExpressionFilter, Object, std::shared_ptr<ex::ExpressionFilter>>(
        exprs, "ExpressionFilter", "A filter function made of an expression.");
    register_class(kPkg + "transforms.utils.python.ExpressionFilter", filter_cls);
    share_on_copy(filter_cls);

    using EP = std::shared_ptr<ex::Expression>;
    // The engine hands out expressions as pointers to const, while the Python class holds pointers
    // to non-const. This drops the const on the same node; nothing is copied.
    auto out = [](ex::ExprPtr e) { return std::const_pointer_cast<ex::Expression>(std::move(e)); };

    // Captures by reference because it runs only inside this function. The functions it creates
    // live as long as the Python classes, so they take `out` and `k` by value.
    auto add_selectors = [&](py::object cls, ex::Kind k) {
        set_static(cls, "id", py::cpp_function([out, k]() -> EP { return out(ex::identity(k)); }));
        set_static(cls, "idIndex", py::cpp_function([out, k](py::handle i) -> EP {
                       return out(ex::index(k, integer_arg(i, "the index")));
                   }));
        // The key goes through from_py and may be any value that it converts, unlike the name in
        // withAttribute, which must be a str.
        set_static(cls, "idAttr",
                   py::cpp_function([out, k](py::handle key) -> EP { return out(ex::attribute(k, from_py(key))); }));
    };

    py::object E = static_class(exprs, "Expressions");
    add_selectors(E, ex::Kind::Object);
    // Condition and result follow the operand rules, so ifThen(cond, 5) turns the 5 into a
    // constant node.
    set_static(E, "ifThen", py::cpp_function([out](py::handle c, py::handle t) -> EP {
                   return out(ex::if_then(operand(c), operand(t)));
               }));
    set_static(E, "ifThenElse", py::cpp_function([out](py::handle c, py::handle t, py::handle e) -> EP {
                   return out(ex::if_then_else(operand(c), operand(t), operand(e)));
               }));
    // The cases must come as an engine list, because operands refuses other sequences; the
    // fallback is an ordinary operand.
    set_static(E, "matchCase", py::cpp_function([out](py::handle cases, py::handle otherwise) -> EP {
                   return out(ex::match_case(operands(cases), operand(otherwise)));
               }));
    // Tries four readings in order: None, a filter that exists already, a function to be wrapped
    // as a filter, and a constant to compare with. The order matters, since an object that is both
    // a filter and a function must come back unchanged.
    set_static(E, "toFilterFunction", py::cpp_function([](py::handle x) -> py::object {
                   if (x.is_none()) return py::cast(ex::to_filter(nullptr));
                   if (py::isinstance<Object>(x)) {
                       auto o = x.cast<ObjectPtr>();
                       // Returns the very object the caller passed, with one more reference, so
                       // its Python identity is kept.
                       if (std::dynamic_pointer_cast<const FilterFunction>(o))
                           return py::reinterpret_borrow<py::object>(x);
                       if (std::dynamic_pointer_cast<const UnaryFunction>(o))
                           return py::cast(ex::to_filter(operand_value(Value(o))));
                   }
                   // Reached by ordinary Python values and also by engine objects that are neither
                   // filter nor function. Passing 5 gives a filter built for equality with 5.
                   return py::cast(ex::equality_filter(from_py_strict(x, "a filter constant")));
               }));

    py::object N = static_class(exprs, "NumberExpressions");
    add_selectors(N, ex::Kind::Number);
    set_static(N, "constant", py::cpp_function([out](py::handle v) -> EP {
                   // Complex numbers are turned away before from_py sees them, so the caller gets
                   // a message of their own.
                   if (PyComplex_Check(v.ptr())) throw TypeMismatch("a number constant cannot be a complex number");
                   Value x = from_py(v);
                   // A real number that no engine number holds as it is (an integer beyond 64 bits,
                   // a fraction) is the double nearest to it; one beyond the doubles' range raises
                   // the interpreter's OverflowError.
                   if (!x.is_number() && py::isinstance(v, real_number_type()))
                       x = Value(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
                   // Whatever is still not a number, being neither an engine number nor a
                   // numbers.Real, ends here with its Python type in the message.
                   if (!x.is_number())
                       throw TypeMismatch("a number constant needs a real number, got " +
                                          py::str(py::type::of(v)).cast<std::string>());
                   return out(ex::constant(ex::Kind::Number, x));
               }));
    // Pairs each Python name with its engine operation, so a new operation of the same shape needs
    // only a new row.
    const std::pair<const char*, ex::Arith> ariths[] = {{"add", ex::Arith::Add},
                                                        {"subtract", ex::Arith::Subtract},
                                                        {"multiply", ex::Arith::Multiply},
                                                        {"divide", ex::Arith::Divide}};
    // `op = op` copies the value into the lambda: C++17 does not allow a structured binding to be
    // captured by name, and a reference would point into the local table after this function has
    // returned. The loops below do the same.
    for (const auto& [name, op] : ariths)
        set_static(N, name, py::cpp_function([out, op = op](py::handle l, py::handle r) -> EP {
                       return out(ex::arithmetic(op, operand(l), operand(r)));
                   }));
    const std::pair<const char*, ex::MathFn> maths[] = {{"abs", ex::MathFn::Abs},   {"exp", ex::MathFn::Exp},
                                                        {"log", ex::MathFn::Log},   {"log10", ex::MathFn::Log10},
                                                        {"sqrt", ex::MathFn::Sqrt}, {"sin", ex::MathFn::Sin},
                                                        {"cos", ex::MathFn::Cos},   {"tan", ex::MathFn::Tan},
                                                        {"asin", ex::MathFn::Asin}, {"acos", ex::MathFn::Acos},
                                                        {"atan", ex::MathFn::Atan}, {"sinh", ex::MathFn::Sinh},
                                                        {"cosh", ex::MathFn::Cosh}, {"tanh", ex::MathFn::Tanh}};
    for (const auto& [name, f] : maths)
        set_static(N, name,
                   py::cpp_function([out, f = f](py::handle x) -> EP { return out(ex::math(f, operand(x))); }));
    // Aggregations take a single operand, like the math functions above, but are built by
    // ex::aggregate.
    const std::pair<const char*, ex::Agg> aggs[] = {
        {"min", ex::Agg::Min},          {"max", ex::Agg::Max}, {"count", ex::Agg::Count},
        {"sum", ex::Agg::Sum},          {"avg", ex::Agg::Avg}, {"standardDeviation", ex::Agg::StandardDeviation},
        {"variance", ex::Agg::Variance}};
    for (const auto& [name, a] : aggs)
        set_static(N, name,
                   py::cpp_function([out, a = a](py::handle x) -> EP { return out(ex::aggregate(a, operand(x))); }));

    py::object S = static_class(exprs, "StringExpressions");
    add_selectors(S, ex::Kind::String);
    set_static(S, "constant", py::cpp_function([out](py::handle v) -> EP {
                   // Only a str is accepted and nothing is converted, so the number 5 throws and
                   // does not become the text "5".
                   if (!py::isinstance<py::str>(v))
                       throw TypeMismatch("a string constant needs a str, got " +
                                          py::str(py::type::of(v)).cast<std::string>());
                   return out(ex::constant(ex::Kind::String, from_py(v)));
               }));
    set_static(S, "concat",
               py::cpp_function([out](py::handle parts) -> EP { return out(ex::concat(operands(parts))); }));

    // Does not use add_selectors: records get only the identity selector, without idIndex and
    // idAttr.
    py::object R = static_class(exprs, "RecordExpressions");
    set_static(R, "id", py::cpp_function([out]() -> EP { return out(ex::identity(ex::Kind::Record)); }));
    set_static(R, "withAttribute", py::cpp_function([out](py::handle name, py::handle x) -> EP {
                   // The name is fixed when the node is built, so it has to be a plain str; only
                   // the attribute's value may be an expression.
                   if (!py::isinstance<py::str>(name)) throw TypeMismatch("the attribute name must be a str");
                   return out(ex::with_attribute(name.cast<std::string>(), operand(x)));
               }));

    py::object B = static_class(exprs, "BooleanExpressions");
    // not, and and or are Python keywords and could not be written after a dot, hence the trailing
    // underscores.
    set_static(B, "not_", py::cpp_function([out](py::handle x) -> EP { return out(ex::logical_not(operand(x))); }));
    set_static(B, "and_", py::cpp_function([out](py::handle l, py::handle r) -> EP {
                   return out(ex::logical(ex::Logic::And, operand(l), operand(r)));
               }));
    set_static(B, "or_", py::cpp_function([out](py::handle l, py::handle r) -> EP {
                   return out(ex::logical(ex::Logic::Or, operand(l), operand(r)));
               }));
    // divisibleBy is no ordering, but it takes two operands like the others and so shares their
    // table. Operands are passed on in the order given, left first.
    const std::pair<const char*, ex::Compare> cmps[] = {{"lessThan", ex::Compare::Less},
                                                        {"lessThanOrEqual", ex::Compare::LessEqual},
                                                        {"greaterThan", ex::Compare::Greater},
                                                        {"greaterThanOrEqual", ex::Compare::GreaterEqual},
                                                        {"divisibleBy", ex::Compare::DivisibleBy}};
    for (const auto& [name, c] : cmps)
        set_static(B, name, py::cpp_function([out, c = c](py::handle l, py::handle r) -> EP {
                       return out(ex::compare(c, operand(l), operand(r)));
                   }));
    // Both sides are operands, so the text to look for may be a plain str, which becomes a
    // constant, or an expression of its own.
    const std::pair<const char*, ex::StringTest> tests[] = {{"contains", ex::StringTest::Contains},
                                                            {"startsWith", ex::StringTest::StartsWith},
                                                            {"endsWith", ex::StringTest::EndsWith}};
    for (const auto& [name, t] : tests)
        set_static(B, name, py::cpp_function([out, t = t](py::handle l, py::handle r) -> EP {
                       return out(ex::string_test(t, operand(l), operand(r)));
                   }));
    set_static(B, "matches", py::cpp_function([out](py::handle l, py::handle r) -> EP {
                   return out(ex::matches(operand(l), operand(r)));
               }));
    // Equality has a builder of its own and is not a row of the comparison table above.
    set_static(B, "equals", py::cpp_function([out](py::handle l, py::handle r) -> EP {
                   return out(ex::equals(operand(l), operand(r)));
               }));

    // --- unary transforms ---------------------------------------------------------------------
    auto math_pkg = submodule(m, "time_series.transforms.transformers.math");
    auto utils_pkg = submodule(m, "time_series.transforms.transformers.math.utils");
    auto stats_pkg = submodule(m, "time_series.transforms.transformers.stats");
    auto general_pkg = submodule(m, "time_series.core.core_transforms.general");
    auto duplicate_pkg = submodule(m, "time_series.core.core_transforms.duplicate");
    auto python_pkg = submodule(m, "time_series.core.transform.python");

    // The factories below return pointers to this base class. A concrete transform with no Python
    // class of its own therefore appears in Python as this one.
    auto tcls = py::class_<tf::WholeSeriesTransform, Object, std::shared_ptr<tf::WholeSeriesTransform>>(
        math_pkg, "UnaryTransform", "An engine unary transform.");
    register_class(kPkg + "transforms.transformers.UnaryTransform", tcls);

    // Registered before movingAvgPeakTrough is defined, so that pybind11 can show the Python name
    // of the enum in that function's signature.
    py::enum_<tf::Peaks>(utils_pkg, "Peaks")
        .value("PEAK", tf::Peaks::Peak)
        .value("TROUGH", tf::Peaks::Trough)
        .value("PEAK_AND_TROUGH", tf::Peaks::PeakAndTrough);

    using TP = tf::TransformPtr;
    // The factories declare no argument names to pybind11, so Python can pass arguments by
    // position only. The strings given to real_arg and integer_arg do not make keywords.
    py::object MT = static_class(math_pkg, "MathTransformers");
    set_static(MT, "zscore", py::cpp_function([]() -> TP { return tf::zscore(); }));
    // py::sibling chains this version to the one without arguments, and pybind11 then picks by
    // argument count. Without it, the assignment would replace zscore() and leave only the form
    // with two arguments.
    set_static(MT, "zscore",
               py::cpp_function([](py::handle mean, py::handle sd)
                                    -> TP { return tf::zscore(real_arg(mean, "mean"), real_arg(sd, "sd")); },
                                py::name("zscore"), py::sibling(MT.attr("zscore"))));
    // Builds the same transform as zscore() without arguments; only the Python name differs.
    set_static(MT, "zscoreWithAnnotation", py::cpp_function([]() -> TP { return tf::zscore(); }));
    set_static(MT, "difference", py::cpp_function([]() -> TP { return tf::difference(); }));
    // NaN fills the places of the mean and the deviation that the caller left out. The seed is
    // drawn when the transform is made, not when it is applied, so each call of the factory draws
    // a new one.
    set_static(MT, "awgn", py::cpp_function([]() -> TP {
                   return tf::awgn(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                                   fresh_seed());
               }));
    set_static(MT, "awgn",
               py::cpp_function(
                   [](py::handle mean, py::handle sd) -> TP {
                       return tf::awgn(real_arg(mean, "mean"), real_arg(sd, "sd"), fresh_seed());
                   },
                   py::name("awgn"), py::sibling(MT.attr("awgn"))));
    // Takes one parameter less than awgn: there is no mean, only the deviation, and NaN again
    // marks it as not given.
    set_static(MT, "mwgn", py::cpp_function([]() -> TP {
                   return tf::mwgn(std::numeric_limits<double>::quiet_NaN(), fresh_seed());
               }));
    set_static(MT, "mwgn",
               py::cpp_function([](py::handle sd) -> TP { return tf::mwgn(real_arg(sd, "sd"), fresh_seed()); },
                                py::name("mwgn"), py::sibling(MT.attr("mwgn"))));
    set_static(MT, "paa", py::cpp_function([](py::handle mm) -> TP { return tf::paa(integer_arg(mm, "m")); }));
    set_static(MT, "sax", py::cpp_function([](py::handle lo, py::handle hi, py::handle bins) -> TP {
                   return tf::sax(real_arg(lo, "min_value"), real_arg(hi, "max_value"), integer_arg(bins, "num_bins"));
               }));
    set_static(MT, "ema",
               py::cpp_function([](py::handle c) -> TP { return tf::ema(real_arg(c, "smoothing_constant")); }));
    set_static(MT, "discreteCosine", py::cpp_function([]() -> TP { return tf::discrete_cosine(); }));
    set_static(MT, "fitRegression",
               py::cpp_function([](py::handle p) -> TP { return tf::fit_regression(integer_arg(p, "periodicity")); }));
    set_static(MT, "minMaxScaler", py::cpp_function([]() -> TP { return tf::min_max_scaler(); }));
    // The same overload pattern as zscore: the form without arguments has to be set first, because
    // its function is the sibling named here.
    set_static(MT, "minMaxScaler",
               py::cpp_function(
                   [](py::handle lo, py::handle hi) -> TP {
                       return tf::min_max_scaler(real_arg(lo, "min_value"), real_arg(hi, "max_value"));
                   },
                   py::name("minMaxScaler"), py::sibling(MT.attr("minMaxScaler"))));
    set_static(MT, "minMaxScalerWithAnnotation", py::cpp_function([]() -> TP { return tf::min_max_scaler(); }));
    // The first three arguments are taken as plain handles and converted by the helpers. The last
    // is typed, so pybind11 itself refuses a value that is not a Peaks member, before the body
    // runs.
    set_static(MT, "movingAvgPeakTrough",
               py::cpp_function([](py::handle w, py::handle th, py::handle infl, tf::Peaks p) -> TP {
                   return tf::moving_avg_peak_trough(integer_arg(w, "window"), real_arg(th, "threshold"),
                                                     real_arg(infl, "influence"), p);
               }));
    // Shared by both detectAnomalies methods, which differ only in `info`. A forecasting model is
    // wrapped in a ForecastingIntervalModel, and an engine object that is already an interval
    // model is used as it is. The wrapper shares the caller's model, so what it learns through
    // update ends up in that model.
    auto anomalies = [](py::handle j_fm, py::handle confidence, py::handle update, bool info) -> TP {
        std::shared_ptr<tf::IntervalModel> model;
        if (py::isinstance<Object>(j_fm)) {
            auto object = j_fm.cast<ObjectPtr>();
            if (auto fm = std::dynamic_pointer_cast<varnex::engine::forecasting::ForecastingModel>(object))
                model = std::make_shared<ForecastingIntervalModel>(std::move(fm));
            else
                model = std::dynamic_pointer_cast<tf::IntervalModel>(object);
        }
        // `model` is still null for an object from outside the engine and for an engine object of
        // another kind, so this one check covers both.
        if (!model) throw TypeMismatch("detectAnomalies needs an engine forecasting model");
        return tf::detect_anomalies(model, real_arg(confidence, "confidence"), truth_arg(update), info);
    };
    set_static(MT, "detectAnomalies", py::cpp_function([anomalies](py::handle f, py::handle c, py::handle u) {
                   return anomalies(f, c, u, false);
               }));
    set_static(MT, "detectAnomaliesWithInfo", py::cpp_function([anomalies](py::handle f, py::handle c, py::handle u) {
                   return anomalies(f, c, u, true);
               }));

    py::object PMT = static_class(math_pkg, "PythonMathTransformers");
    // The second argument is read with truth_arg, not as a number; only the season length has to
    // be an integer.
    set_static(PMT, "decompose", py::cpp_function([](py::handle p, py::handle mult) -> TP {
                   return tf::decompose(integer_arg(p, "samples_per_season"), truth_arg(mult));
               }));

    py::object ST = static_class(stats_pkg, "StatTransformers");
    set_static(ST, "ljungBox", py::cpp_function([](py::handle w, py::handle s, py::handle l, py::handle p) -> TP {
                   return tf::ljung_box(integer_arg(w, "window"), integer_arg(s, "step"), integer_arg(l, "num_lags"),
                                        integer_arg(p, "period"));
               }));

    py::object DT = static_class(duplicate_pkg, "DuplicateTransformers");
    set_static(
        DT, "combineDuplicateTimeTicks", py::cpp_function([](py::handle f) -> TP {
            // None is a valid choice and is passed on as a null function. It has to be handled
            // before the type test, which would reject it.
            if (f.is_none()) return tf::combine_duplicate_time_ticks(nullptr);
            std::shared_ptr<const UnaryFunction> fn;
            // A plain Python callable is not an engine Object, so `fn` stays null and the error
            // below is raised. Callers have to wrap it in a proxy first.
            if (py::isinstance<Object>(f)) fn = std::dynamic_pointer_cast<const UnaryFunction>(f.cast<ObjectPtr>());
            if (!fn)
                throw TypeMismatch(
                    "combineDuplicateTimeTicks needs an engine unary function, a UnaryMapFunction proxy or None");
            return tf::combine_duplicate_time_ticks(fn);
        }));
    set_static(DT, "removeConsecutiveDuplicateValues",
               py::cpp_function([]() -> TP { return tf::remove_consecutive_duplicate_values(); }));

    // A different C++ type from the Interpolator of the forecasting package, despite the shared
    // Python name. Its only Python base is Object, so TimeSeries.fillna does not accept it.
    auto interp = py::class_<tf::NullifyInterpolator, Object, std::shared_ptr<tf::NullifyInterpolator>>(general_pkg,
                                                                                                        "Interpolator");
    register_class(kPkg + "core.core_transforms.general.Interpolator", interp);
    share_on_copy(interp);
    py::object GI = static_class(general_pkg, "GenericInterpolators");
    set_static(GI, "nullify", py::cpp_function([]() { return std::make_shared<tf::NullifyInterpolator>(); }));

    // Python sees only the Object base; the UnaryTransform side exists in C++ alone. The
    // constructor stores the object inside the proxy, not the proxy itself, so apply calls
    // evaluate on the wrapped object directly.
    auto put =
        py::class_<PythonUnaryTransform, Object, std::shared_ptr<PythonUnaryTransform>>(python_pkg,
                                                                                        "PythonUnaryTransform")
            .def(py::init([](py::handle proxy) {
                return std::make_shared<PythonUnaryTransform>(proxied(proxy, "JavaToPythonUnaryTransformFunction"));
            }));
    register_class(kPkg + "core.transform.python.PythonUnaryTransform", put);
    // The counterpart for two inputs. It asks for a proxy kind of its own, so an object meant for
    // a unary transform is refused here, at construction, and not at the first apply.
    auto pmt = py::class_<PythonMelcatrin, Object, std::shared_ptr<PythonMelcatrin>>(python_pkg, "PythonMelcatrin")
                   .def(py::init([](py::handle proxy) {
                       return std::make_shared<PythonMelcatrin>(proxied(proxy, "JavaToPythonMelcatrinFunction"));
                   }));
    register_class(kPkg + "core.transform.python.PythonMelcatrin", pmt);
}

}  // namespace varnex::bindings
