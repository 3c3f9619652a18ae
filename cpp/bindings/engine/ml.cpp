// Machine learning: data curation, matrix profiles, k-Shape, TF-IDF, sequence-mining holders and
// matchers, and the platform's file output stream. Converts arguments, releases the GIL around the
// engine work and converts results.
#include <cmath>
#include <system_error>

#include "engine_py.hpp"
#include "common/engine_args.hpp"
#include "common/errors.hpp"
#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/common.hpp"
#include "varnex/engine/ml/data_curation.hpp"
#include "varnex/engine/ml/k_shape.hpp"
#include "varnex/engine/ml/matrix_profile.hpp"
#include "varnex/engine/ml/output_stream.hpp"
#include "varnex/engine/ml/sequences.hpp"
#include "varnex/engine/ml/tfidf.hpp"

namespace varnex::bindings {

namespace ml = varnex::engine::ml;

namespace {

// Ends with a dot so that a class name can be appended directly. The names registered with it
// start at "ml.", while the Python submodules of the same classes sit under "time_series.ml.".
const std::string kPkg = std::string(kEnginePackage) + ".";

// Turns a Python handle into a shared pointer to the engine type T, in two steps: the handle must
// wrap an Object, and that object must be a T by dynamic_pointer_cast. If either step fails,
// control reaches the throw, whose message names the expected kind and the type received. The
// result shares ownership, so the object outlives a later GIL release even if Python drops its own
// reference.
template <class T>
std::shared_ptr<const T> engine_object(py::handle h, const char* what, bool none_allowed = false) {
    // None gives a null pointer only where the caller asked for it; such callers must pass the
    // null on or test it. With the default, None is no Object and ends in TypeMismatch.
    if (none_allowed && h.is_none()) return nullptr;
    if (py::isinstance<Object>(h))
        if (auto p = std::dynamic_pointer_cast<const T>(h.cast<ObjectPtr>())) return p;
    throw TypeMismatch(std::string("expected ") + what + ", got " + type_name_of(h));
}

// The item matcher of the sequence matchers: the result of an IMatcher proxy's function is read by
// Python's truth test (an empty list is no match, an error of its __bool__ propagates); an engine
// matcher, or a proxy of another kind, is taken as it is.
std::shared_ptr<const BinaryFunction> item_matcher_arg(py::handle h) {
    // Every attribute test comes before the read of kind, so an engine object without these
    // attributes skips to the plain cast below instead of raising AttributeError.
    if (py::isinstance<Object>(h) && py::hasattr(h, "kind") && py::hasattr(h, "wrapped") &&
        h.attr("kind").cast<std::string>() == "IMatcher")
        return std::make_shared<PyCall<to_py, truth_result>>(h.attr("wrapped"));
    return engine_object<BinaryFunction>(h, "an item matcher (an IMatcher proxy or an engine matcher)");
}

std::shared_ptr<const MultiTimeSeries> multi_series(py::handle h, bool none_allowed = false) {
    return engine_object<MultiTimeSeries>(h, "an engine multi-series", none_allowed);
}

// The values of an engine series (materialised with the GIL released) as numbers.
std::vector<double> series_numbers(py::handle h) {
    // Declared before the release, so it is destroyed after the GIL has been taken back, in case
    // this is the last reference to the series.
    auto ts = engine_object<TimeSeries>(h, "an engine series");
    GilRelease release;
    return ml::numbers_of(*ts->materialize(), "the series");
}

// None becomes a null pointer here, which is how a call without an anchor filter is passed to the
// engine.
std::shared_ptr<const FilterFunction> filter(py::handle h) {
    return engine_object<FilterFunction>(h, "an engine filter function or None", true);
}

// None is refused, unlike in filter: a call without a reducer is expressed by a null handle, which
// labelled tests before it gets here.
std::shared_ptr<const collections::Reducer> reducer(py::handle h) {
    return engine_object<collections::Reducer>(h, "an engine reducer (functions.reducers)");
}

// The braces fix the evaluation order, so when both bounds are bad the error is about the first
// one. Both bounds share one label in the error text.
ml::OffsetRange range(py::handle a, py::handle b, const char* what) { return {real_arg(a, what), real_arg(b, what)}; }

// The sampling pointer picks the engine call: with one, the labelled windows are prepared; with
// nullptr, the prediction windows. The pointer is only read during the call, so a caller may pass
// the address of a local.
py::str curated(const ml::CurationRequest& r, const ml::Sampling* s) {
    std::string text;
    {
        // The inner block ends the release before py::str is built, since creating a Python string
        // needs the GIL. The text is declared outside the block to survive it.
        GilRelease release;
        text = s ? ml::prepare(r, *s) : ml::prepare_predictions(r);
    }
    return py::str(text);
}

// Fills the fields shared by the labelled and the prediction calls. The ranges and reducers are
// left at their defaults for the caller to set. Data is required, while labels and anchor may be
// None and are then null pointers in the request.
ml::CurationRequest request(py::handle data, py::handle labels, py::handle anchor, py::handle ld, py::handle rd) {
    ml::CurationRequest r;
    r.data = multi_series(data);
    r.labels = multi_series(labels, true);
    r.anchor = filter(anchor);
    r.left_delta = real_arg(ld, "left_delta");
    r.right_delta = real_arg(rd, "right_delta");
    return r;
}

// A labelled-window call; absent ranges and reducers are null handles.
py::str labelled(py::handle d, py::handle l, py::handle a, py::handle ld, py::handle rd, py::handle lr0, py::handle lr1,
                 py::handle fr0, py::handle fr1, py::handle pos, py::handle neg, py::handle repl, py::handle lred,
                 py::handle fred) {
    auto r = request(d, l, a, ld, rd);
    // The test is for a null handle, not for None: a bound passed from Python as None is a real
    // handle and goes on to real_arg. Only the first bound is tested, so the two must be given or
    // left out together, as the bindings below do.
    if (lr0) r.label_range = range(lr0, lr1, "the label range");
    if (fr0) r.feature_range = range(fr0, fr1, "the feature range");
    // A reducer given as None is likewise a non-null handle, so it reaches reducer and raises
    // TypeMismatch. Leaving a reducer out means calling the overload that has no such parameter.
    if (lred) r.label_reducer = reducer(lred);
    if (fred) r.feature_reducer = reducer(fred);
    // A local whose address is handed to curated; it stays alive until that call has returned its
    // text.
    const ml::Sampling s{real_arg(pos, "pos_perc"), real_arg(neg, "neg_perc"), truth_arg(repl)};
    return curated(r, &s);
}

// Engine values of a Python sequence or an engine list.
std::vector<Value> items(py::handle h, const char* what) {
    // An engine list already holds engine values, so they are returned as they are, without a trip
    // through Python objects.
    if (py::isinstance<List>(h)) return h.cast<const List&>().values();
    // A text has __iter__ too and would pass as a sequence of its characters: "abc" would become
    // three items. It is therefore refused by name before the general test.
    if (py::isinstance<py::str>(h) || !py::hasattr(h, "__iter__"))
        throw TypeMismatch(std::string(what) + " must be a sequence");
    std::vector<Value> out;
    // Works for any iterable, including a generator, which is used up by this loop. Both the
    // iteration and from_py work on Python objects, so the GIL must be held.
    for (auto x : h) out.push_back(from_py(x));
    return out;
}

// Reads a matrix profile given as an engine list or a Python sequence. The result has one entry
// per input item, because callers use a position in it as a position in the series.
std::vector<double> profile_values(py::handle h) {
    std::vector<double> out;
    for (const Value& v : items(h, "the matrix profile")) {
        // A null turns into NaN rather than being dropped, which would shift the entries after it:
        // 0.5, null, 0.7 gives 0.5, NaN, 0.7, with 0.7 still at position 2.
        if (v.is_null())
            out.push_back(std::nan(""));
        else if (v.is_number())
            out.push_back(v.to_double());
        else
            throw TypeMismatch("the matrix profile must hold numbers, got " + v.to_string());
    }
    return out;
}

// Reads the index half of a matrix profile as 64-bit integers, accepting doubles that hold whole
// numbers, such as 3.0 for 3. A fraction such as 2.5 is refused rather than rounded, since a
// rounded index would point at another window.
std::vector<std::int64_t> index_values(py::handle h) {
    std::vector<std::int64_t> out;
    for (const Value& v : items(h, "the matrix-profile index")) {
        // Integers are taken directly, so large ones do not lose digits on the way through a
        // double. For doubles, isfinite rules out NaN and infinities, the floor test rules out
        // fractions, and the 9.2e18 limit stays just below the largest 64-bit integer (about
        // 9.22e18), because casting a double outside the range is undefined behaviour.
        if (v.is_int())
            out.push_back(v.as_int());
        else if (v.is_double() && std::isfinite(v.as_double()) && std::floor(v.as_double()) == v.as_double() &&
                 std::fabs(v.as_double()) < 9.2e18)
            out.push_back(static_cast<std::int64_t>(v.as_double()));
        else
            throw TypeMismatch("the matrix-profile index must hold integers, got " + v.to_string());
    }
    return out;
}

// Takes the vector by value and moves it on, so a caller that passes a temporary or uses std::move
// pays for no copy of the numbers.
std::shared_ptr<PrimitiveArray> doubles(std::vector<double> v) {
    return std::make_shared<PrimitiveArray>(std::move(v));
}

// The order in the pair is fixed: profile first, as doubles, then index. Both vectors are moved
// out of the argument.
std::shared_ptr<Pair> profile_pair(ml::MatrixProfile mp) {
    return std::make_shared<Pair>(Value(doubles(std::move(mp.profile))),
                                  Value(std::make_shared<PrimitiveArray>(std::move(mp.index))));
}

// Shared path of the matrix-profile functions: the series is read into plain numbers, then compute
// runs on them without the GIL. The callable must therefore not touch Python objects; the lambdas
// passed below capture only numbers that were converted beforehand.
template <class F>
std::shared_ptr<Pair> profile_of(py::handle ts, F&& compute) {
    auto x = series_numbers(ts);
    // Constructed before the release and so destroyed after it, which means that both its ends run
    // with the GIL held.
    const HandlersAtPolls handlers;  // plain numbers, no engine object
    GilRelease release;
    return profile_pair(compute(x));
}

// The clustering input as two parallel vectors: values[i] holds the numbers of the series whose
// key is keys[i].
struct Series {
    std::vector<Value> keys;
    std::vector<std::vector<double>> values;
};

// Materialises every series of the multi-series and splits the result into keys and numbers. Key
// and numbers are pushed in the same step, which keeps the two vectors aligned; an error in the
// number conversion leaves the function, so a half-filled result is never returned.
Series cluster_input(py::handle h) {
    auto mts = multi_series(h);
    GilRelease release;
    Series s;
    for (auto& [k, c] : ml::materialize_all(*mts)) {
        s.keys.push_back(k);
        s.values.push_back(ml::numbers_of(*c, "a clustered series"));
    }
    return s;
}

// Unlike series_numbers, this takes a collection that already holds its observations, so nothing
// is materialised and the GIL stays held.
std::vector<double> observation_numbers(py::handle h) {
    auto c = engine_object<ObservationCollection>(h, "an engine observation collection");
    return ml::numbers_of(*c, "the scored observations");
}

// Deletes a stream; one still open is closed, which writes what it holds and, into a FIFO whose
// reader is another Python thread, waits for that reader: the thread that drops the last reference
// (a dealloc, GIL held) lets the GIL go meanwhile, as close does.
void delete_stream(ml::FileOutputStream* s) {
    // Releasing a GIL that the thread does not hold is a fatal error in Python, and after the
    // interpreter has shut down there is none to release. Both are tested first; otherwise the
    // stream is deleted directly. That branch also serves a last reference dropped inside a
    // GilRelease block.
    if (Py_IsInitialized() && PyGILState_Check()) {
        GilRelease release;
        delete s;
    } else {
        delete s;
    }
}

// Opens the file and ties it to delete_stream, so every owner of the returned pointer, Python or
// C++, drops it through that deleter. The path is converted before the try block, while the GIL is
// held.
std::shared_ptr<ml::FileOutputStream> open_stream(py::handle path) {
    const std::string p = file_path_arg(path);
    // The release lives inside the try block, so unwinding takes the GIL back before the handler
    // runs, and the handler needs it to raise a Python exception.
    try {
        // Opening a FIFO waits for its reader, which may be another Python thread.
        GilRelease release;
        return std::shared_ptr<ml::FileOutputStream>(new ml::FileOutputStream(p), delete_stream);
    } catch (const std::system_error& e) {
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::module_::import("os").attr("fspath")(path).ptr());
        throw py::error_already_set();
    }
}

// Writes the model's text to an engine stream (left open) or to a path (opened and closed here).
void save_model(const ml::KShapeModel& model, py::handle target) {
    // The stream case comes first. The reference is borrowed from the Python object, which the
    // caller's argument keeps alive during the write, and further text can be written to the
    // stream afterwards.
    if (py::isinstance<ml::FileOutputStream>(target)) {
        auto& stream = target.cast<ml::FileOutputStream&>();
        GilRelease release;
        model.save(stream);
        return;
    }
    // A path is a text or an object with __fspath__, such as pathlib.Path. Anything else, None
    // included, falls through to the TypeMismatch at the end.
    if (py::isinstance<py::str>(target) || py::hasattr(target, "__fspath__")) {
        // Declared before the release: if saving throws, the GIL is back by the time the stream is
        // dropped, and delete_stream then releases it again for its own closing write.
        auto stream = open_stream(target);
        GilRelease release;
        model.save(*stream);
        // Closed here, with the GIL still released, rather than left to the deleter.
        stream->close();
        return;
    }
    throw TypeMismatch("save needs a FileOutputStream or a path, got " + type_name_of(target));
}

// Reads the term-frequency keys for Pirvodal.fit as texts, from an engine array, an engine list or
// a Python sequence. One item that is not a text rejects the whole argument; nothing is converted
// with str.
std::vector<std::string> key_texts(py::handle h) {
    std::vector<std::string> out;
    if (py::isinstance<PrimitiveArray>(h)) {
        const auto& a = h.cast<const PrimitiveArray&>();
        // An array of texts is copied out whole. An array with another element type goes on to the
        // general path, where its items are checked one by one.
        if (const auto* s = std::get_if<std::vector<std::string>>(&a.data)) return *s;
    }
    for (const Value& v : items(h, "the keys")) {
        if (!v.is_string()) throw TypeMismatch("the keys must be texts, got " + v.to_string());
        out.push_back(v.as_string());
    }
    return out;
}

// (term, count) pairs of an engine map or a dict of term counts.
std::vector<std::pair<Value, double>> term_counts(py::handle terms) {
    // A Python dict and an engine map take the same route: from_py makes an engine value of
    // either, and anything that is not a Map afterwards is refused.
    const Value map = from_py(terms);
    auto mp = map.object_as<Map>();
    if (!mp) throw TypeMismatch("predict needs a map of term counts, got " + type_name_of(terms));
    std::vector<std::pair<Value, double>> out;
    // Terms stay engine values of any type and only the counts must be numbers, so {"a": 2, "b":
    // 1} gives the pairs ("a", 2.0) and ("b", 1.0). The pairs keep the order of the map's entries.
    for (const auto& [term, c] : mp->entries()) {
        if (!c.is_number()) throw TypeMismatch("term counts must be numbers, got " + c.to_string());
        out.emplace_back(term, c.to_double());
    }
    return out;
}

// Empty types that only give pybind11 something to hang static functions on. No constructor is
// bound for them, so Python uses them as plain namespaces and cannot create instances.
struct CurationConnector {};
struct MatrixProfiles {};
struct MatrixProfileConnector {};
struct ClusteringConnector {};
struct Pivunak {};

}  // namespace

