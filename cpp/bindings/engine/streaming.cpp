// Streams: engine streams and keyed streams, their segment connector, observation streams,
// optionals, pull readers and sinks over Python objects, and the writer of keyed series.
// Blocking calls release the GIL and let Python signals through; readers and sinks take the GIL
// once per batch.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>

#include "common/engine_args.hpp"
#include "common/methods.hpp"
#include "varnex/engine/streaming/stream.hpp"
#include "varnex/engine/streaming/writer.hpp"
#include "varnex/engine/transforms/expressions.hpp"

namespace varnex::bindings {

namespace st = varnex::engine::streaming;

namespace {

const std::string kPkg = std::string(kEnginePackage) + ".streaming.";

// Lets Python signals (Ctrl-C) end a blocking wait.
void check_signals() {
    Gil gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Callers inside blocking engine calls, and whether the interpreter is exiting.
std::atomic<int> g_inside{0};
std::atomic<bool> g_exiting{false};

// The library's EndOfStream class, looked up with the GIL held before any blocking call and kept
// for the life of the process. The exception translator only reads it: a daemon thread that ran
// Python there (an import) while the interpreter is being finalised would be ended by the
// interpreter while the engine's exception is being handled, which aborts the process.
PyObject* end_of_stream_class() {
    static PyObject* cls = nullptr;
    if (!cls) {
        py::object found = py::module_::import("varnex_ts_libs.deps.tivra.exceptions").attr("EndOfStream");
        cls = found.release().ptr();
    }
    return cls;
}

// A copy of the exception `stored` of the same type, arguments, attributes, cause and context, or
// None where none can be made. `copy.copy` keeps the fields of the built-in exceptions; one whose
// constructor takes other arguments than those it keeps is made without its constructor.
py::object exception_copy(py::handle stored) {
    const py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(stored.ptr()));
    py::object fresh;
    try {
        fresh = py::module_::import("copy").attr("copy")(stored);
    } catch (py::error_already_set&) {
        try {
            fresh = type.attr("__new__")(type);
            fresh.attr("args") = stored.attr("args");
            fresh.attr("__dict__").attr("update")(stored.attr("__dict__"));
        } catch (py::error_already_set&) {
            return py::none();
        }
    }
    if (!fresh.get_type().is(type)) return py::none();
    for (const char* name : {"__cause__", "__context__", "__suppress_context__"}) fresh.attr(name) = stored.attr(name);
    return fresh;
}

// Sets the Python error to a copy of the exception `stored` that a pipeline keeps, or to `stored`
// itself where no copy can be made. A raise sets the traceback of the exception it raises to the
// frames that it passes, and those hold the caller's handles of the pipeline: the pipeline's own
// exception would hold the pipeline, its queue and the caller's frames in a cycle that the garbage
// collector cannot see through the engine, so that every failed stream would stay in memory.
void raise_anew(py::handle stored) {
    py::object fresh;
    try {
        fresh = run_python([&] { return exception_copy(stored); });
    } catch (py::error_already_set&) {
        fresh = py::none();
    }
    const py::handle raised = fresh.is_none() ? stored : py::handle(fresh);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
}

// Runs a blocking engine call with the GIL released. The failure of a pipeline reaches every
// caller as the same stored exception, so a Python one is raised anew for each of them. Once the
// interpreter exits, every pipeline has stopped and nothing waits: the GIL is kept, so that no
// thread has to take it back while the interpreter is being finalised.
template <class F>
auto blocking(F&& body) {
    end_of_stream_class();
    try {
        if (g_exiting) return body();
        ++g_inside;
        struct Leave {
            ~Leave() { --g_inside; }  // runs with the GIL held again
        } leave;
        return released(std::forward<F>(body));
    } catch (const py::error_already_set& e) {
        raise_anew(e.value());
        throw py::error_already_set();
    }
}

// A time tick handed over from Python: an integer, or a float that holds one.
std::int64_t tick_of(PyObject* h) {
    if (PyLong_CheckExact(h)) {
        int overflow = 0;
        const long long t = PyLong_AsLongLongAndOverflow(h, &overflow);
        if (!overflow) return t;
    }
    return integer_arg(h, "a time tick");
}

// One observation from what a reader's parse gave: a (tick, value) pair, an engine observation or
// a library one (its `_j_observation`). Nothing for the end marker.
std::optional<std::pair<std::int64_t, Value>> observation_of(py::handle o) {
    PyObject* p = o.ptr();
    if (PyTuple_Check(p) && PyTuple_GET_SIZE(p) == 2)
        return std::make_pair(tick_of(PyTuple_GET_ITEM(p, 0)), from_py(PyTuple_GET_ITEM(p, 1)));
    if (py::isinstance<Observation>(o)) {
        check_constructed(o);
        const auto& obs = o.cast<const Observation&>();
        return std::make_pair(obs.tick, obs.value);
    }
    if (py::isinstance<st::EndOfSource>(o)) return std::nullopt;
    if (!py::isinstance<Object>(o) && py::hasattr(o, "_j_observation")) {
        NestingGuard guard;  // an object whose `_j_observation` leads back to itself
        return observation_of(o.attr("_j_observation"));
    }
    throw TypeMismatch("a reader must give observations, got " + type_name(o));
}

// The parse operations that hand a message back as it is: the engine then takes the messages
// without calling them. They are looked up once, by imports that may let other threads take the
// GIL meanwhile (the store has those wait without holding it).
bool parses_as_is(py::handle reader) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::vector<py::object>> store;
    const auto& identities =
        store
            .call_once_and_store_result([] {
                std::vector<py::object> v;
                const char* classes[][2] = {{"varnex_ts_libs.deps.tivra.data_structures.io.PullMovakrinReader",
                                             "PullMovakrinReader"},
                                            {"varnex_ts_libs.deps.tivra.data_structures.io.PullMervolantReader",
                                             "PullMervolantReader"},
                                            {"varnex_ts_libs.deps.tivra.data_structures.io.Mavorelin", "Mavorelin"}};
                for (const auto& c : classes) {
                    try {
                        v.push_back(py::module_::import(c[0]).attr(c[1]).attr("parse"));
                    } catch (py::error_already_set&) {
                    }
                }
                return v;
            })
            .get_stored();
    py::object dict = py::getattr(reader, "__dict__", py::none());
    if (!dict.is_none() && dict.contains("parse")) return false;
    py::object parse = py::getattr(py::type::of(reader), "parse", py::none());
    for (const auto& f : identities)
        if (parse.is(f)) return true;
    return false;
}

// A Python pull reader: poll() gives a batch of messages, parse(message) one observation each
// (keyed readers: a key and an observation, as an engine pair or a tuple), or the end marker.
class PyPullReader : public st::Reader, private PyHolder {
public:
    PyPullReader(py::object reader, bool keyed)
        : PyHolder(std::move(reader)), keyed_(keyed), as_is_(parses_as_is(obj)) {}

