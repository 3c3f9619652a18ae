// Keyed collections: the operations of BoundMultiTimeSeries and segment collections, series
// statistics and resampling, reducers and the default join function. Python functions arrive as
// callback proxies and are entered once per key (one GIL acquisition per batch).
// (Named after timeseries.cpp so that it binds after the classes it extends.)
#include <cmath>
#include <limits>

#include "common/engine_args.hpp"
#include "varnex/engine/collections/gap_interpolation.hpp"
#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::bindings {

namespace col = varnex::engine::collections;

namespace {

// The unnamed namespace gives this constant internal linkage, so it does not clash with the kPkg
// of timeseries.cpp.
const std::string kPkg = std::string(kEnginePackage) + ".";

// A reducer: a UnaryMapFunction proxy (called with a library view, under the GIL) or an engine reducer.
std::pair<col::ReduceFn, col::GatePtr> reducer_arg(py::handle r) {
    // Splits a reducer into a callable and the gate it has to run behind. A Python function comes
    // with the GIL gate, because the operations that call it run with the GIL released; an engine
    // reducer needs no Python and gets a null gate. The pair belongs together: passing the Python
    // callable on without its gate would enter Python without the GIL. The proxy is tried first,
    // and whatever matches neither kind ends in engine_arg's error.
    if (auto o = proxied(r, {"UnaryMapFunction"})) {
        // Held by shared_ptr so that copies of the callable share one function object, which lives
        // as long as the last of them.
        auto f = std::make_shared<PyFn>(*o);
        return {[f](const CollectionPtr& c) {
                    // The cast to UnaryFunction selects that interface's apply for the call.
                    return static_cast<const UnaryFunction&>(*f).apply(col::collection_value(c));
                },
                gil_gate()};
    }
    auto red = engine_arg<col::Reducer>(r, "a reducer (a UnaryMapFunction proxy or an engine reducer)");
    return {[red](const CollectionPtr& c) { return red->reduce(*c); }, nullptr};
}

using Bound = BoundMultiTimeSeries;
using BoundMut = std::shared_ptr<BoundMultiTimeSeries>;

// Drops the const that the engine puts on its results, as pybind11's holder is non-const. The
// object is shared, not copied.
BoundMut out(col::BoundPtr b) { return std::const_pointer_cast<BoundMultiTimeSeries>(b); }

// Tests the type before casting, so a wrong argument is reported with the name of its type. The
// reference borrows from the Python object; the running call holds its arguments, so it stays
// valid while the GIL is released, but it must not be stored beyond the call.
const Bound& bound_arg(py::handle h) {
    if (!py::isinstance<Bound>(h)) throw TypeMismatch("expected an engine keyed collection, got " + type_name(h));
    return h.cast<const Bound&>();
}

// Wraps one collection as a keyed collection with the single key 0, so that a plain series can go
// through a function written for keyed ones. The key is a placeholder that the caller discards.
col::BoundPtr single(const CollectionPtr& c) {
    KeyedTable<CollectionPtr> t;
    t.put(Value(std::int64_t{0}), c);
    return std::make_shared<Bound>(std::move(t));
}

}  // namespace

