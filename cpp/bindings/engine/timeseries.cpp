// core.timeseries, core.utils and core.observation: series, collections, multi-series, TRS, pairs.
#include "common/engine_args.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::bindings {

namespace {

// The trailing dot lets each register_class call below append a dotted path directly, as in kPkg +
// "core.utils.TRS".
const std::string kPkg = std::string(kEnginePackage) + ".";

using CollPtr = std::shared_ptr<ObservationCollection>;

// numpy's own code for its default 64-bit integer ("l" where long has 64 bits).
std::string int64_format() { return sizeof(long) == 8 ? "l" : "q"; }

// Picks the column that the keyed overloads below work on. None means the sole column only when
// the collection is not keyed; in a keyed collection None is converted and looked up like another
// key, so it can itself name a column. A key other than None goes to the lookup even if the
// collection is not keyed. The result is a reference, so the collection has to outlive its use.
const Column& column_of(const ObservationCollection& c, py::handle key) {
    return key.is_none() && !c.keyed() ? c.column() : c.column(from_py(key));
}

// Exposes a column's array to Python as a buffer. std::visit instantiates the lambda once per
// storage type in col.data, and if constexpr keeps just the branch that fits the element type T,
// so the format string is settled at compile time for each alternative.
py::object value_buffer(const CollPtr& c, const Column& col) {
    return std::visit(
        [&](const auto& b) -> py::object {
            using T = std::decay_t<decltype(*b.data)>;
            // Boxed Value elements have no fixed numeric layout that a buffer format could
            // describe, so such a column is refused here. Callers can ask isDirectBuffer first and
            // read the column through getValueList instead.
            if constexpr (std::is_same_v<T, Value>) {
                throw TypeMismatch("the values are not held in a numeric buffer");
            } else {
                // The owner travels with the raw data pointer because the pointer alone would not
                // keep the array's storage alive.
                std::shared_ptr<const void> owner = b.owner;
                // Bytes are published with format "?", so Python sees booleans rather than numbers
                // from 0 to 255. 64-bit integers take int64_format() to agree with numpy's own
                // code; the remaining types use pybind11's descriptor, which is "d" for double.
                if constexpr (std::is_same_v<T, std::uint8_t>)
                    return buffer_view(owner, b.data, b.size, 1, "?");
                else if constexpr (std::is_same_v<T, std::int64_t>)
                    return buffer_view(owner, b.data, b.size, sizeof(T), int64_format());
                else
                    return buffer_view(owner, b.data, b.size, sizeof(T), py::format_descriptor<T>::format());
            }
        },
        col.data);
    (void)c;
}

// Builds a new engine list with one Value per element, so it also serves columns that value_buffer
// refuses. Appending to the list does not touch the column.
std::shared_ptr<List> value_list(const Column& col) {
    auto l = std::make_shared<List>();
    l->items.reserve(col.elements());
    for (std::size_t k = 0; k < col.elements(); ++k) l->items.push_back(col.element(k));
    return l;
}

// Accepts engine objects only; a bare Python callable is refused. The isinstance test has to
// precede the cast, which would otherwise raise pybind11's own cast error for a foreign object. An
// engine object of another kind makes the dynamic cast return null and falls through to the same
// TypeMismatch.
std::shared_ptr<const UnaryFunction> unary_function(py::handle f) {
    if (py::isinstance<Object>(f)) {
        auto o = f.cast<ObjectPtr>();
        if (auto u = std::dynamic_pointer_cast<const UnaryFunction>(o)) return u;
    }
    throw TypeMismatch("expected an engine unary function (a callback proxy or an engine expression)");
}

// The ticks that bound a window, read as every other tick is: an integer beyond 64 bits is an
// InvalidArgument (ValueError), a value that is no integer a TypeMismatch.
std::pair<std::int64_t, std::int64_t> window_args(py::handle start, py::handle end) {
    // A braced initialiser is evaluated from left to right, so when both ticks are bad the error
    // names the start tick. Both calls read Python objects and therefore need the GIL. The order
    // of start and end is not checked here.
    return {integer_arg(start, "the window's start tick"), integer_arg(end, "the window's end tick")};
}

// Expected-type text for the error raised by the transform methods of both TimeSeries and
// MultiTimeSeries.
constexpr const char* kUnaryTransform = "an engine unary transform (a factory's transform or a PythonUnaryTransform)";

// Iterator over a collection: observations, or (tick, value) tuples.
struct CollectionIterator {
    // Shared ownership keeps the observations alive while Python holds the iterator, even after
    // the collection itself has been dropped there.
    CollPtr c;
    // Index of the next observation to hand out. It runs from 0 to size() and stays at size() once
    // the iterator is exhausted.
    std::size_t i = 0;
    // Read by __next__ alone; next() returns an Observation in either mode.
    bool pairs = false;
};

}  // namespace