    bool read(st::Batch& out) override {
        CallerGil gil;
        const py::object poll = obj.attr("poll");
        py::object messages = call_python(poll, {});
        if (messages.is_none()) return true;
        py::object parse = obj.attr("parse");
        // Its own tuple of the messages: parse may change the sequence that poll gave.
        const py::tuple items = sequence_items(messages, "a reader's poll must give a sequence");
        const std::size_t n = items.size();
        out.ticks.reserve(out.ticks.size() + n);
        out.values.reserve(out.values.size() + n);
        for (py::handle item : items) {
            py::object o = as_is_ ? py::reinterpret_borrow<py::object>(item) : call_python(parse, {item});
            // A library observation's engine form is a property: Python code (run_python).
            if (!run_python([&] { return keyed_ ? take_keyed(o, out) : take(o, out); })) return false;
        }
        return true;
    }

private:
    // False for the end marker.
    static bool take(py::handle o, st::Batch& out) {
        auto obs = observation_of(o);
        if (!obs) return false;
        out.add(obs->first, std::move(obs->second));
        return true;
    }
    static bool take_keyed(py::handle o, st::Batch& out) {
        PyObject* p = o.ptr();
        Value key;
        py::object inner;
        if (PyTuple_Check(p) && PyTuple_GET_SIZE(p) == 2) {
            key = from_py(PyTuple_GET_ITEM(p, 0));
            inner = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1));
        } else if (py::isinstance<Pair>(o)) {
            check_constructed(o);
            const auto& pair = o.cast<const Pair&>();
            key = pair.left;
            inner = to_py(pair.right);
        } else if (!observation_of_end(o)) {
            throw TypeMismatch("a keyed reader must give (key, observation) pairs, got " + type_name(o));
        } else {
            return false;
        }
        auto obs = observation_of(inner);
        if (!obs) throw TypeMismatch("a keyed reader gave the end marker as an observation");
        out.add(std::move(key), obs->first, std::move(obs->second));
        return true;
    }
    // The end marker (engine or library form).
    static bool observation_of_end(py::handle o) {
        if (py::isinstance<st::EndOfSource>(o)) return true;
        return !py::isinstance<Object>(o) && py::hasattr(o, "_j_observation") &&
               py::isinstance<st::EndOfSource>(o.attr("_j_observation"));
    }

    bool keyed_, as_is_;
};