// Adds the keyed operations to classes that bind_timeseries has already created, and so must run
// after it. Nearly all methods take three steps: convert the Python arguments while the GIL is
// held, run the engine function inside released, and hand the result back through out. The lambdas
// given to released capture by reference, which holds because their result is needed before the
// method can return. A new method must not read a py::handle inside that lambda.
void bind_timeseries_collections(py::module_& m) {
    ensure_object_bound(m);
    auto timeseries = submodule(m, "time_series.core.timeseries");
    auto utils = submodule(m, "time_series.core.utils");
    auto general = submodule(m, "time_series.core.core_transforms.general");

    m.def(
        "set_thread_count",
        [](py::handle n) {
            // Read as a signed number so that 0 and negative counts can be refused before the
            // cast; -1 would otherwise become an enormous size_t.
            const std::int64_t k = integer_arg(n, "the thread count");
            if (k < 1) throw InvalidArgument("the thread count must be at least 1");
            col::set_thread_count(static_cast<std::size_t>(k));
        },
        "Sets the number of engine threads of the keyed operations.");
    m.def("thread_count", &col::thread_count, "The number of engine threads of the keyed operations.");

    auto seg =
        py::class_<col::Segment, Object, std::shared_ptr<col::Segment>>(timeseries, "Segment")
            .def("getStart", [](const col::Segment& s) { return s.start; })
            .def("getEnd", [](const col::Segment& s) { return s.end; })
            .def("getObservations",
                 [](const col::Segment& s) { return std::const_pointer_cast<ObservationCollection>(s.observations); })
            .def("getAnnotations",
                 [](const col::Segment& s) {
                     // Python receives a copy of the map, so adding or removing entries there
                     // leaves the segment as it was. A segment without annotations gives a new
                     // empty map rather than None.
                     return s.annotations ? std::make_shared<Map>(*s.annotations) : std::make_shared<Map>();
                 })
            .def("toString", &col::Segment::to_string);
    register_class(kPkg + "core.timeseries.Segment", seg);

    // first and last are pointers that can be null, in which case Python sees None; the remaining
    // getters return plain members.
    auto stats =
        py::class_<col::Stats, Object, std::shared_ptr<col::Stats>>(timeseries, "Stats")
            .def("top", [](const col::Stats& s) { return to_py(s.top); })
            .def("unique", [](const col::Stats& s) { return s.unique; })
            .def("frequency", [](const col::Stats& s) { return s.frequency; })
            .def("count", [](const col::Stats& s) { return s.count; })
            .def("first", [](const col::Stats& s) -> py::object { return s.first ? py::cast(s.first) : py::none(); })
            .def("last", [](const col::Stats& s) -> py::object { return s.last ? py::cast(s.last) : py::none(); })
            .def("minInterArrivalTime", [](const col::Stats& s) { return s.min_iat; })
            .def("maxInterArrivalTime", [](const col::Stats& s) { return s.max_iat; })
            .def("meanInterArrivalTime", [](const col::Stats& s) { return s.mean_iat; })
            .def("toString", &col::Stats::to_string);
    register_class(kPkg + "core.timeseries.Stats", stats);

    auto reducer = py::class_<col::NumericReducer, Object, std::shared_ptr<col::NumericReducer>>(general, "Reducer")
                       .def("toString", &col::NumericReducer::to_string);
    register_class(kPkg + "core.core_transforms.general.Reducer", reducer);
    py::object reducers = static_class(general, "GenericReducers");
    // Each call makes a new reducer object. The result is an engine reducer, so reducer_arg takes
    // its second branch for it and pairs it with a null gate.
    reducers.attr("average") =
        py::cpp_function([] { return std::make_shared<col::NumericReducer>(col::ReducerKind::Average); });
    reducers.attr("standardDeviation") =
        py::cpp_function([] { return std::make_shared<col::NumericReducer>(col::ReducerKind::StandardDeviation); });
    // The plain function is read back from the class and stored again as a staticmethod, so that
    // no self is passed to a factory that takes no arguments.
    reducers.attr("average") = py::staticmethod(reducers.attr("average"));
    reducers.attr("standardDeviation") = py::staticmethod(reducers.attr("standardDeviation"));

    // No constructor is bound here; Python gets an instance from
    // PythonConnector.defaultJoinFunction below.
    auto dj = py::class_<col::DefaultJoin, Object, std::shared_ptr<col::DefaultJoin>>(utils, "DefaultJoinFunction");
    register_class(kPkg + "core.utils.DefaultJoinFunction", dj);
    py::object connector = static_class(utils, "PythonConnector");
    connector.attr("defaultJoinFunction") =
        py::staticmethod(py::cpp_function([] { return std::make_shared<col::DefaultJoin>(); }));
    // Resamples a whole keyed collection at once, whereas the resample method further down handles
    // a single series.
    connector.attr("resampleSeries") =
        py::staticmethod(py::cpp_function([](py::handle bound, py::handle period, py::handle interp) {
            const Bound& b = bound_arg(bound);
            const std::int64_t p = integer_arg(period, "the period");
            col::Interp i = interp_arg(interp);
            return out(released([&] { return col::resample(b, p, i); }));
        }));

    // Series: describe, resample.
    py::object ts = py::type::of<TimeSeries>();
    // materialize() is called inside the lambda, so computing the series and computing its
    // statistics both happen without the GIL.
    method(ts, "describe",
           [](const TimeSeries& t) { return released([&] { return col::describe(*t.materialize()); }); });
    // The period and the interpolator are converted first, under the GIL; the rest of the work
    // happens in the released block.
    method(ts, "resample", [](const TimeSeries& t, py::handle period, py::handle interp) {
        const std::int64_t p = integer_arg(period, "the period");
        col::Interp i = interp_arg(interp);
        return released([&] {
            // The series is materialised, wrapped by single under key 0, resampled as a keyed
            // collection and unwrapped again. Taking front() relies on resample returning an entry
            // for that one key. The new series carries over the TRS of the old one.
            auto r = col::resample(*single(t.materialize()), p, i);
            return TimeSeries::from_observations(r->entries().front().second, t.trs());
        });
    });

    py::object bm = py::type::of<Bound>();
    // Unlike the get bound in timeseries.cpp, which returns None for an absent key, this one
    // raises NotFound with the key's repr as its message.
    method(
        bm, "get",
        [](const Bound& b, py::handle k) {
            CollectionPtr c = b.get(from_py(k));
            if (!c) throw NotFound(repr_text(k));
            return std::const_pointer_cast<ObservationCollection>(c);
        },
        true);
    method(
        bm, "toString", [](const Bound& b) { return released([&] { return b.to_string(); }); }, true);
    method(bm, "toMultiTimeSeries", [](const Bound& b) {
        // The collections are shared with the new series, not copied. A keyed collection supplies
        // no TRS here, so each series is created with a null one.
        KeyedTable<SeriesPtr> t;
        for (const auto& [k, c] : b.entries()) t.put(k, TimeSeries::from_observations(c, nullptr));
        return std::make_shared<MultiTimeSeries>(std::move(t));
    });

    // Operations with one function argument.
#define VARNEX_FN_OP(name, conv, op)                     \
    method(bm, name, [](const Bound& b, py::handle f) {  \
        auto fn = conv(f);                               \
        return out(released([&] { return op(b, fn); })); \
    })
    // The second macro argument converts f under the GIL and so decides which kinds of function
    // are accepted; the third is the engine operation that then runs released. This line, for
    // instance, makes map(f) run col::map(b, unary_arg(f)). An operation fits the macro only if it
    // takes the collection and one function and returns a keyed collection.
    VARNEX_FN_OP("map", unary_arg, col::map);
    VARNEX_FN_OP("mapWithIndex", binary_arg, col::map_with_index);
    VARNEX_FN_OP("mapWithAnnotation", binary_arg, col::map_with_annotation);
    // Here and in the next three lines the Python name differs from the engine function's name, so
    // search for the latter to find the implementation.
    VARNEX_FN_OP("lisvorn", unary_arg, col::flat_map);
    VARNEX_FN_OP("lobrinet", unary_arg, col::map_series);
    VARNEX_FN_OP("lobrinetKey", unary_arg, col::map_series_key);
    VARNEX_FN_OP("lobrinetWithKey", binary_arg, col::map_series_with_key);
    VARNEX_FN_OP("filter", filter_arg, col::filter);
    VARNEX_FN_OP("filterSeries", filter_arg, col::filter_series);
    VARNEX_FN_OP("filterSeriesKey", filter_arg, col::filter_series_key);
    VARNEX_FN_OP("segmentBy", unary_arg, col::segment_by);
    VARNEX_FN_OP("mapSegments", binary_arg, col::map_segments);
#undef VARNEX_FN_OP
    // The result is one plain collection instead of a keyed one, which is why it is cast directly
    // and not passed through out.
    method(bm, "aggregateSeries", [](const Bound& b, py::handle f) {
        auto fn = unary_arg(f);
        return std::const_pointer_cast<ObservationCollection>(released([&] { return col::aggregate(b, fn); }));
    });
    method(bm, "fillna", [](const Bound& b, py::handle interp, py::handle null_value) {
        col::Interp i = interp_arg(interp);
        // The filler is turned into an engine Value before the GIL is released; the lambda then
        // works on that Value alone.
        Value nv = from_py(null_value);
        return out(released([&] { return col::fillna(b, i, nv); }));
    });
    method(bm, "transform", [](const Bound& b, py::handle t) {
        auto tr =
            engine_arg<UnaryTransform>(t,
                                       "an engine unary transform (a factory's transform or a PythonUnaryTransform)");
        return out(released([&] { return col::transform(b, tr); }));
    });
    // The two-argument transform takes either one plain collection or another keyed one as its
    // right-hand input. The transform is converted first, so its error wins if both arguments are
    // bad.
    method(bm, "transform", [](const Bound& b, py::handle other, py::handle t) {
        auto tr = engine_arg<BinaryTransform>(t, "an engine binary transform (a PythonMelcatrin)");
        // A plain collection is tested for first; whatever else is given goes to bound_arg, whose
        // TypeMismatch covers both cases. Each branch reaches a different overload of
        // col::transform.
        if (py::isinstance<ObservationCollection>(other)) {
            auto c = other.cast<std::shared_ptr<ObservationCollection>>();
            return out(released([&] { return col::transform(b, c, tr); }));
        }
        const Bound& o = bound_arg(other);
        return out(released([&] { return col::transform(b, o, tr); }));
    });
    // Takes a binary transform but no second collection: both of its inputs come from b.
    method(bm, "pairWiseTransform", [](const Bound& b, py::handle t) {
        auto tr = engine_arg<BinaryTransform>(t, "an engine binary transform (a PythonMelcatrin)");
        return out(released([&] { return col::pair_wise_transform(b, tr); }));
    });
    // The lag is signed and its range is not tested in this binding, so zero and negative numbers
    // are passed on as they are.
    method(bm, "lag", [](const Bound& b, py::handle n) {
        const std::int64_t k = integer_arg(n, "the lag");
        return out(released([&] { return col::lag(b, k); }));
    });
    method(bm, "shift", [](const Bound& b, py::handle n, py::handle d) {
        const std::int64_t k = integer_arg(n, "the shift");
        Value dv = from_py(d);
        return out(released([&] { return col::shift(b, k, dv); }));
    });
    method(bm, "reduce", [](const Bound& b, py::handle r) {
        // The gate goes to the engine beside the function so that a Python reducer can be entered
        // with the GIL held. fn and gate are structured bindings captured by the lambda, which
        // standard C++ allows from C++20 on.
        auto [fn, gate] = reducer_arg(r);
        return released([&] { return col::reduce(b, fn, gate); });
    });
    method(bm, "addAnnotation", [](const Bound& b, py::handle key, py::handle r) {
        Value k = from_py(key);
        auto [fn, gate] = reducer_arg(r);
        return out(released([&] { return col::add_annotation(b, k, fn, gate); }));
    });
    method(bm, "addSegmentAnnotation", [](const Bound& b, py::handle key, py::handle r) {
        Value k = from_py(key);
        auto [fn, gate] = reducer_arg(r);
        return out(released([&] { return col::add_segment_annotation(b, k, fn, gate); }));
    });
    method(bm, "getAnnotations", [](const Bound& b, py::handle key) {
        const Value k = from_py(key);
        // The search goes by position because annotations_of needs the index of the entry, not its
        // key. The caller gets a copy of the map, and a key that matches no entry raises NotFound.
        for (std::size_t i = 0; i < b.entries().size(); ++i)
            if (KeyEqual{}(b.entries()[i].first, k)) return std::make_shared<Map>(*col::annotations_of(b, i));
        throw NotFound(repr_text(key));
    });

    // Joins.
    auto join2 = [bm](const char* name, col::JoinKind kind, bool right_interp) {
        // kind and right_interp are captured by value because the bound method lives on long after
        // join2 has returned.
        method(bm, name, [kind, right_interp](const Bound& b, py::handle other, py::handle f, py::handle interp) {
            const Bound& o = bound_arg(other);
            auto fn = binary_arg(f);
            // These joins take one interpolator from Python; the side that gets none receives what
            // interp_arg makes of None.
            col::Interp i = interp_arg(interp), none = interp_arg(py::none());
            return out(released([&] {
                // The last two arguments of col::join are the left and the right interpolator, in
                // that order, as fullJoin shows. leftJoin passes true and so calls it with (none,
                // i); rightJoin passes false and calls it with (i, none). Swapping them would
                // still compile, since both have the same type.
                return right_interp ? col::join(b, o, kind, fn, none, i) : col::join(b, o, kind, fn, i, none);
            }));
        });
    };
    join2("leftJoin", col::JoinKind::Left, true);
    join2("leftOuterJoin", col::JoinKind::LeftOuter, true);
    join2("rightJoin", col::JoinKind::Right, false);
    join2("rightOuterJoin", col::JoinKind::RightOuter, false);
    // An inner join takes no interpolator from Python, so the same none is passed for both sides.
    method(bm, "innerJoin", [](const Bound& b, py::handle other, py::handle f) {
        const Bound& o = bound_arg(other);
        auto fn = binary_arg(f);
        col::Interp none = interp_arg(py::none());
        return out(released([&] { return col::join(b, o, col::JoinKind::Inner, fn, none, none); }));
    });
    // The only join here that takes an interpolator for each side; li belongs to b and ri to
    // other.
    method(bm, "fullJoin", [](const Bound& b, py::handle other, py::handle f, py::handle li, py::handle ri) {
        const Bound& o = bound_arg(other);
        auto fn = binary_arg(f);
        col::Interp l = interp_arg(li), r = interp_arg(ri);
        return out(released([&] { return col::join(b, o, col::JoinKind::Full, fn, l, r); }));
    });

    // Segmentation.
    method(bm, "segment", [](const Bound& b, py::handle w, py::handle s, py::handle enforce) {
        // This binding checks only that window and step are integers, reading the window first;
        // enforce goes through truth_arg.
        const std::int64_t wi = integer_arg(w, "the window"), si = integer_arg(s, "the step");
        const bool e = truth_arg(enforce);
        return out(released([&] { return col::segment(b, wi, si, e); }));
    });
    method(bm, "segmentByTime", [](const Bound& b, py::handle w, py::handle s) {
        const std::int64_t wi = integer_arg(w, "the window"), si = integer_arg(s, "the step");
        return out(released([&] { return col::segment_by_time(b, wi, si); }));
    });
    method(bm, "segmentByAnchor", [](const Bound& b, py::handle f, py::handle ld, py::handle rd) {
        auto fn = filter_arg(f);
        const std::int64_t l = integer_arg(ld, "left_delta"), r = integer_arg(rd, "right_delta");
        // std::nullopt tells the engine that no perc was given. The overload below supplies one,
        // and the argument count decides between them.
        return out(released([&] { return col::segment_by_anchor(b, fn, l, r, std::nullopt); }));
    });
    method(bm, "segmentByAnchor", [](const Bound& b, py::handle f, py::handle ld, py::handle rd, py::handle perc) {
        auto fn = filter_arg(f);
        const std::int64_t l = integer_arg(ld, "left_delta"), r = integer_arg(rd, "right_delta");
        // bool is a subclass of int and passes PyNumber_Check, so it needs a test of its own. Thus
        // 0.5 and 1 are accepted while True and the string "0.5" are refused; py::float_ alone
        // would have turned those two into 1.0 and 0.5.
        if (!PyNumber_Check(perc.ptr()) || PyBool_Check(perc.ptr())) throw TypeMismatch("perc must be a number");
        // Converting may call the object's __float__, so it has to happen before the GIL is
        // released. The borrow takes a counted reference for the duration of the conversion.
        const double p = py::float_(py::reinterpret_borrow<py::object>(perc)).cast<double>();
        return out(released([&] { return col::segment_by_anchor(b, fn, l, r, p); }));
    });
    method(bm, "segmentByChangePoint", [](const Bound& b) {
        // An empty BinaryFn stands for "no function given"; the overload below passes a real one.
        return out(released([&] { return col::segment_by_change_point(b, col::BinaryFn{}); }));
    });
    method(bm, "segmentByChangePoint", [](const Bound& b, py::handle f) {
        // Uses binary_truth_arg where the joins use binary_arg, so a function accepted there is
        // not converted in the same way here.
        auto fn = binary_truth_arg(f);
        return out(released([&] { return col::segment_by_change_point(b, fn); }));
    });
    method(bm, "segmentByMarker", [](const Bound& b, py::handle mk, py::handle si, py::handle ei, py::handle req) {
        auto fn = filter_arg(mk);
        // The flags are passed on in the order in which Python gives them. As they are all bool, a
        // mix-up in the call below would compile without a warning.
        const bool s = truth_arg(si), e = truth_arg(ei), r = truth_arg(req);
        return out(released([&] { return col::segment_by_marker(b, fn, s, e, r); }));
    });
    method(bm, "segmentByMarker",
           [](const Bound& b, py::handle sm, py::handle em, py::handle si, py::handle ei, py::handle sf,
              py::handle ef) {
               // With separate start and end markers, s and e name the two filters here, not flags
               // as in the overload above. The four flags that follow keep their argument order
               // down to the engine call.
               auto s = filter_arg(sm), e = filter_arg(em);
               const bool a = truth_arg(si), c = truth_arg(ei), d = truth_arg(sf), g = truth_arg(ef);
               return out(released([&] { return col::segment_by_markers(b, s, e, a, c, d, g); }));
           });
    // This overload computes nothing: whatever is passed, the call ends in a TypeMismatch that
    // names the argument's type.
    method(bm, "toSegments", [](const Bound&, py::handle t) -> py::object {
        throw TypeMismatch("toSegments needs an engine segment transform, got " + type_name(t));
    });
    method(bm, "transformSegments", [](const Bound& b, py::handle t) {
        auto tr = engine_arg<UnaryTransform>(t, "an engine unary transform");
        return out(released([&] { return col::transform_segments(b, tr); }));
    });
    // The map renames segment annotations; segments carry none yet, so it only has to be a map.
    method(bm, "transformSegments", [](const Bound& b, py::handle t, py::handle mapper) {
        auto tr = engine_arg<UnaryTransform>(t, "an engine unary transform");
        // The mapper is tested only after the transform has been converted, so a bad transform is
        // reported first. The engine call is the same as in the overload without a mapper.
        if (!py::isinstance<Map>(mapper)) throw TypeMismatch("transformSegments needs an engine map of annotations");
        return out(released([&] { return col::transform_segments(b, tr); }));
    });
    // As with segmentByChangePoint, an empty function object means that the caller gave none; the
    // overload below converts and passes one.
    method(bm, "flatten",
           [](const Bound& b) { return out(released([&] { return col::flatten(b, col::UnaryFn{}); })); });
    method(bm, "flatten", [](const Bound& b, py::handle f) {
        auto fn = unary_arg(f);
        return out(released([&] { return col::flatten(b, fn); }));
    });
}

}  // namespace varnex::bindings