void bind_ml(py::module_& m) {
    // Object has to be registered before the model, holder and stream classes below, which name it
    // as their base; pybind11 refuses a class whose base it does not know.
    ensure_object_bound(m);
    auto curation = submodule(m, "time_series.ml.data_curation");
    auto profiles = submodule(m, "time_series.ml.matrix_profile");
    auto clustering = submodule(m, "time_series.ml.clustering");
    auto kshape = submodule(m, "time_series.ml.clustering.k_shape");
    auto containers = submodule(m, "time_series.ml.clustering.k_shape.containers");
    auto pirvodal = submodule(m, "time_series.ml.pirvodal");
    auto seq_containers = submodule(m, "time_series.ml.sequence_mining.containers");
    auto seq_functions = submodule(m, "time_series.ml.sequence_mining.functions");
    auto set_containers = submodule(m, "time_series.ml.itemset_mining.containers");
    auto io = submodule(m, "java.io");

    // --- data curation ----------------------------------------------------------------------
    using H = py::handle;
    // The parameters are bare handles, which accept any Python object, so overloads of one name
    // differ only in their argument count: prepareSimpleLabel takes 8 or 10,
    // prepareSimpleLabelWithReduce 9 or 11, prepareComplexLabelWithReduce 13 or 14. Two overloads
    // of equal length would leave the second unreachable. Type errors come from the converters,
    // not from pybind11.
    py::class_<CurationConnector>(curation, "PythonConnector", "Windows around anchors as one JSON text.")
        .def_static("preparePredictions",
                    [](H d, H l, H a, H ld, H rd, H lr0, H lr1, H fr0, H fr1) {
                        auto r = request(d, l, a, ld, rd);
                        // Both ranges are required here, so they are set without the null-handle
                        // test that labelled makes.
                        r.label_range = range(lr0, lr1, "the label range");
                        r.feature_range = range(fr0, fr1, "the feature range");
                        return curated(r, nullptr);
                    })
        .def_static("prepareSimpleLabel",
                    [](H d, H l, H a, H ld, H rd, H pp, H np, H wr) {
                        // The empty braces are null handles for the two ranges and the two
                        // reducers, so labelled leaves those fields of the request at their
                        // defaults.
                        return labelled(d, l, a, ld, rd, {}, {}, {}, {}, pp, np, wr, {}, {});
                    })
        .def_static("prepareSimpleLabel",
                    [](H d, H l, H a, H ld, H rd, H fr0, H fr1, H pp, H np, H wr) {
                        return labelled(d, l, a, ld, rd, {}, {}, fr0, fr1, pp, np, wr, {}, {});
                    })
        .def_static("prepareSimpleLabelWithReduce",
                    [](H d, H l, H a, H ld, H rd, H pp, H np, H wr, H fred) {
                        return labelled(d, l, a, ld, rd, {}, {}, {}, {}, pp, np, wr, {}, fred);
                    })
        .def_static("prepareSimpleLabelWithReduce",
                    [](H d, H l, H a, H ld, H rd, H fr0, H fr1, H pp, H np, H wr, H fred) {
                        return labelled(d, l, a, ld, rd, {}, {}, fr0, fr1, pp, np, wr, {}, fred);
                    })
        .def_static("prepareComplexLabel",
                    [](H d, H l, H a, H ld, H rd, H lr0, H lr1, H fr0, H fr1, H pp, H np, H wr) {
                        return labelled(d, l, a, ld, rd, lr0, lr1, fr0, fr1, pp, np, wr, {}, {});
                    })
        .def_static("prepareComplexLabelWithReduceLabelOnly",
                    [](H d, H l, H a, H ld, H rd, H lr0, H lr1, H fr0, H fr1, H pp, H np, H wr, H lred) {
                        // Same argument count as the shorter prepareComplexLabelWithReduce, but
                        // the last argument is the label reducer here and the feature reducer
                        // there. Only the function name tells the two apart.
                        return labelled(d, l, a, ld, rd, lr0, lr1, fr0, fr1, pp, np, wr, lred, {});
                    })
        .def_static("prepareComplexLabelWithReduce",
                    [](H d, H l, H a, H ld, H rd, H lr0, H lr1, H fr0, H fr1, H pp, H np, H wr, H fred) {
                        return labelled(d, l, a, ld, rd, lr0, lr1, fr0, fr1, pp, np, wr, {}, fred);
                    })
        .def_static("prepareComplexLabelWithReduce",
                    [](H d, H l, H a, H ld, H rd, H lr0, H lr1, H fr0, H fr1, H pp, H np, H wr, H lred, H fred) {
                        return labelled(d, l, a, ld, rd, lr0, lr1, fr0, fr1, pp, np, wr, lred, fred);
                    });

    // --- matrix profiles --------------------------------------------------------------------
    py::class_<MatrixProfiles>(profiles, "MatrixProfiles", "Matrix profile and index of a series (an engine pair).")
        .def_static("stamp",
                    [](H ts, H m, H s) {
                        // Arguments are converted before profile_of is entered, because the lambda
                        // runs without the GIL and may use only plain numbers.
                        const auto mm = integer_arg(m, "m");
                        const double sv = real_arg(s, "sampling");
                        return profile_of(ts, [&](const std::vector<double>& x) {
                            return ml::stamp(x, mm, sv, ml::threads_for(0));
                        });
                    })
        .def_static("stamp",
                    [](H ts, H m, H /*reserved*/, H s, H threads) {
                        // This overload is chosen by its five arguments. The third is accepted and
                        // ignored, whatever its value.
                        const auto mm = integer_arg(m, "m");
                        const double sv = real_arg(s, "sampling");
                        const auto t = integer_arg(threads, "num_threads");
                        // Zero is valid and means every available thread, which is also what the
                        // three-argument overload asks for with threads_for(0).
                        if (t < 0) throw InvalidArgument("num_threads must be >= 0 (0: every available thread)");
                        return profile_of(ts, [&](const std::vector<double>& x) {
                            return ml::stamp(x, mm, sv, ml::threads_for(t));
                        });
                    })
        .def_static("stomp",
                    [](H ts, H m) {
                        const auto mm = integer_arg(m, "m");
                        return profile_of(ts, [&](const std::vector<double>& x) {
                            return ml::stomp(x, mm, ml::threads_for(0));
                        });
                    })
        .def_static("scrimpPlusPlus", [](H ts, H m, H step, H runtime) {
            const auto mm = integer_arg(m, "m");
            const double st = real_arg(step, "relative_step_size");
            const double rt = real_arg(runtime, "runtime");
            return profile_of(ts, [&](const std::vector<double>& x) {
                return ml::scrimp_plus_plus(x, mm, st, rt, ml::threads_for(0));
            });
        });

    py::class_<MatrixProfileConnector>(profiles, "PythonConnector", "Discords, motifs and FLUSS of a matrix profile.")
        .def_static("discords",
                    [](H ts, H mp, H zone, H k) {
                        // The engine series itself is kept, not just its numbers, because the
                        // result needs the ticks of the observations as well.
                        auto series = engine_object<TimeSeries>(ts, "an engine series");
                        const auto p = profile_values(mp);
                        const double z = real_arg(zone, "exclusion_zone");
                        const auto kk = integer_arg(k, "k");
                        auto out = std::make_shared<List>();
                        {
                            GilRelease release;
                            const auto obs = series->materialize();
                            // This test must come before the subtraction below: the sizes are
                            // unsigned, so a longer profile would wrap around to a huge window
                            // length. It also keeps each profile position a valid position in the
                            // series.
                            if (p.size() > obs->size())
                                throw InvalidArgument("the matrix profile is longer than the series");
                            // The window length is not passed in but follows from the sizes, since
                            // a series of n values has n - m + 1 windows of length m. With 100
                            // observations and 91 profile entries, m = 100 - 91 + 1 = 10; equal
                            // sizes give 1.
                            const auto m = static_cast<std::int64_t>(obs->size() - p.size() + 1);
                            // Each result carries the tick at which the window starts and, as its
                            // value, the profile entry at that position, not the value of the
                            // series.
                            for (std::size_t i : ml::discords(p, m, z, kk))
                                out->items.emplace_back(std::make_shared<Observation>(obs->tick(i), Value(p[i])));
                        }
                        return out;
                    })
        .def_static("motifs",
                    [](H ts, H mp, H idx, H max_motifs, H radius, H n_neighbors, H zone) {
                        auto series = engine_object<TimeSeries>(ts, "an engine series");
                        const auto p = profile_values(mp);
                        const auto ix = index_values(idx);
                        const auto mm = integer_arg(max_motifs, "max_motifs");
                        const double r = real_arg(radius, "radius");
                        const auto nn = integer_arg(n_neighbors, "n_neighbors");
                        const double z = real_arg(zone, "exclusion_zone");
                        GilRelease release;
                        // Materialised once and used twice: the numbers go to the search, and the
                        // same collection later turns member positions into ticks, so both refer
                        // to the same observations.
                        const auto obs = series->materialize();
                        const auto x = ml::numbers_of(*obs, "the series");
                        auto left = std::make_shared<List>();
                        auto right = std::make_shared<List>();
                        // Builds two parallel lists: entry j on the left is the list of ticks of
                        // motif j, and entry j on the right is its distance. Both are appended in
                        // the same pass and must stay that way for callers that pair them up.
                        for (const auto& motif : ml::motifs(x, p, ix, mm, r, nn, z)) {
                            auto ticks = std::make_shared<List>();
                            for (std::size_t i : motif.members) ticks->items.emplace_back(obs->tick(i));
                            left->items.emplace_back(ticks);
                            right->items.emplace_back(motif.distance);
                        }
                        return std::make_shared<Pair>(Value(left), Value(right));
                    })
        .def_static("fluss", [](H idx, H m) {
            // Needs only the index half of the profile, not the series or the distances, so only
            // the index is converted before the release.
            const auto ix = index_values(idx);
            const auto mm = integer_arg(m, "m");
            GilRelease release;
            return doubles(ml::fluss(ix, mm));
        });

    // --- k-Shape ----------------------------------------------------------------------------
    py::enum_<ml::SeedStrategy>(containers, "InitializationStrategies", "Seed initialisation of k-Shape.")
        .value("PlusPlus", ml::SeedStrategy::PlusPlus)
        .value("Random", ml::SeedStrategy::Random)
        .value("Zero", ml::SeedStrategy::Zero);

    auto model =
        py::class_<ml::KShapeModel, Object, std::shared_ptr<ml::KShapeModel>>(kshape, "KShapeModel",
                                                                              "A fitted k-Shape clustering.")
            .def("centroids",
                 [](const ml::KShapeModel& k) {
                     // The const is cast away because the engine list holds pointers to non-const
                     // objects. The centroid collections are shared with the model rather than
                     // copied here.
                     auto l = std::make_shared<List>();
                     for (std::size_t j = 0; j < k.clusters(); ++j)
                         l->items.emplace_back(std::const_pointer_cast<ObservationCollection>(k.centroid_series(j)));
                     return l;
                 })
            .def("score",
                 [](const ml::KShapeModel& k, H obs) {
                     // The observations are read before the release; after it, only plain numbers
                     // and the model are used.
                     const auto x = observation_numbers(obs);
                     GilRelease release;
                     return doubles(k.score(x));
                 })
            .def("scoreWithSilhouette",
                 [](const ml::KShapeModel& k, H obs) {
                     const auto x = observation_numbers(obs);
                     GilRelease release;
                     // The first half of the pair is the array of scores and the second is the
                     // silhouette value; the scores are moved into the array.
                     auto [s, sil] = k.score_with_silhouette(x);
                     return std::make_shared<Pair>(Value(doubles(std::move(s))), Value(sil));
                 })
            .def("intraClusterDistances",
                 [](const ml::KShapeModel& k) {
                     GilRelease release;
                     return doubles(k.intra_cluster_distances());
                 })
            .def("interClusterDistances",
                 [](const ml::KShapeModel& k) {
                     GilRelease release;
                     auto l = std::make_shared<List>();
                     // The distance matrix becomes a list with one array per row, each row moved
                     // out of the temporary result.
                     for (auto& row : k.inter_cluster_distances()) l->items.emplace_back(doubles(std::move(row)));
                     return l;
                 })
            .def("silhouetteCoefficients",
                 [](const ml::KShapeModel& k) {
                     GilRelease release;
                     return doubles(k.silhouette_coefficients());
                 })
            .def("sumSquares",
                 [](const ml::KShapeModel& k) {
                     GilRelease release;
                     return k.sum_squares();
                 })
            .def("getLabels",
                 [](const ml::KShapeModel& k) {
                     auto l = std::make_shared<Map>();
                     // Pairs key i with label i, so the model's keys and labels must both be in
                     // series order and have at least series() entries.
                     for (std::size_t i = 0; i < k.series(); ++i) l->put(k.keys()[i], Value(k.labels()[i]));
                     return l;
                 })
            .def("save", [](const ml::KShapeModel& k, H target) { save_model(k, target); });
    register_class(kPkg + "ml.clustering.k_shape.KShapeModel", model);

    // Shared by run and explore. The flag decides what the two counts mean: for a single
    // clustering k_a is the number of clusters and k_b is ignored; for exploration both are passed
    // on. Keys and numbers are moved into the engine call, so the converted input is good for one
    // call only.
    auto run_kshape = [](H mts, bool explore, std::int64_t k_a, std::int64_t k_b, std::int64_t runs, bool eigen,
                         ml::SeedStrategy st) {
        auto s = cluster_input(mts);
        const HandlersAtPolls handlers;  // plain numbers, no engine object
        GilRelease release;
        return explore ? ml::k_shape_explore(std::move(s.keys), std::move(s.values), runs, k_a, k_b, eigen, st)
                       : ml::k_shape(std::move(s.keys), std::move(s.values), k_a, runs, eigen, st);
    };
    py::class_<Pivunak>(kshape, "Pivunak", "k-Shape clustering of the series of a multi-series.")
        .def_static("run",
                    [run_kshape](H mts, H k, H runs, H eigen, ml::SeedStrategy st) {
                        // The zero fills the second count, which a single run does not use. A call
                        // with k = 3 and runs = 5 reaches k_shape as 3, 5.
                        return run_kshape(mts, false, integer_arg(k, "k_clusters"), 0, integer_arg(runs, "num_runs"),
                                          switch_arg(eigen, "use_eigen"), st);
                    })
        .def_static("explore", [run_kshape](H mts, H runs, H k_hi, H k_lo, H eigen, ml::SeedStrategy st) {
            // The order changes twice on the way: explore takes runs before the counts, run_kshape
            // takes them after, and k_shape_explore wants them first again. So explore(mts, 10, 8,
            // 2, ...) arrives as runs 10, k_a 8, k_b 2.
            return run_kshape(mts, true, integer_arg(k_hi, "the cluster count"), integer_arg(k_lo, "the cluster count"),
                              integer_arg(runs, "num_runs"), switch_arg(eigen, "use_eigen"), st);
        });

    py::class_<ClusteringConnector>(clustering, "PythonConnector", "Text form of clustering models.")
        .def_static("serializeNubrosta",
                    [](H model) {
                        // The shared pointer keeps the model alive while the text is built without
                        // the GIL.
                        auto k = engine_object<ml::KShapeModel>(model, "an engine k-Shape model");
                        GilRelease release;
                        return k->serialize();
                    })
        .def_static("deserializeNubrosta", [](const std::string& text) {
            // The text is already a C++ string converted by pybind11, so parsing needs no Python
            // object.
            GilRelease release;
            return ml::KShapeModel::deserialize(text);
        });

    // --- TF-IDF -----------------------------------------------------------------------------
    auto tfidf =
        py::class_<ml::TfIdfModel, Object, std::shared_ptr<ml::TfIdfModel>>(pirvodal, "Pirvodal",
                                                                            "A TF-IDF model over anchored windows.")
            .def_static("fit",
                        [](H data, H labels, H anchor, H ld, H rd, H keys, H repl) {
                            // Data and labels are dereferenced in the call below, so neither may
                            // be None, unlike in the curation requests. Only the anchor may be
                            // None; it is passed on as a pointer that can be null.
                            auto d = multi_series(data);
                            auto l = multi_series(labels);
                            auto a = filter(anchor);
                            const double lv = real_arg(ld, "left_delta"), rv = real_arg(rd, "right_delta");
                            const auto k = key_texts(keys);
                            const bool wr = truth_arg(repl);
                            // Placed after the last conversion: everything above reads Python
                            // objects, while the fit works on engine objects, numbers and texts.
                            GilRelease release;
                            return ml::fit_tfidf(*d, *l, a, lv, rv, k, wr);
                        })
            .def("predict",
                 [](const ml::TfIdfModel& t, H terms) { return to_py(t.predict(term_counts(terms), Value())); })
            .def("predict",
                 [](const ml::TfIdfModel& t, H terms, H fallback) {
                     // The engine is asked with a null default, so a null result means that no
                     // prediction was made. The fallback is then returned as the very same Python
                     // object, without a conversion to an engine value and back, which could
                     // change its type.
                     const Value r = t.predict(term_counts(terms), Value());
                     return r.is_null() ? py::reinterpret_borrow<py::object>(fallback) : to_py(r);
                 })
            .def("getWeight",
                 [](const ml::TfIdfModel& t, H doc, H term) { return t.weight(from_py(doc), from_py(term)); })
            .def("getTermFreq",
                 [](const ml::TfIdfModel& t, H doc, H term) { return t.term_frequency(from_py(doc), from_py(term)); })
            .def("getDocFreq", [](const ml::TfIdfModel& t, H term) { return t.document_frequency(from_py(term)); });
    register_class(kPkg + "ml.pirvodal.Pirvodal", tfidf);

    // --- sequence and item-set holders, matchers ---------------------------------------------
    auto seq = py::class_<ml::ItemSetSequence, Object, std::shared_ptr<ml::ItemSetSequence>>(
                   seq_containers, "ItemSetSequence", "An ordered sequence of item sets.")
                   .def(py::init([](H sets) {
                            std::vector<std::vector<Value>> out;
                            // Two levels are checked: the outer argument must be a sequence, and
                            // each of its items must be an engine list after conversion. For
                            // example, [["a", "b"], ["c"]] gives two item sets, while ["a"] fails
                            // because "a" is not a list.
                            for (const Value& s : items(sets, "the item sets")) {
                                auto l = s.object_as<List>();
                                if (!l) throw TypeMismatch("every item set must be a list, got " + s.to_string());
                                out.push_back(l->values());
                            }
                            return std::make_shared<ml::ItemSetSequence>(std::move(out));
                        }),
                        py::arg("itemsets"))
                   .def("itemsets", [](const ml::ItemSetSequence& s) {
                       auto l = std::make_shared<List>();
                       // New lists are built on each call, so appending to a returned list does
                       // not add an item to the sequence.
                       for (const auto& set : s.itemsets) l->items.emplace_back(std::make_shared<List>(set));
                       return l;
                   });
    register_class(kPkg + "ml.sequence_mining.containers.ItemSetSequence", seq);

    auto dur = py::class_<ml::DurationStatistics, Object, std::shared_ptr<ml::DurationStatistics>>(
                   set_containers, "DurationStatistics", "Statistics of match durations.")
                   .def(py::init([](H durations) {
                            std::vector<double> d;
                            // There is no null branch as in profile_values: a missing duration is
                            // an error here and does not turn into NaN.
                            for (const Value& v : items(durations, "the durations")) {
                                if (!v.is_number())
                                    throw TypeMismatch("durations must be numbers, got " + v.to_string());
                                d.push_back(v.to_double());
                            }
                            return std::make_shared<ml::DurationStatistics>(d);
                        }),
                        py::arg("durations"))
                   .def("count", [](const ml::DurationStatistics& d) { return d.count; })
                   .def("min", [](const ml::DurationStatistics& d) { return d.min; })
                   .def("max", [](const ml::DurationStatistics& d) { return d.max; })
                   .def("average", [](const ml::DurationStatistics& d) { return d.mean; })
                   .def("standardDeviation", [](const ml::DurationStatistics& d) { return d.sd; });
    register_class(kPkg + "ml.itemset_mining.containers.DurationStatistics", dur);

    auto stats =
        py::class_<ml::DiscriminatoryStatistics, Object, std::shared_ptr<ml::DiscriminatoryStatistics>>(
            set_containers, "DiscriminatoryStatistics", "Statistics of a discriminatory item set or sub-sequence.")
            .def(py::init([](H sl, H sr, H ml_, H mr, H d) {
                     // The four counts must be integers and the last argument an engine
                     // DurationStatistics; None is refused. The duration statistics are shared
                     // with the Python object, not copied.
                     return std::make_shared<ml::DiscriminatoryStatistics>(
                         integer_arg(sl, "original_size_left"), integer_arg(sr, "original_size_right"),
                         integer_arg(ml_, "binary_match_norm_frequency_left"),
                         integer_arg(mr, "binary_match_norm_frequency_right"),
                         engine_object<ml::DurationStatistics>(d, "engine duration statistics"));
                 }),
                 py::arg("original_size_left"), py::arg("original_size_right"),
                 py::arg("binary_match_norm_frequency_left"), py::arg("binary_match_norm_frequency_right"),
                 py::arg("duration_statistics"))
            .def("durationStatistics",
                 [](const ml::DiscriminatoryStatistics& s) {
                     // The const is removed because the class is bound with a shared_ptr to the
                     // non-const type, which is what pybind11 needs to return it. The bound
                     // methods of the result only read.
                     return std::const_pointer_cast<ml::DurationStatistics>(s.durations);
                 })
            .def("originalSizeLeft", [](const ml::DiscriminatoryStatistics& s) { return s.size_left; })
            .def("originalSizeRight", [](const ml::DiscriminatoryStatistics& s) { return s.size_right; })
            .def("binaryMatchNormFrequencyLeft", [](const ml::DiscriminatoryStatistics& s) { return s.matches_left; })
            .def("binaryMatchNormFrequencyRight", [](const ml::DiscriminatoryStatistics& s) { return s.matches_right; })
            .def("coverageLeft", [](const ml::DiscriminatoryStatistics& s) { return s.coverage_left; })
            .def("coverageRight", [](const ml::DiscriminatoryStatistics& s) { return s.coverage_right; })
            .def("lift", [](const ml::DiscriminatoryStatistics& s) { return s.lift; });
    register_class(kPkg + "ml.itemset_mining.containers.DiscriminatoryStatistics", stats);

    auto sub = py::class_<ml::DiscriminatorySubSequence, Object, std::shared_ptr<ml::DiscriminatorySubSequence>>(
                   seq_containers, "DiscriminatorySubSequence", "A discriminatory sub-sequence with its statistics.")
                   .def(py::init([](H id, H s, H st) {
                            // Sequence and statistics are held as shared pointers, so they live on
                            // with the sub-sequence after Python has dropped its own references,
                            // and the accessors below return those same objects.
                            return std::make_shared<ml::DiscriminatorySubSequence>(
                                integer_arg(id, "sequence_id"),
                                engine_object<ml::ItemSetSequence>(s, "an engine item-set sequence"),
                                engine_object<ml::DiscriminatoryStatistics>(st, "engine discriminatory statistics"));
                        }),
                        py::arg("sequence_id"), py::arg("sequence"), py::arg("statistics"))
                   .def("sequence",
                        [](const ml::DiscriminatorySubSequence& s) {
                            return std::const_pointer_cast<ml::ItemSetSequence>(s.sequence);
                        })
                   .def("statistics",
                        [](const ml::DiscriminatorySubSequence& s) {
                            return std::const_pointer_cast<ml::DiscriminatoryStatistics>(s.statistics);
                        })
                   .def("sequenceID", [](const ml::DiscriminatorySubSequence& s) { return s.sequence_id; });
    register_class(kPkg + "ml.sequence_mining.containers.DiscriminatorySubSequence", sub);

    auto eq = py::class_<ml::EqualityMatcher, Object, std::shared_ptr<ml::EqualityMatcher>>(
                  seq_functions, "EqualityMatcher", "Items match when they are equal.")
                  .def(py::init([] { return std::make_shared<ml::EqualityMatcher>(); }));
    register_class(kPkg + "ml.sequence_mining.functions.EqualityMatcher", eq);

    // No constructor is bound on this class: Python obtains its instances from the two factory
    // functions set further down.
    auto matcher =
        py::class_<ml::SequenceMatcher, Object, std::shared_ptr<ml::SequenceMatcher>>(seq_functions, "SequenceMatcher")
            .def("matches", [](const ml::SequenceMatcher& s, H seq_obj) -> py::object {
                auto sq = engine_object<ml::ItemSetSequence>(seq_obj, "an engine item-set sequence");
                // Declared outside the block so that the result outlives the release; the
                // conversion to a Python object below needs the GIL again.
                CollectionPtr r;
                {
                    GilRelease release;
                    r = s.matches(*sq);
                }
                // A null result means that the sequence did not match and becomes None, so callers
                // must test for None before they use the observations.
                return r ? py::cast(std::const_pointer_cast<ObservationCollection>(r)) : py::none();
            });
    // Returns a factory with the lists flag fixed. Both factories build the same C++ class, and
    // the flag is the only difference between them.
    auto make_matcher = [](bool lists) {
        return [lists](H item_matcher, H coll) {
            return std::make_shared<ml::SequenceMatcher>(
                item_matcher_arg(item_matcher),
                engine_object<ObservationCollection>(coll, "an engine observation collection"), lists);
        };
    };
    // These two names are functions, not classes, although they are called like constructors. An
    // isinstance test against them fails in Python; SequenceMatcher is the actual type.
    seq_functions.attr("PythonListMatcher") =
        py::cpp_function(make_matcher(true), py::arg("j_matcher"), py::arg("observations"));
    seq_functions.attr("PythonSingletonMatcher") =
        py::cpp_function(make_matcher(false), py::arg("j_matcher"), py::arg("observations"));
    // Both names are registered for the one bound class, because instances from either factory
    // have that type.
    register_class(kPkg + "ml.sequence_mining.functions.PythonListMatcher", matcher);
    register_class(kPkg + "ml.sequence_mining.functions.PythonSingletonMatcher", matcher);

    // --- java.io ------------------------------------------------------------------------------
    auto fos =
        py::class_<ml::FileOutputStream, Object, std::shared_ptr<ml::FileOutputStream>>(io, "FileOutputStream",
                                                                                        "A file opened for writing.")
            .def(py::init([](H path) { return open_stream(path); }), py::arg("path"))
            .def("write",
                 [](ml::FileOutputStream& s, H data) {
                     // Bytes are written as they are; any other object is first turned into text
                     // with str() and encoded as UTF-8, so 12 is written as the two characters 12.
                     // The copy is made before the release because reading the Python object needs
                     // the GIL.
                     std::string bytes =
                         py::isinstance<py::bytes>(data) ? data.cast<std::string>() : py::str(data).cast<std::string>();
                     GilRelease release;
                     s.write(bytes);
                 })
            // A write that waits for the file (a FIFO whose reader is another Python thread) holds
            // the stream's lock: what waits for that lock lets the other threads run meanwhile.
            .def("flush", &ml::FileOutputStream::flush, py::call_guard<GilRelease>())
            .def("close", &ml::FileOutputStream::close, py::call_guard<GilRelease>())
            .def("isClosed", &ml::FileOutputStream::closed, py::call_guard<GilRelease>());
    register_class("java.io.FileOutputStream", fos);
}

}  // namespace varnex::bindings