// Library collections of a batch: one view, or a dictionary key -> view.
py::object views_of(const st::Batch& b, bool keyed) {
    if (!keyed) return library_view(st::collection_of(b.ticks, b.values, nullptr));
    std::vector<Value> order;
    std::vector<std::pair<std::vector<std::int64_t>, std::vector<Value>>> parts;
    std::unordered_map<Value, std::size_t, ValueHash, KeyEqual> where;
    for (std::size_t i = 0; i < b.size(); ++i) {
        auto [it, fresh] = where.emplace(b.keys[i], parts.size());
        if (fresh) {
            order.push_back(b.keys[i]);
            parts.emplace_back();
        }
        parts[it->second].first.push_back(b.ticks[i]);
        parts[it->second].second.push_back(b.values[i]);
    }
    py::dict d;
    for (std::size_t g = 0; g < parts.size(); ++g)
        put_engine_key(d, order[g],
                       library_view(st::collection_of(std::move(parts[g].first), std::move(parts[g].second), nullptr)));
    return std::move(d);
}

// A Python sink: dump(observations) or dump({key: observations}).
class PySink : public st::Sink, private PyHolder {
public:
    explicit PySink(py::object sink) : PyHolder(std::move(sink)) {}
    void dump(const st::Batch& b, bool keyed) override {
        CallerGil gil;
        const py::object dump = obj.attr("dump"), views = views_of(b, keyed);
        call_python(dump, {views});
    }
};

// A function argument of a stage. A proxy over an engine function (an expression, a filter
// function, the default join) runs natively, without the GIL; a Python function is entered once
// per batch.
template <class I>
col::Fn<I> stage_fn(py::handle h, const char* kind, const char* what) {
    std::optional<py::object> inner = proxied(h, {kind});
    py::handle target = inner ? py::handle(*inner) : h;
    if (py::isinstance<Object>(target)) {
        ObjectPtr obj = target.cast<ObjectPtr>();
        if (auto f = std::dynamic_pointer_cast<const I>(obj)) return {f, nullptr};
        if constexpr (std::is_same_v<I, FilterFunction>)
            if (auto e = std::dynamic_pointer_cast<const expr::Expression>(obj)) return {expr::to_filter(e), nullptr};
    }
    if (inner) return {std::make_shared<PyValueFn>(*inner), gil_gate()};
    throw TypeMismatch(std::string("expected ") + what + ", got " + type_name(h));
}

col::UnaryFn stage_unary(py::handle h) {
    return stage_fn<UnaryFunction>(h, "UnaryMapFunction", "a UnaryMapFunction proxy or an engine function");
}
col::BinaryFn stage_binary(py::handle h) {
    return stage_fn<BinaryFunction>(h, "BinaryMapFunction", "a BinaryMapFunction proxy or an engine function");
}
col::FilterFn stage_filter(py::handle h) {
    return stage_fn<FilterFunction>(h, "FilterFunction",
                                    "a FilterFunction proxy, an engine filter function or an expression");
}

