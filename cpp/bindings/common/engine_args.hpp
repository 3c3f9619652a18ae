// Arguments of engine calls from Python: callback proxies and engine functions, interpolators,
// engine objects and time reference systems; library views of collections for Python functions;
// helpers that add methods to bound classes and release the GIL. Shared by the engine's binding
// files (single values are read by scalar_args.hpp, arrays by checked_arrays.hpp).
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/engine_py.hpp"
#include "varnex/engine/collections/gap_interpolation.hpp"
#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/transforms/transformers.hpp"

namespace varnex::bindings {

namespace col = varnex::engine::collections;

// Takes the GIL for a batch of calls.
class GilGate : public col::Gate {
public:
    void enter(const std::function<void()>& body) const override {
        CallerGil gil;
        body();
    }
};

inline col::GatePtr gil_gate() {
    static const auto g = std::make_shared<GilGate>();
    return g;
}

// A library BoundTimeSeries over an engine collection (GIL held).
inline py::object library_view(const CollectionPtr& c) {
    // The process has one context; it and the class are looked up once and kept for the process's
    // life. The imports may let other threads take the GIL: the store lets those wait for the
    // first lookup without holding the GIL (a function-local static would keep them waiting on
    // its guard with the GIL held, and the lookup could never finish). The context comes from
    // Python code, called as every callback is (call_python): a thread that the exiting
    // interpreter ends there parks instead of unwinding through Python objects without the GIL.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::pair<py::object, py::object>> store;
    const auto& [tsc, cls] =
        store
            .call_once_and_store_result([] {
                const py::object get_context = py::module_::import("varnex_ts_libs.deps.tivra").attr("_get_context");
                py::object context = call_python(get_context, {});
                py::object view =
                    py::module_::import("varnex_ts_libs.deps.tivra.data_structures.observations.BoundTimeSeries")
                        .attr("BoundTimeSeries");
                return std::pair{std::move(context), std::move(view)};
            })
            .get_stored();
    const py::object collection = py::cast(std::const_pointer_cast<ObservationCollection>(c));
    return call_python(cls, {tsc, collection});
}

// Series and segments reach Python functions as library views; other values as usual.
inline py::object arg_to_py(const Value& v) {
    if (auto c = v.object_as<ObservationCollection>()) return library_view(c);
    if (auto s = v.object_as<col::Segment>()) return library_view(s->observations);
    return to_py(v);
}

// A library collection or series returned by a Python function becomes its engine collection.
inline Value result_from_py(py::handle r) {
    if (py::hasattr(r, "_j_observations")) return from_py(r.attr("_j_observations"));
    if (py::hasattr(r, "_j_ts")) return from_py(r.attr("_j_ts").attr("materialize")());
    return from_py(r);
}

// A Python function as an engine function: its arguments made by `ToPy`, its result read by
// `FromPy`, each call under the caller's GIL. The result is read through run_python (its own
// __bool__, __getattr__ or __iter__ may run) and held outside it, so that a thread parked there
// drops nothing without the GIL.
template <py::object (*ToPy)(const Value&), Value (*FromPy)(py::handle)>
class PyCall : public UnaryFunction, public BinaryFunction, public FilterFunction, protected PyHolder {
public:
    explicit PyCall(py::object o) : PyHolder(std::move(o)) {}
    Value apply(const Value& x) const override {
        CallerGil gil;
        const py::object arg = ToPy(x);
        const py::object r = call_python(obj, {arg});
        return run_python([&] { return FromPy(r); });
    }
    Value apply(const Value& a, const Value& b) const override {
        CallerGil gil;
        const py::object x = ToPy(a), y = ToPy(b);
        const py::object r = call_python(obj, {x, y});
        return run_python([&] { return FromPy(r); });
    }
    bool test(const Value& x) const override {
        CallerGil gil;
        const py::object arg = ToPy(x);
        const py::object r = call_python(obj, {arg});
        return run_python([&] { return truth_arg(r); });
    }
};

// A Python function of library views: series and segments reach it as library views, and a
// library collection or series it returns becomes its engine collection.
using PyFn = PyCall<arg_to_py, result_from_py>;
// A Python function of values: called with Python values, its result taken back as an engine value
// (collections and segments pass as engine objects).
using PyValueFn = PyCall<to_py, from_py>;

// The result of a Python function as an engine truth value, by Python's own test: an empty list or
// text and a numpy False are false, and an error of the result's __bool__ or __len__ propagates.
inline Value truth_result(py::handle r) { return Value(truth_arg(r)); }

// f(history, future, tick) with the series' observations before and after the tick as views.
class PyInterp : public col::TickInterpolator, private PyHolder {
public:
    explicit PyInterp(py::object o) : PyHolder(std::move(o)) {}
    std::vector<Value> values_at(const ObservationCollection& series, std::span<const std::int64_t> at) const override {
        CallerGil gil;
        std::vector<Value> out;
        out.reserve(at.size());
        const auto t = series.ticks().span();
        std::size_t j = 0;
        for (std::int64_t tick : at) {
            while (j < t.size() && t[j] <= tick) ++j;
            std::size_t h = j;
            while (h > 0 && t[h - 1] == tick) --h;
            const py::object history = library_view(series.slice(0, h)),
                             future = library_view(series.slice(j, t.size() - j));
            const py::object when = py::int_(tick);
            const py::object r = call_python(obj, {history, future, when});
            out.push_back(run_python([&] { return from_py(r); }));
        }
        return out;
    }
};

class NullInterp : public col::TickInterpolator {
public:
    std::vector<Value> values_at(const ObservationCollection&, std::span<const std::int64_t> at) const override {
        return std::vector<Value>(at.size());
    }
};

// The Python object inside a callback proxy of one of `kinds`, or nothing for other objects.
inline std::optional<py::object> proxied(py::handle h, std::initializer_list<const char*> kinds) {
    if (!py::isinstance<Object>(h) || !py::hasattr(h, "wrapped") || !py::hasattr(h, "kind")) return std::nullopt;
    const auto kind = h.attr("kind").cast<std::string>();
    for (const char* k : kinds)
        if (kind == k) return h.attr("wrapped");
    std::string names;
    for (const char* k : kinds) names += std::string(names.empty() ? "" : " or ") + k;
    throw TypeMismatch("expected a " + names + " proxy, got a " + kind + " proxy");
}

inline std::string type_name(py::handle h) { return py::str(py::type::of(h)).cast<std::string>(); }

template <class I>
inline col::Fn<I> function_arg(py::handle h, const char* proxy_kind, const char* what) {
    if (auto o = proxied(h, {proxy_kind})) return {std::make_shared<PyFn>(*o), gil_gate()};
    if (py::isinstance<Object>(h))
        if (auto f = std::dynamic_pointer_cast<const I>(h.cast<ObjectPtr>())) return {f, nullptr};
    throw TypeMismatch(std::string("expected ") + what + ", got " + type_name(h));
}

inline col::UnaryFn unary_arg(py::handle h) {
    return function_arg<UnaryFunction>(h, "UnaryMapFunction", "a UnaryMapFunction proxy or an engine function");
}
inline col::BinaryFn binary_arg(py::handle h) {
    return function_arg<BinaryFunction>(h, "BinaryMapFunction", "a BinaryMapFunction proxy or an engine function");
}
inline col::FilterFn filter_arg(py::handle h) {
    return function_arg<FilterFunction>(h, "FilterFunction", "a FilterFunction proxy or an engine filter function");
}

// A function whose result the engine only tests for truth (a change point): a BinaryMapFunction
// proxy's result is read by Python's truth test; an engine function keeps its own.
inline col::BinaryFn binary_truth_arg(py::handle h) {
    if (auto o = proxied(h, {"BinaryMapFunction"}))
        return {std::make_shared<PyCall<arg_to_py, truth_result>>(*o), gil_gate()};
    return binary_arg(h);
}

inline col::Interp interp_arg(py::handle h) {
    if (h.is_none()) return {std::make_shared<NullInterp>(), nullptr};
    if (auto o = proxied(h, {"Interpolator"})) return {std::make_shared<PyInterp>(*o), gil_gate()};
    if (py::isinstance<Object>(h)) {
        ObjectPtr obj = h.cast<ObjectPtr>();
        if (dynamic_cast<const transforms::NullifyInterpolator*>(obj.get()))
            return {std::make_shared<NullInterp>(), nullptr};
        if (auto t = std::dynamic_pointer_cast<const col::TickInterpolator>(obj)) return {t, nullptr};
        if (auto g = std::dynamic_pointer_cast<const forecasting::Interpolator>(obj))
            return {col::gap_interpolation(g), nullptr};
        if (auto i = std::dynamic_pointer_cast<const transforms::Interpolator>(obj)) return {col::per_tick(i), nullptr};
    }
    throw TypeMismatch("expected an interpolator (an Interpolator proxy or an engine interpolator), got " +
                       type_name(h));
}

template <class I>
inline std::shared_ptr<const I> engine_arg(py::handle h, const char* what) {
    if (py::isinstance<Object>(h))
        if (auto f = std::dynamic_pointer_cast<const I>(h.cast<ObjectPtr>())) return f;
    throw TypeMismatch(std::string("expected ") + what + ", got " + type_name(h));
}

// A time reference system: an engine TRS or None (nullptr).
inline TRSPtr trs_arg(py::handle h) {
    if (h.is_none()) return nullptr;
    if (!py::isinstance<TRS>(h))
        throw TypeMismatch("expected an engine time reference system or None, got " + type_name(h));
    return h.cast<std::shared_ptr<TRS>>();
}

// Defines a method on an already bound class (an overload by argument count when the name is
// already one of ours; `replace` drops what the class had).
template <class F>
inline void method(py::object cls, const char* name, F&& f, bool replace = false) {
    py::object existing = replace ? py::none() : py::getattr(cls, name, py::none());
    cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), py::sibling(existing));
}

// Runs `body` with the GIL released. A failure of `body` is rethrown only once the GIL is held
// again: taking it back may end the thread (a daemon thread while the interpreter is being
// finalised), and that unwinding must not meet an exception already in flight.
template <class F>
inline auto released(F&& body) {
    using R = decltype(body());
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        {
            GilRelease release;
            try {
                body();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        {
            GilRelease release;
            try {
                result.emplace(body());
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

inline py::object static_class(py::module_ pkg, const char* name) {
    if (py::hasattr(pkg, name)) return pkg.attr(name);
    py::object cls = py::module_::import("builtins").attr("type")(name, py::make_tuple(), py::dict());
    cls.attr("__module__") = pkg.attr("__name__");
    pkg.attr(name) = cls;
    return cls;
}

}  // namespace varnex::bindings