// Creates the Python classes for series and collections and ties each one to its engine name with
// register_class. The bindings share one pattern: Python arguments are converted first, under the
// GIL; the materialising and text-building calls then run with the GIL released; pybind11 wraps
// the result after the lambda has returned and the GIL is held again. Keep that order when adding
// a method, since a py::handle must not be read while the GIL is released.
void bind_timeseries(py::module_& m) {
    // The classes below name Object as their base, and pybind11 refuses a class whose base has not
    // been registered yet.
    ensure_object_bound(m);
    auto timeseries = submodule(m, "time_series.core.timeseries");
    auto utils = submodule(m, "time_series.core.utils");
    auto observation = submodule(m, "time_series.core.observation");

    // __eq__ tests the type before casting, so comparing with a foreign object gives False instead
    // of an error. __hash__ is bound beside it because pybind11, like Python, makes a class
    // unhashable when it defines __eq__ alone. Pair and Observation follow the same scheme.
    auto trs = py::class_<TRS, Object, std::shared_ptr<TRS>>(utils, "TRS")
                   .def_static("of", [](const Duration& d, const ZonedDateTime& z) { return TRS::of(d, z); })
                   .def("getGranularityMillis", [](const TRS& t) { return t.granularity_ms; })
                   .def("getStartEpochMicros", [](const TRS& t) { return t.start_epoch_micros; })
                   .def("__eq__", [](const TRS& a,
                                     py::handle b) { return py::isinstance<TRS>(b) && a.equals(b.cast<const TRS&>()); })
                   .def("__hash__", &TRS::hash);
    register_class(kPkg + "core.utils.TRS", trs);
    share_on_copy(trs);

    // Both sides are stored as engine Values: from_py converts them once at construction, and
    // to_py converts them back on each call of left() or right().
    auto pair =
        py::class_<Pair, Object, std::shared_ptr<Pair>>(utils, "Pair")
            .def(py::init([](py::handle l, py::handle r) { return std::make_shared<Pair>(from_py(l), from_py(r)); }))
            .def("left", [](const Pair& p) { return to_py(p.left); })
            .def("right", [](const Pair& p) { return to_py(p.right); })
            .def("__eq__",
                 [](const Pair& a, py::handle b) { return py::isinstance<Pair>(b) && a.equals(b.cast<const Pair&>()); })
            .def("__hash__", &Pair::hash);
    register_class(kPkg + "core.utils.Pair", pair);

    auto obs = py::class_<Observation, Object, std::shared_ptr<Observation>>(observation, "Observation")
                   .def(py::init([](py::handle t, py::handle v) {
                       // Only the tick is restricted to integers; the value may be whatever
                       // from_py accepts. C++ does not fix the order in which these two arguments
                       // are evaluated, so if both are bad either error may surface.
                       return std::make_shared<Observation>(integer_arg(t, "the time tick"), from_py(v));
                   }))
                   .def("getTimeTick", [](const Observation& o) { return o.tick; })
                   .def("getValue", [](const Observation& o) { return to_py(o.value); })
                   .def("__eq__",
                        [](const Observation& a, py::handle b) {
                            return py::isinstance<Observation>(b) && a.equals(b.cast<const Observation&>());
                        })
                   .def("__hash__", &Observation::hash);
    register_class(kPkg + "core.observation.Observation", obs);

    // Serves two protocols at once: Python's __iter__ and __next__, and the explicit hasNext() and
    // next(). Both advance the same index, so mixing them on one iterator walks a single sequence
    // without repeats.
    py::class_<CollectionIterator>(timeseries, "ObservationIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("hasNext", [](const CollectionIterator& it) { return it.i < it.c->size(); })
        .def("__next__",
             [](CollectionIterator& it) -> py::object {
                 // StopIteration is what ends a Python for loop. With three observations the
                 // fourth call stops here before the index moves, so later calls stop as well.
                 if (it.i >= it.c->size()) throw py::stop_iteration();
                 // The index moves on before the value is converted, so an element whose
                 // conversion throws is skipped by the next call rather than retried.
                 const std::size_t k = it.i++;
                 if (it.pairs) return py::make_tuple(it.c->tick(k), to_py(it.c->value(k)));
                 return py::cast(it.c->observation(k));
             })
        .def("next", [](CollectionIterator& it) -> py::object {
            // Same end test as __next__, but reported as an engine error: a caller of next() is
            // expected to consult hasNext(), not to catch StopIteration.
            if (it.i >= it.c->size()) throw OutOfRange("no more observations");
            return py::cast(it.c->observation(it.i++));
        });

    // Many accessors come in two forms: without a key they read the sole column, with a key they
    // go through column_of. A py::handle parameter accepts any object, so pybind11 tells the two
    // forms apart by argument count alone.
    auto coll =
        py::class_<ObservationCollection, Object, CollPtr>(timeseries, "BoundTimeSeries",
                                                           "Materialised observations in tick order.")
            .def(py::init([](py::handle observations) {
                     // The engine hands out pointers to const, while the class is bound with a
                     // holder to non-const, so the const has to be cast away. This recurs wherever
                     // a collection, series or TRS is returned. The cast shares the object and
                     // copies nothing, so a method that mutated it would be seen by its other
                     // holders too.
                     return std::const_pointer_cast<ObservationCollection>(collection_from_py(observations));
                 }),
                 py::arg("observations"))
            .def("size", &ObservationCollection::size)
            .def("__len__", &ObservationCollection::size)
            .def("isEmpty", [](const ObservationCollection& c) { return c.size() == 0; })
            .def("isPythonBacked", &ObservationCollection::buffer_backed)
            .def("bufferIsDict", &ObservationCollection::keyed)
            .def("getTRS",
                 [](const ObservationCollection& c) -> py::object {
                     // A collection may have no time reference system; the null pointer then
                     // becomes None.
                     return c.trs() ? py::cast(std::const_pointer_cast<TRS>(c.trs())) : py::none();
                 })
            .def("getKeys",
                 [](const ObservationCollection& c) {
                     // A collection that is not keyed gives an empty list, not an error.
                     auto l = std::make_shared<List>();
                     if (c.keyed())
                         for (const auto& kc : c.keyed_columns()) l->items.push_back(kc.first);
                     return l;
                 })
            .def("getTimeTickBuffer",
                 [](const CollPtr& c) {
                     // As in value_buffer, the owner of the tick storage accompanies the raw
                     // pointer. The item size is fixed at 8 bytes, and int64_format() picks
                     // whichever code means a 64-bit integer on the platform.
                     const auto& t = c->ticks();
                     return buffer_view(t.owner, t.data, t.size, sizeof(std::int64_t), int64_format());
                 })
            .def("isDirectBuffer", [](const ObservationCollection& c) { return c.column().is_numeric(); })
            .def("isDirectBuffer",
                 [](const ObservationCollection& c, py::handle k) { return column_of(c, k).is_numeric(); })
            .def("getValueBuffer", [](const CollPtr& c) { return value_buffer(c, c->column()); })
            .def("getValueBuffer", [](const CollPtr& c, py::handle k) { return value_buffer(c, column_of(*c, k)); })
            .def("getValueList", [](const ObservationCollection& c) { return value_list(c.column()); })
            .def("getValueList",
                 [](const ObservationCollection& c, py::handle k) { return value_list(column_of(c, k)); })
            .def("getVectorLength", [](const ObservationCollection& c) { return c.column().vector_length; })
            .def("getVectorLength",
                 [](const ObservationCollection& c, py::handle k) { return column_of(c, k).vector_length; })
            .def("getTimeTick",
                 [](const ObservationCollection& c, std::int64_t i) {
                     // The index is signed, so a negative one raises instead of counting from the
                     // end as Python sequences do. With 5 observations, 0 to 4 pass while 5 and -1
                     // raise. The sign is tested first because the cast to unsigned would lose it.
                     if (i < 0 || static_cast<std::size_t>(i) >= c.size())
                         throw OutOfRange("observation index out of range");
                     return c.tick(static_cast<std::size_t>(i));
                 })
            .def("getValue",
                 [](const ObservationCollection& c, std::int64_t i) {
                     // Without this test the cast below would turn -1 into 18446744073709551615
                     // where size_t has 64 bits.
                     if (i < 0) throw OutOfRange("observation index out of range");
                     return to_py(c.value(static_cast<std::size_t>(i)));
                 })
            .def("first",
                 [](const ObservationCollection& c) {
                     if (c.size() == 0) throw OutOfRange("the collection is empty");
                     return c.observation(0);
                 })
            .def("last",
                 [](const ObservationCollection& c) {
                     // The test must come first: size() is unsigned, so size() - 1 on an empty
                     // collection would wrap to a huge index.
                     if (c.size() == 0) throw OutOfRange("the collection is empty");
                     return c.observation(c.size() - 1);
                 })
            .def("iterator",
                 [](const CollPtr& c) {
                     // Each call starts a new iterator at index 0, so several loops over one
                     // collection do not disturb each other.
                     return CollectionIterator{c, 0, false};
                 })
            .def("__iter__",
                 [](const CollPtr& c) {
                     return CollectionIterator{c, 0, false};
                 })
            .def("pairIterator",
                 [](const CollPtr& c) {
                     return CollectionIterator{c, 0, true};
                 })
            .def("materialize",
                 [](const ObservationCollection& c, py::handle s, py::handle e, bool inclusive) {
                     // The ticks are read before the GIL is released because window_args touches
                     // Python objects. The release lasts until the lambda returns, which covers
                     // the whole of c.window.
                     const auto [from, to] = window_args(s, e);
                     GilRelease release;
                     return c.window(from, to, inclusive);
                 })
            .def("serialize", [](const ObservationCollection& c) { return serial::write_collection(c); })
            .def_static("deserialize", [](const std::string& text) {
                return std::const_pointer_cast<ObservationCollection>(serial::read_collection(text));
            });
    register_class(kPkg + "core.timeseries.BoundTimeSeries", coll);
    // One Python class answers to two engine names, so a lookup under either gives the same type.
    register_class(kPkg + "core.timeseries.ObservationCollection", coll);

    auto ts =
        py::class_<TimeSeries, Object, std::shared_ptr<TimeSeries>>(timeseries, "TimeSeries")
            .def_static(
                "fromObservations",
                [](py::handle observations, py::handle /*flag*/, py::handle j_trs) {
                    // The observations are converted before the TRS is read, so if both are bad
                    // the observations' error is the one raised.
                    CollectionPtr c = collection_from_py(observations);
                    return TimeSeries::from_observations(std::move(c), trs_arg(j_trs));
                },
                py::arg("observations"), py::arg("flag"), py::arg("trs"))
            .def_static(
                "fromGroups",
                [](py::handle ticks, py::handle values, py::handle offsets, py::handle j_trs) {
                    // Read once and shared by the series of all groups; a bad TRS is therefore
                    // reported before any rows are grouped.
                    const TRSPtr trs = trs_arg(j_trs);
                    py::list out;
                    // Offsets of 0, 2, 5 give two series, the first from rows 0 and 1, the second
                    // from rows 2 to 4. The loop takes each collection by reference so that it can
                    // be moved out of the returned container.
                    for (auto& c : grouped_collections_from_py(ticks, values, offsets))
                        out.append(py::cast(TimeSeries::from_observations(std::move(c), trs)));
                    return out;
                },
                py::arg("ticks"), py::arg("values"), py::arg("offsets"), py::arg("trs"),
                "One series per group of rows of whole columns (fromObservations of every stretch\n"
                "offsets[g]:offsets[g + 1] of the ticks and values; ticks None: each counts 0, 1, ...).")
            .def("getTRS",
                 [](const TimeSeries& t) -> py::object {
                     return t.trs() ? py::cast(std::const_pointer_cast<TRS>(t.trs())) : py::none();
                 })
            .def("withTRS",
                 [](const TimeSeries& t, py::handle j_trs) {
                     TRSPtr trs_ptr = trs_arg(j_trs);
                     // trs_arg can yield null, which fromObservations accepts as a series without
                     // a TRS. Here it is refused, so withTRS can replace a reference system but
                     // not remove one.
                     if (!trs_ptr) throw TypeMismatch("withTRS needs a time reference system");
                     return t.with_trs(trs_ptr);
                 })
            .def("map", [](const TimeSeries& t, py::handle f) { return t.map(unary_function(f)); })
            .def("filter",
                 [](const TimeSeries& t, py::handle f) {
                     return t.filter(engine_arg<FilterFunction>(
                         f, "an engine filter function (toFilterFunction or a FilterFunction proxy)"));
                 })
            .def("transform", [](const TimeSeries& t,
                                 py::handle f) { return t.transform(engine_arg<UnaryTransform>(f, kUnaryTransform)); })
            .def("transform",
                 [](const TimeSeries& t, py::handle other, py::handle f) {
                     // Since both parameters are plain handles, this overload is chosen by its two
                     // arguments whatever their types, and the type of the right-hand input has to
                     // be tested by hand.
                     if (!py::isinstance<TimeSeries>(other))
                         throw TypeMismatch("transform needs an engine series as its right-hand input");
                     return t.transform(other.cast<std::shared_ptr<TimeSeries>>(),
                                        engine_arg<BinaryTransform>(f,
                                                                    "an engine binary transform (a PythonMelcatrin)"));
                 })
            .def("materialize",
                 [](const TimeSeries& t) {
                     // Other Python threads can run while the series is computed. Code reached
                     // from here must take the GIL itself before it touches a Python object.
                     GilRelease release;
                     return std::const_pointer_cast<ObservationCollection>(t.materialize());
                 })
            .def("materialize",
                 [](const TimeSeries& t, py::handle s, py::handle e, bool inclusive) {
                     // Same order as in BoundTimeSeries: read both ticks under the GIL, then
                     // release it.
                     const auto [from, to] = window_args(s, e);
                     GilRelease release;
                     return std::const_pointer_cast<ObservationCollection>(t.materialize(from, to, inclusive));
                 })
            .def("toString", [](const TimeSeries& t) {
                // The text is built without the GIL as a std::string; pybind11 makes the Python
                // str from it after this scope has ended.
                GilRelease release;
                return t.to_string();
            });
    register_class(kPkg + "core.timeseries.TimeSeries", ts);

    // This class has to be registered before bind_timeseries_collections runs, which fetches it by
    // its C++ type and adds the keyed operations to it.
    auto bound =
        py::class_<BoundMultiTimeSeries, Object, std::shared_ptr<BoundMultiTimeSeries>>(timeseries,
                                                                                        "BoundMultiTimeSeries")
            .def("size", &BoundMultiTimeSeries::size)
            .def("__len__", &BoundMultiTimeSeries::size)
            .def("get",
                 [](const BoundMultiTimeSeries& b, py::handle k) -> py::object {
                     CollectionPtr c = b.get(from_py(k));
                     return c ? py::cast(std::const_pointer_cast<ObservationCollection>(c)) : py::none();
                 })
            .def("containsKey", [](const BoundMultiTimeSeries& b, py::handle k) { return b.contains(from_py(k)); })
            .def("entrySet",
                 [](const BoundMultiTimeSeries& b) {
                     // The list and its MapEntry objects are built anew on each call, in the order
                     // of entries(), while the collections inside are shared, not copied. keySet
                     // follows the same order, so the two lists line up.
                     auto l = std::make_shared<List>();
                     for (const auto& [k, c] : b.entries())
                         l->items.emplace_back(
                             std::make_shared<MapEntry>(k, Value(std::const_pointer_cast<ObservationCollection>(c))));
                     return l;
                 })
            .def("keySet", [](const BoundMultiTimeSeries& b) {
                auto l = std::make_shared<List>();
                for (const auto& e : b.entries()) l->items.push_back(e.first);
                return l;
            });
    register_class(kPkg + "core.timeseries.BoundMultiTimeSeries", bound);

    auto mts =
        py::class_<MultiTimeSeries, Object, std::shared_ptr<MultiTimeSeries>>(timeseries, "MultiTimeSeries")
            .def(py::init([](py::handle map) {
                     // Only an engine Map will do; a Python dict raises TypeMismatch. The test
                     // comes before the cast so that the message names what is needed.
                     if (!py::isinstance<Map>(map))
                         throw TypeMismatch("MultiTimeSeries needs an engine HashMap of key to series");
                     return MultiTimeSeries::from_map(map.cast<const Map&>());
                 }),
                 py::arg("map"))
            .def_static("fromObservations",
                        [](py::handle pairs) {
                            // Only the outer list is tested here; the elements are passed on to
                            // from_observations unchecked by this binding.
                            if (!py::isinstance<List>(pairs))
                                throw TypeMismatch("fromObservations needs an engine list of pairs");
                            return MultiTimeSeries::from_observations(pairs.cast<const List&>());
                        })
            .def("size", &MultiTimeSeries::size)
            .def("getKeys",
                 [](const MultiTimeSeries& t) {
                     auto l = std::make_shared<List>();
                     for (const auto& e : t.entries()) l->items.push_back(e.first);
                     return l;
                 })
            .def("get",
                 [](const MultiTimeSeries& t, py::handle k) -> py::object {
                     // The key is converted once, then compared with the entries in turn, so the
                     // cost grows with the number of series. KeyEqual decides what counts as the
                     // same key, the first match wins, and an absent key gives None.
                     const Value key = from_py(k);
                     for (const auto& [ek, s] : t.entries())
                         if (KeyEqual{}(ek, key)) return py::cast(std::const_pointer_cast<TimeSeries>(s));
                     return py::none();
                 })
            .def("transform", [](const MultiTimeSeries& t,
                                 py::handle f) { return t.transform(engine_arg<UnaryTransform>(f, kUnaryTransform)); })
            .def("materialize",
                 [](const MultiTimeSeries& t) {
                     GilRelease release;
                     return t.materialize();
                 })
            .def("materialize",
                 [](const MultiTimeSeries& t, py::handle s, py::handle e, bool inclusive) {
                     // One window applies to the whole set of series; its ticks are converted
                     // before the GIL is released.
                     const auto [from, to] = window_args(s, e);
                     GilRelease release;
                     return t.materialize(from, to, inclusive);
                 })
            .def("toString", [](const MultiTimeSeries& t) {
                GilRelease release;
                return t.to_string();
            });
    register_class(kPkg + "core.timeseries.MultiTimeSeries", mts);
}

}  // namespace varnex::bindings