// Interpolators of streams: None and the engine's nullify fill with null and need no later value.
col::Interp stream_interp(py::handle h) {
    if (h.is_none()) return {};
    if (py::isinstance<Object>(h) && dynamic_cast<const transforms::NullifyInterpolator*>(h.cast<ObjectPtr>().get()))
        return {};
    return interp_arg(h);
}

// An anchor of segmentByAnchor: a FilterFunction proxy, an engine filter function or expression,
// or a Python callable as it is.
col::FilterFn anchor_arg(py::handle h) {
    if (proxied(h, {"FilterFunction"}) || py::isinstance<Object>(h)) return stage_filter(h);
    if (PyCallable_Check(h.ptr())) {
        return {std::make_shared<PyValueFn>(py::reinterpret_borrow<py::object>(h)), gil_gate()};
    }
    throw TypeMismatch(
        "expected a filter (a function, a FilterFunction proxy, an engine filter function or an expression), got " +
        type_name(h));
}

const st::Stream& stream_arg(py::handle h) {
    if (!py::isinstance<st::Stream>(h)) throw TypeMismatch("expected an engine stream, got " + type_name(h));
    return h.cast<const st::Stream&>();
}

// The results of a stream as an engine series (keyed: multi-series).
py::object results(const st::Stream& s, const st::Batch& b) {
    if (s.keyed()) return py::cast(s.multi_series_of(b));
    return py::cast(s.series_of(b));
}

std::shared_ptr<st::Stream> from_reader(py::handle proxy, py::handle trs, bool keyed) {
    const char* kind = keyed ? "JavaPullMervolantReader" : "JavaPullMovakrinReader";
    auto reader = proxied(proxy, {kind});
    if (!reader) throw TypeMismatch(std::string("expected a ") + kind + " proxy, got " + type_name(proxy));
    return st::Stream::from_reader(std::make_shared<PyPullReader>(*reader, keyed), keyed, trs_arg(trs));
}

// The writer, with the Python forms of its encoders (handed to a caller's write format).
class PyWriter : public st::MultiTimeSeriesWriter {
public:
    using MultiTimeSeriesWriter::MultiTimeSeriesWriter;
    std::shared_ptr<PyHolder> value_fn, key_fn;
};

// A Python callable for an encoder: the wrapped function of a proxy, or the engine function.
std::shared_ptr<PyHolder> python_encoder(py::handle h, const col::UnaryFn& f) {
    if (auto o = proxied(h, {"UnaryMapFunction"}); o && !py::isinstance<Object>(*o))
        return std::make_shared<PyHolder>(*o);
    auto engine = f.f;
    return std::make_shared<PyHolder>(
        py::cpp_function([engine](py::handle v) { return to_py(engine->apply(from_py(v))); }));
}

}  // namespace

void bind_streaming(py::module_& m) {
    ensure_object_bound(m);
    auto streaming = submodule(m, "time_series.streaming");
    auto utils = submodule(m, "time_series.streaming.utils");
    auto io = submodule(m, "time_series.streaming.io");
    auto util = submodule(m, "java.util");

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const st::EndOfStream& e) {
            PyErr_SetString(end_of_stream_class(), e.what());
        }
    });

    m.def(
        "set_stream_capacity",
        [](py::handle n) {
            const std::int64_t k = integer_arg(n, "the capacity");
            if (k < 1) throw InvalidArgument("the capacity must be at least 1");
            st::set_capacity(static_cast<std::size_t>(k));
        },
        "Sets how many observations a stream output or partition queue holds (for outputs made afterwards).");
    m.def("stream_capacity", &st::capacity, "How many observations a stream output holds.");
    m.def("stream_threads", &st::running_threads, "Engine threads of pipelines still running.");
    m.def(
        "shutdown_streams",
        [](std::int64_t timeout_ms) {
            GilRelease release;
            return st::shutdown(timeout_ms);
        },
        py::arg("timeout_ms") = 10000,
        "Stops every pipeline and waits for its threads; true when they all ended. Called from a "
        "stream's callback, it waits for the other threads (the callback's own ends once it returns).");
    // At exit every pipeline stops and no caller is left waiting inside the engine. Engine threads
    // end at once, but for those in a caller's Python code, which nothing can cut short: they are
    // left as daemon threads are, and one that takes the GIL back once the interpreter is being
    // finalised parks for good (park_for_good).
    // The callers that wait in the parent of a fork do not exist in the child.
    pthread_atfork(nullptr, nullptr, [] { g_inside = 0; });
    // A thread that drops a stream holds the GIL; an engine thread may hold the stream's lock while
    // it needs the GIL (to compare Python keys), so the dropping thread gives the GIL up while it
    // waits for that lock. Not once the interpreter exits: then a thread other than the main one
    // would be ended when it takes the GIL back.
    st::set_let_go(
        []() -> void* {
            if (g_exiting.load() || !PyGILState_Check()) return nullptr;
            return PyEval_SaveThread();
        },
        [](void* state) {
            try {
                PyEval_RestoreThread(static_cast<PyThreadState*>(state));
            } catch (abi::__forced_unwind&) {
                park_for_good();
            }
        });
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        g_exiting = true;
        GilRelease release;
        st::halt_all();
        for (int i = 0; i < 10000 && g_inside.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));

    auto end = py::class_<st::EndOfSource, Object, std::shared_ptr<st::EndOfSource>>(
        streaming, "EndOfSource", "The marker that ends a reader's source.");
    end.attr("INSTANCE") = st::EndOfSource::instance();
    register_class(kPkg + "EndOfSource", end);

    auto optional = py::class_<st::OptionalValue, Object, std::shared_ptr<st::OptionalValue>>(util, "Optional")
                        .def("isPresent", &st::OptionalValue::present)
                        .def("get", [](const st::OptionalValue& o) { return to_py(o.get()); });
    register_class("java.util.Optional", optional);

    auto kobs =
        py::class_<st::KeyedObservation, Object, std::shared_ptr<st::KeyedObservation>>(streaming, "KeyedObservation")
            .def("getTimeTick", [](const st::KeyedObservation& o) { return o.tick; })
            .def("getValue", [](const st::KeyedObservation& o) { return o.value; });
    register_class(kPkg + "KeyedObservation", kobs);

    auto iter =
        py::class_<st::ObservationIterator, Object, std::shared_ptr<st::ObservationIterator>>(streaming,
                                                                                              "ObservationIterator")
            .def("next", [](const st::ObservationIterator& it) {
                Value v = blocking([&] { return it.next(check_signals); });
                return to_py(v);
            });
    register_class(kPkg + "ObservationIterator", iter);

    auto obs_stream =
        py::class_<st::ObservationStream, Object, std::shared_ptr<st::ObservationStream>>(streaming,
                                                                                          "ObservationStream")
            .def("poll",
                 [](const st::ObservationStream& s) {
                     return to_py(blocking([&] { return s.poll(0, check_signals); }));
                 })
            .def("poll",
                 [](const st::ObservationStream& s, py::handle interval) {
                     const std::int64_t ms = integer_arg(interval, "the polling interval");
                     return to_py(blocking([&] { return s.poll(ms, check_signals); }));
                 })
            .def("peek", [](const st::ObservationStream& s) { return blocking([&] { return s.peek(); }); })
            .def("iterator", [](std::shared_ptr<st::ObservationStream> s) {
                return std::make_shared<st::ObservationIterator>(std::move(s));
            });
    register_class(kPkg + "ObservationStream", obs_stream);
    register_class(kPkg + "KeyedObservationStream", obs_stream);

    auto stream =
        py::class_<st::Stream, Object, std::shared_ptr<st::Stream>>(streaming, "StreamTimeSeries",
                                                                    "A stream of one series or of keyed series.");
    streaming.attr("StreamMultiTimeSeries") = stream;
    register_class(kPkg + "StreamTimeSeries", stream);
    register_class(kPkg + "StreamMultiTimeSeries", stream);

    stream
        .def_static(
            "fromReader", [](py::handle proxy, py::handle trs) { return from_reader(proxy, trs, false); },
            py::arg("reader"), py::arg("trs") = py::none(),
            "A single-series stream over a JavaPullMovakrinReader proxy.")
        .def_static(
            "fromKeyedReader", [](py::handle proxy, py::handle trs) { return from_reader(proxy, trs, true); },
            py::arg("reader"), py::arg("trs") = py::none(), "A keyed stream over a JavaPullMervolantReader proxy.")
        .def("isKeyed", &st::Stream::keyed)
        .def("getTRS",
             [](const st::Stream& s) -> py::object {
                 if (!s.trs()) return py::none();
                 return py::cast(std::const_pointer_cast<TRS>(s.trs()));
             })
        .def("map", [](const st::Stream& s, py::handle f) { return s.map(stage_unary(f)); })
        .def("mapWithKey", [](const st::Stream& s, py::handle f) { return s.map_with_key(stage_binary(f)); })
        .def("filter", [](const st::Stream& s, py::handle f) { return s.filter(stage_filter(f)); })
        .def("lisvorn", [](const st::Stream& s, py::handle f) { return s.flat_map(stage_unary(f)); })
        .def("fillna", [](const st::Stream& s, py::handle interp,
                          py::handle null_value) { return s.fillna(stream_interp(interp), from_py(null_value)); })
        .def("resample",
             [](const st::Stream& s, py::handle period, py::handle interp) {
                 return s.resample(integer_arg(period, "the periodicity"), stream_interp(interp));
             })
        .def("withTRS",
             [](const st::Stream& s, py::handle trs) {
                 auto t = trs_arg(trs);
                 if (!t) throw TypeMismatch("withTRS needs an engine TRS");
                 return s.with_trs(std::move(t));
             })
        .def("segment",
             [](const st::Stream& s, py::handle window, py::handle step) {
                 return s.segment(integer_arg(window, "the window"), integer_arg(step, "the step"));
             })
        .def("innerJoin",
             [](const st::Stream& s, py::handle right, py::handle f) {
                 return s.join(stream_arg(right), col::JoinKind::Inner, stage_binary(f), {}, {});
             })
        .def("fullJoin",
             [](const st::Stream& s, py::handle right, py::handle f, py::handle li, py::handle ri) {
                 return s.join(stream_arg(right), col::JoinKind::Full, stage_binary(f), stream_interp(li),
                               stream_interp(ri));
             })
        .def("intervalJoin",
             [](const st::Stream& s, py::handle right, py::handle f, py::handle ld, py::handle rd) {
                 return s.interval_join(stream_arg(right), stage_filter(f), integer_arg(ld, "left_delta"),
                                        integer_arg(rd, "right_delta"));
             })
        .def("partition",
             [](const st::Stream& s, py::handle n, py::handle interval) {
                 return s.partition(integer_arg(n, "the number of partitions"),
                                    integer_arg(interval, "the polling interval"));
             })
        .def("addSink",
             [](const st::Stream& s, py::handle proxy) {
                 const char* kind = s.keyed() ? "JavaLurivask" : "JavaDataSink";
                 auto sink = proxied(proxy, {kind});
                 if (!sink) throw TypeMismatch(std::string("expected a ") + kind + " proxy, got " + type_name(proxy));
                 return s.add_sink(std::make_shared<PySink>(*sink));
             })
        .def("run", [](const st::Stream& s) { blocking([&] { s.run(check_signals); }); })
        .def("poll", [](const st::Stream& s) { return results(s, blocking([&] { return s.poll(0, check_signals); })); })
        .def("poll",
             [](const st::Stream& s, py::handle interval) {
                 const std::int64_t ms = integer_arg(interval, "the polling interval");
                 return results(s, blocking([&] { return s.poll(ms, check_signals); }));
             })
        .def("peek",
             [](const st::Stream& s) {
                 auto b = blocking([&] { return s.peek(); });
                 if (!b) return std::make_shared<st::OptionalValue>();
                 return std::make_shared<st::OptionalValue>(from_py(results(s, *b)));
             })
        .def("toObservationStream",
             [](const st::Stream& s) { return blocking([&] { return s.observation_stream(); }); })
        .def("toLotravin", [](const st::Stream& s) { return blocking([&] { return s.observation_stream(); }); });
    // The one-sided joins take the interpolator of the side that may miss a value.
    auto one_sided = [&stream](const char* name, col::JoinKind kind, bool interp_right) {
        stream.def(name, [kind, interp_right](const st::Stream& s, py::handle right, py::handle f, py::handle interp) {
            const col::Interp i = stream_interp(interp);
            return interp_right ? s.join(stream_arg(right), kind, stage_binary(f), {}, i)
                                : s.join(stream_arg(right), kind, stage_binary(f), i, {});
        });
    };
    one_sided("leftJoin", col::JoinKind::Left, true);
    one_sided("leftOuterJoin", col::JoinKind::LeftOuter, true);
    one_sided("rightJoin", col::JoinKind::Right, false);
    one_sided("rightOuterJoin", col::JoinKind::RightOuter, false);

    py::object connector = static_class(utils, "PythonConnector");
    connector.attr("segmentByTime") =
        py::staticmethod(py::cpp_function([](py::handle s, py::handle window, py::handle step) {
            return stream_arg(s).segment_by_time(integer_arg(window, "the window"), integer_arg(step, "the step"));
        }));
    connector.attr("segmentByAnchor") =
        py::staticmethod(py::cpp_function([](py::handle s, py::handle anchor, py::handle ld, py::handle rd) {
            return stream_arg(s).segment_by_anchor(anchor_arg(anchor), integer_arg(ld, "left_delta"),
                                                   integer_arg(rd, "right_delta"));
        }));
    connector.attr("segmentByAutoClockTime") =
        py::staticmethod(py::cpp_function([](py::handle s, py::handle min_size, py::handle clock, py::handle factor) {
            std::vector<std::int64_t> times;
            for (py::handle c : clock) times.push_back(integer_arg(c, "a clock time"));
            return stream_arg(s).segment_by_clock_times(integer_arg(min_size, "min_sample_size"), std::move(times),
                                                        integer_arg(factor, "the factor"));
        }));

    auto writer = py::class_<PyWriter, Object, std::shared_ptr<PyWriter>>(
                      io, "MultiTimeSeriesWriter", "Writes keyed series to an object file or a caller's format.")
                      .def(py::init([](py::handle series) {
                               if (!py::isinstance<MultiTimeSeries>(series))
                                   throw TypeMismatch("expected an engine multi-series, got " + type_name(series));
                               return std::make_shared<PyWriter>(series.cast<std::shared_ptr<MultiTimeSeries>>());
                           }),
                           py::arg("series"))
                      .def("encodeValue",
                           [](PyWriter& w, py::handle f) {
                               auto fn = stage_unary(f);
                               w.value_fn = python_encoder(f, fn);
                               w.encode_value(std::move(fn));
                           })
                      .def("encodeKey",
                           [](PyWriter& w, py::handle f) {
                               auto fn = stage_unary(f);
                               w.key_fn = python_encoder(f, fn);
                               w.encode_key(std::move(fn));
                           })
                      .def("option", [](PyWriter& w, py::handle key,
                                        py::handle value) { w.option(from_py(key), from_py(value)); })
                      .def("objectFile",
                           [](const PyWriter& w, py::handle path) {
                               const std::string p = file_path_arg(path);
                               released([&] { w.object_file(p); });
                           })
                      .def("save", [](const PyWriter& w, py::handle proxy) {
                          auto format = proxied(proxy, {"JavaMultiMolvendra"});
                          if (!format)
                              throw TypeMismatch("expected a JavaMultiMolvendra proxy, got " + type_name(proxy));
                          std::vector<std::pair<Value, CollectionPtr>> series;
                          released([&] {
                              for (const auto& [k, ts] : w.series()->entries())
                                  series.emplace_back(k, ts->materialize());
                          });
                          py::dict observations, options;
                          for (const auto& [k, c] : series) put_engine_key(observations, k, library_view(c));
                          for (const auto& [k, v] : w.options()) put_engine_key(options, k, to_py(v));
                          py::object str = py::module_::import("builtins").attr("str");
                          format->attr("write")(observations, w.key_fn ? w.key_fn->obj : str,
                                                w.value_fn ? w.value_fn->obj : str, options);
                      });
    register_class(kPkg + "io.MultiTimeSeriesWriter", writer);
}

}  // namespace varnex::bindings
