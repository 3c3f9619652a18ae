// Values crossing the boundary, engine lists/maps/sets/arrays, the class registry and errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "engine_py.hpp"
#include "common/checked_arrays.hpp"
#include "common/errors.hpp"
#include "common/methods.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::bindings {

namespace {

// Iteration over a snapshot of a large container's values: each value becomes a Python object only
// when it is reached, so a walk over a large list, map or set holds one converted element at a time
// on the Python side (the snapshot itself is engine values, taken once under the container's lock).
struct ValueIterator {
    // Taken over by value, so later changes to the container neither show up in the walk nor
    // disturb it.
    std::vector<Value> items;
    // Position of the next element to hand out. `__next__` checks it against `items.size()` before
    // raising it, so it stops at the size and an exhausted iterator keeps reporting its end.
    std::size_t next = 0;
};

// Snapshots of at most this many values are converted at once and walked by a Python tuple's
// iterator instead: the end of a ValueIterator is a C++ exception, whose throw and translation cost
// some microseconds, far more than converting a short list (a vector value of a series).
constexpr std::size_t kConvertedAtOnce = 256;

// Both branches give Python an iterator that no longer depends on the container. With 256 values
// or fewer they are all converted here, so a conversion error surfaces when the iteration starts;
// with 257 or more each one is converted in `__next__`, and an error surfaces at that element.
py::object snapshot_iterator(std::vector<Value> items) {
    if (items.size() > kConvertedAtOnce) return py::cast(ValueIterator{std::move(items)});
    py::tuple converted(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) converted[i] = to_py(items[i]);
    return py::iter(converted);
}

// The map stores bare handles, which hold no reference, so a registered class has to be kept alive
// elsewhere, as by the module that defines it. The map is never deleted, so no static destructor
// runs on it at exit.
std::unordered_map<std::string, py::handle>& registry() {
    static auto* r = new std::unordered_map<std::string, py::handle>();  // lives as long as the process
    return *r;
}

// A Python object carried by the engine. Its reference is dropped under the GIL; its own __eq__,
// __hash__ and __str__ may run on any thread (run_python).
class PyForeign : public Foreign {
public:
    explicit PyForeign(py::object o) : obj(std::move(o)) {}
    ~PyForeign() override { drop_reference(obj); }
    // Compares by Python's `==`, but only with another carried Python object: against an engine
    // list or any other engine object the answer is false without running Python code. An `__eq__`
    // that raises counts as unequal, so no Python error escapes into an engine container that
    // compares its keys.
    bool equals(const Object& other) const override {
        const auto* o = dynamic_cast<const PyForeign*>(&other);
        if (o == nullptr) return false;
        Gil gil;
        try {
            return run_python([&] { return obj.equal(o->obj); });
        } catch (py::error_already_set&) {
            return false;
        }
    }
    // An object that Python cannot hash, such as a `set`, falls back to the hash of its address.
    // That keeps the hash stable for one and the same object, while two separate but equal
    // unhashable objects will normally hash differently.
    std::size_t hash() const override {
        Gil gil;
        try {
            return static_cast<std::size_t>(run_python([&] { return py::hash(obj); }));
        } catch (py::error_already_set&) {
            return std::hash<const void*>{}(obj.ptr());
        }
    }
    // There is no fallback here as in `equals` and `hash`: an error raised by the object's
    // `__str__` leaves this method, and callers have to expect it.
    std::string to_string() const override {
        Gil gil;
        return run_python([&] { return py::str(obj).cast<std::string>(); });
    }
    // The object itself rather than a copy, so that `to_py` returns the very object that `from_py`
    // was given.
    py::object obj;
};

// The three scalar types let `from_py` recognise numpy scalars, which are for the most part no
// subclasses of Python's own bool, int and float; `asarray` is the one entry through which
// `as_array` reads array-like input.
struct NumpyRefs {
    py::object integer, floating, bool_, asarray;
};

// Looked up once; the import may let other threads take the GIL, which the store has wait
// without holding it.
const NumpyRefs& numpy_refs() {
    // A plain function-local static would hold its initialisation guard during the import. If the
    // import let go of the GIL, a second thread could take it and then block on that guard, and
    // neither thread could go on. The store also never destroys its result, so no reference is
    // dropped after the interpreter has shut down.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NumpyRefs> store;
    return store
        .call_once_and_store_result([] {
            auto np = py::module_::import("numpy");
            return NumpyRefs{np.attr("integer"), np.attr("floating"), np.attr("bool_"), np.attr("asarray")};
        })
        .get_stored();
}

// One-dimensional storage shown to Python: `count` elements of `itemsize` bytes each, described by
// `format` in the notation of the buffer protocol. `owner` is what keeps `data` valid, so the view
// may outlive the engine object it was taken from.
struct BufferView {
    std::shared_ptr<const void> owner;
    const void* data;
    std::size_t count;
    std::size_t itemsize;
    std::string format;
};

// Looks for a carried Python object at any depth of nested lists and maps, in map keys as well as
// map values. Those two are the containers that `from_py` builds itself, so a freshly converted
// Python value is searched completely. The walk stops at the first hit.
bool has_foreign(const Value& v) {
    if (!v.is_object()) return false;
    if (dynamic_cast<const Foreign*>(v.as_object().get())) return true;
    // Taken before the recursion, because the data need not be a tree: a list can be added to
    // itself, and the descent would then have no end of its own.
    NestingGuard guard;
    if (auto l = v.object_as<List>()) {
        for (const auto& x : l->values())
            if (has_foreign(x)) return true;
    }
    if (auto m = v.object_as<Map>()) {
        for (const auto& [k, x] : m->entries())
            if (has_foreign(k) || has_foreign(x)) return true;
    }
    return false;
}

// Maps Python's negative positions to engine positions: with n = 3, -1 becomes 2 and 2 stays 2.
// There is no range check, so -4 becomes -1 and is left for the container's `at` to deal with.
std::int64_t py_index(std::int64_t i, std::size_t n) { return i < 0 ? i + static_cast<std::int64_t>(n) : i; }

}  // namespace

// Walks the dotted path one name at a time, creating what is missing and reusing what exists. For
// "java.util" the first pass finds the dot at 4, enters "java" and sets `start` to 5; the second
// finds no dot, enters "util" and ends the loop. Calls that share a prefix therefore meet in the
// same parent module.
py::module_ submodule(py::module_ root, const std::string& dotted) {
    py::module_ m = root;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        const std::size_t dot = dotted.find('.', start);
        const std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (py::hasattr(m, part.c_str()))
            m = m.attr(part.c_str()).cast<py::module_>();
        else
            m = m.def_submodule(part.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return m;
}

// Has to run before any class is bound with `Object` as its base, since pybind11 refuses a base
// type that it does not know yet. The flag makes repeated calls harmless, so each binding function
// may call it first; only the first call's `root` receives the class.
void ensure_object_bound(py::module_& root) {
    static bool bound = false;
    if (bound) return;
    bound = true;
    // An object's text may hold bytes that are no UTF-8 (the path of a file opened by its bytes):
    // they become replacement characters, so that printing the object does not fail.
    auto text = [](const Object& o) {
        const std::string t = o.to_string();
        PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace");
        if (s == nullptr) throw py::error_already_set();
        // The decoder returned a new reference, which is taken over here; borrowing it would leak
        // one string per call.
        return py::reinterpret_steal<py::str>(s);
    };
    py::class_<Object, std::shared_ptr<Object>>(root, "EngineObject", "Base of every engine object.")
        .def("toString", text)
        .def("__str__", text)
        .def("__repr__", text)
        .def("getClassName", &Object::class_name);
}

// A second registration under the same name replaces the first, and one class may stand under
// several names. No reference to `cls` is taken.
void register_class(const std::string& fqcn, py::handle cls) { registry()[fqcn] = cls; }

// Makes `copy.copy` and `copy.deepcopy` return the object itself. That is right only for a class
// whose instances never change after construction; with a mutable one, a change made through the
// "copy" would show in the original. `py::is_method` is needed because a bare built-in function
// stored on a class does not bind `self`, and `deepcopy` calls the method on the instance with
// nothing but the memo.
void share_on_copy(py::handle cls) {
    auto type = py::reinterpret_borrow<py::object>(cls);
    type.attr("__copy__") = py::cpp_function([](py::object self) { return self; }, py::name("__copy__"),
                                             py::is_method(type), "The object itself: it is immutable.");
    type.attr("__deepcopy__") =
        py::cpp_function([](py::object self, py::handle /*memo*/) { return self; }, py::name("__deepcopy__"),
                         py::is_method(type), py::arg("memo"), "The object itself: it is immutable.");
}

// Converts by a chain of type tests whose order matters: the quick C-level checks come first,
// numpy's scalar types after them, and whatever matches nothing is wrapped unchanged in a
// `PyForeign`. The function therefore accepts every type of value; callers that cannot store a
// carried object use `from_py_strict` instead.
Value from_py(py::handle h) {
    PyObject* o = h.ptr();
    if (o == Py_None) return Value();
    // Has to come before the integer test, because Python's bool is a subclass of int and `True`
    // would otherwise arrive as 1.
    if (PyBool_Check(o)) return Value(o == Py_True);
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is both a valid value and the error mark, so only the pending Python error tells them
        // apart.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) return Value(v);
        // An integer outside the 64-bit signed range, such as 2**63, is carried as the Python
        // object and so keeps its exact value instead of being rounded or cut.
        return Value(std::make_shared<PyForeign>(py::reinterpret_borrow<py::object>(h)));
    }
    if (PyFloat_Check(o)) return Value(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        // The length is read along with the text, so a string with a NUL character inside is kept
        // whole. A string that has no UTF-8 form, such as one with a lone surrogate, makes the
        // call fail, and the Python error is passed on.
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s == nullptr) throw py::error_already_set();
        return Value(std::string(s, static_cast<std::size_t>(n)));
    }
    if (py::isinstance<Object>(h)) {
        check_constructed(h);
        // The engine object is passed on by its shared pointer: a list put inside another list
        // stays the same list, and later changes to it are seen from both places.
        return Value(h.cast<ObjectPtr>());
    }
    const auto& np = numpy_refs();
    if (py::isinstance(h, np.bool_)) return Value(PyObject_IsTrue(o) == 1);
    // Goes through a Python int so that the 64-bit rule above applies here too: a numpy uint64 of
    // 2**63 ends up as a carried Python int, a smaller one as an engine integer.
    if (py::isinstance(h, np.integer)) return from_py(py::int_(py::reinterpret_borrow<py::object>(h)));
    if (py::isinstance(h, np.floating)) return Value(py::float_(py::reinterpret_borrow<py::object>(h)).cast<double>());
    // Lists, subclasses included, are converted item by item into a new engine list, so later
    // changes to the Python list do not reach it. A tuple is not caught here and ends up in the
    // fallback at the end.
    if (PyList_Check(o)) {
        NestingGuard guard;
        auto list = std::make_shared<List>();
        list->items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
        for (auto item : sequence_items(h, "a list")) list->items.push_back(from_py(item));
        return Value(list);
    }
    if (PyDict_Check(o)) {
        NestingGuard guard;
        auto map = std::make_shared<Map>();
        for (auto kv : dict_items(h)) map->put(from_py(kv[py::int_(0)]), from_py(kv[py::int_(1)]));
        return Value(map);
    }
    return Value(std::make_shared<PyForeign>(py::reinterpret_borrow<py::object>(h)));
}

// Like `from_py`, but refuses a result that contains a carried Python object at any depth. A tuple
// is refused, and so is the integer 2**63, which `from_py` can only carry. The message names the
// type of the outermost value: for a list holding a tuple it says 'list'.
Value from_py_strict(py::handle obj, const char* what) {
    Value v = from_py(obj);
    if (has_foreign(v))  // the value's text is cut after 60 characters, not inside one
        throw TypeMismatch(std::string(what) + " cannot hold a value of type '" +
                           py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>() + "' (" +
                           py::str(py::str(repr_text(obj))[py::slice(0, 60, 1)]).cast<std::string>() + ")");
    return v;
}

// The inverse of `from_py` for plain values and carried objects, but not for containers: a Python
// list that went in comes back as the bound engine list (`ArrayList`), not as a Python list. An
// object value with a null pointer becomes `None`.
py::object to_py(const Value& v) {
    if (v.is_null()) return py::none();
    if (v.is_bool()) return py::bool_(v.as_bool());
    if (v.is_int()) return py::int_(v.as_int());
    if (v.is_double()) return py::float_(v.as_double());
    if (v.is_string()) return py::str(v.as_string());
    const ObjectPtr& o = v.as_object();
    if (!o) return py::none();
    if (auto f = std::dynamic_pointer_cast<PyForeign>(o)) return f->obj;
    // pybind11 looks up the dynamic type of a polymorphic object, so Python receives the most
    // derived class that is registered, for example `ArrayList` and not merely `EngineObject`.
    return py::cast(o);
}

// Refuses to let one engine entry silently overwrite another. Python treats 1 and 1.0 as the same
// key, so if the engine holds both, the second would replace the first and the dictionary would
// come out shorter than the map.
void put_engine_key(py::dict& d, const Value& key, py::object value) {
    py::object k = to_py(key);
    if (d.contains(k)) {
        // The dictionary is walked only after a clash has been found, to name the earlier key in
        // its own form; without a clash each key costs a single lookup.
        for (auto item : d)
            if (item.first.equal(k))
                throw InvalidArgument("the keys " + repr_text(item.first) + " and " + repr_text(k) +
                                      " are distinct in the engine but one key in a Python dictionary");
    }
    d[k] = std::move(value);
}

py::object buffer_view(std::shared_ptr<const void> owner, const void* data, std::size_t count, std::size_t itemsize,
                       const std::string& format) {
    static const std::int64_t kEmpty = 0;
    // Empty storage may have a null pointer; the address of a static variable stands in for it, so
    // that the exported buffer always has a non-null one. A null `data` is meant to come with a
    // `count` of 0, as only one element lies behind that address.
    return py::cast(BufferView{std::move(owner), data ? data : &kEmpty, count, itemsize, format});
}

// --- observation collections from Python -----------------------------------------------------

namespace {

template <class T>
std::vector<T> copy_out(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    if (!a) throw TypeMismatch("the values cannot be read as numbers");
    const T* p = a.data();
    const auto n = static_cast<std::size_t>(a.size());
    // The order of these two lines matters: the array is pinned while the GIL is still held, and
    // as locals are destroyed in reverse order, the GIL is taken back before `pinned` gives up its
    // reference. The copy itself runs without the GIL.
    py::object pinned = pin(a);
    GilRelease release;
    return std::vector<T>(p, p + n);
}

// True when neither `a` nor any array it views into can be written through numpy, and the memory
// under them is the arrays' own or that of a bytes object: its values cannot change under a series
// that reads them. Memory of any other object (a bytearray, a buffer that another object exports)
// may change through that object.
bool read_only(const py::array& a) {
    py::object cur = a;
    // Follows the chain of `base` objects from a view to the array that owns the memory, and gives
    // up at the first writable one. After 32 steps the walk stops on an array, which is neither
    // None nor bytes, so an overlong chain counts as writable and its values get copied.
    for (int depth = 0; depth < 32 && py::isinstance<py::array>(cur); ++depth) {
        if (cur.cast<py::array>().writeable()) return false;
        cur = cur.attr("base");
    }
    // No base means that the last array of the chain owns its memory, and every array on the way
    // there was read-only.
    if (cur.is_none()) return true;
    // An array built over a buffer may have a memoryview as its base; the object that matters is
    // the one the memoryview was taken from. For bytes the answer is true, for a bytearray false.
    // Subclasses of bytes count as writable.
    if (PyMemoryView_Check(cur.ptr())) cur = cur.attr("obj");
    return PyBytes_CheckExact(cur.ptr());
}

// An engine buffer over the array `a` itself: it is pinned (see `pin`) and dropped under the GIL;
// the engine never writes into it and hands it out read-only.
template <class T>
Buffer<T> pinned_buffer(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    const auto n = static_cast<std::size_t>(a.size());
    const T* data = a.data();
    // The reference lives on the heap so that the shared pointer can own it. The engine may
    // release its last buffer on any thread, which is why the deleter first drops the reference
    // through `drop_reference` and only then frees the holder.
    auto* holder = new py::object(pin(a));
    std::shared_ptr<const void> owner(holder, [](py::object* o) {
        drop_reference(*o);
        delete o;
    });
    return Buffer<T>{std::move(owner), data, n};
}

// The engine buffer of a numeric array `source` whose C-contiguous form of the engine's element
// type is `a`. A series owns its values: a caller's writable array is copied, so that writing into
// it later leaves the series as built; the converted copy, and a read-only
// array, are kept without copying.
template <class T>
Buffer<T> buffer_over(const py::array& source, const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    if (!a) throw TypeMismatch("the values cannot be read as numbers");
    // The same object on both sides means that no conversion took place and the memory may still
    // be the caller's. An int64 array that is writable is copied; an int32 one was converted into
    // a fresh int64 array, which is kept as it is. An array that numpy has just built from a list
    // also counts as writable here and is copied if its type already fits.
    if (a.ptr() == source.ptr() && !read_only(a)) {
        const T* p = a.data();
        const auto n = static_cast<std::size_t>(a.size());
        py::object pinned = pin(a);
        GilRelease release;
        return Buffer<T>::copy_of({p, n});
    }
    return pinned_buffer(a);
}

// Accepts whatever `numpy.asarray` accepts, which includes a single number: that gives an array of
// zero dimensions, so callers have to check `ndim` themselves.
py::array as_array(py::handle obj, const std::string& what) {
    py::object arr = numpy_refs().asarray(obj);
    if (!py::isinstance<py::array>(arr)) throw TypeMismatch(what + " cannot be read as an array");
    return arr.cast<py::array>();
}

std::string dtype_text(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Has to run before a conversion to int64, where an unsigned value of 2**63 or more would wrap
// round to a negative number.
void check_uint_range(const py::array& a, const std::string& what) {
    if (beyond_int64(a)) throw InvalidArgument(what + " hold integers beyond the 64-bit signed range");
}

// (first tick, step) of a Python range whose ticks all fit in 64 bits (InvalidArgument otherwise).
std::pair<std::int64_t, std::int64_t> range_rule(py::handle obj) {
    const py::object start = obj.attr("start"), step = obj.attr("step");
    const auto n = py::len(obj);
    // Calculated with Python integers, which cannot overflow, and only then checked. For range(0,
    // 10, 3) there are n = 4 ticks and the last is 0 + 3 * 3 = 9. An empty range has no last tick,
    // and n - 1 would wrap round on an unsigned 0, so its start is used instead.
    const py::object last = n == 0 ? start : start + step * py::int_(n - 1);
    auto fits = [](const py::object& v) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        return overflow == 0;
    };
    // The ticks run steadily from first to last, so if both ends fit, all those between them do
    // too. The step is checked on its own: a range with a single tick may still have a step such
    // as 2**70.
    if (!fits(start) || !fits(last) || !fits(step))
        throw InvalidArgument("the time ticks hold integers beyond the 64-bit signed range");
    return {start.cast<std::int64_t>(), step.cast<std::int64_t>()};
}

// The ticks of a one-dimensional object array whose items are all integers (Python's or numpy's),
// read exactly; none when an item is no integer, such ticks being read as numbers through float64
// (where integers beyond 2**53 would be rounded to their neighbours).
std::optional<Buffer<std::int64_t>> object_integer_ticks(const py::array& a) {
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(a.size()));
    for (py::handle item : a) {
        // One such item is enough to give up the exact reading for the whole array, even if it is
        // the last one; the caller then converts all the items through float64.
        if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) return std::nullopt;
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
        if (!index) {  // an index slot that refuses (numpy's booleans): read as a number
            PyErr_Clear();
            return std::nullopt;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // This is an error and not a reason to fall back: read as a float64 the integer would be
        // rounded, and the ticks would be silently wrong. The overflow flag is tested first,
        // because an overflow also returns -1 but sets no Python error.
        if (overflow != 0) throw InvalidArgument("the time ticks hold integers beyond the 64-bit signed range");
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(static_cast<std::int64_t>(v));
    }
    return Buffer<std::int64_t>::own(std::move(out));
}

// Whether an object array holds a date-time that carries a time zone (a time-zone-aware column of
// a frame arrives as such objects).
bool holds_zoned_date_time(const py::array& a) {
    // Serves only to choose the error message once the conversion of an object array to numbers
    // has failed.
    const py::object datetime = py::module_::import("datetime").attr("datetime");
    for (py::handle item : a)
        if (py::isinstance(item, datetime) && !item.attr("tzinfo").is_none()) return true;
    return false;
}

// Picks the reading by the kind of input: a Python range is generated from its rule, integer
// arrays are taken exactly, object arrays are tried as exact integers and then as float64, and
// float arrays go through `ticks_from_doubles`. Booleans, texts and numpy date-times are refused
// by dtype. The result is an engine buffer that does not depend on later writes by the caller.
Buffer<std::int64_t> ticks_from_py(py::handle obj) {
    if (PyRange_Check(obj.ptr())) {
        // A range is written straight into the engine's buffer.
        const auto [first, by] = range_rule(obj);
        const auto n = py::len(obj);
        GilRelease release;
        return tick_range(first, by, n);
    }
    py::array a = as_array(obj, "the time ticks");
    if (a.ndim() != 1)
        throw InvalidArgument("the time ticks must be one-dimensional, got " + std::to_string(a.ndim()) +
                              " dimensions");
    const char kind = a.dtype().kind();
    if (kind == 'i' || kind == 'u') {
        check_uint_range(a, "the time ticks");
        return buffer_over(a, converted<std::int64_t>(a));
    }
    if (kind == 'O') {
        // Tried before the float conversion so that large integers survive: 2**53 + 1 has no
        // float64 form of its own and would become 2**53.
        if (auto exact = object_integer_ticks(a)) return std::move(*exact);
        try {
            a = a.attr("astype")("float64").cast<py::array>();
        } catch (py::error_already_set&) {
            if (holds_zoned_date_time(a))
                throw TypeMismatch(
                    "the time ticks are date-times with a time zone, which are not converted to ticks; convert "
                    "them to date-times without a time zone first (for example in UTC with tz_convert(None))");
            throw TypeMismatch("the time ticks must be numbers, got objects that are not");
        }
    } else if (kind != 'f') {
        throw TypeMismatch("the time ticks must be integers, got dtype " + dtype_text(a));
    }
    // Narrower floats are widened to float64 here, so one routine without the GIL handles them
    // all. The pin below is declared before the release for the same reason as in `copy_out`.
    auto d = converted<double>(a);
    if (!d) throw TypeMismatch("the time ticks cannot be read as numbers");
    const double* p = d.data();
    const auto n = static_cast<std::size_t>(d.size());
    py::object pinned = pin(d);
    GilRelease release;
    return ticks_from_doubles({p, n});
}

// Builds one column from anything numpy can read. The dtype picks the storage: booleans as uint8,
// integers as int64, floats as double, and objects and texts as single engine values. An array of
// shape (5, 3) gives five rows of vectors of length 3.
Column column_from_py(py::handle obj, const std::string& what) {
    py::array a = as_array(obj, what);
    if (a.ndim() == 0 || a.ndim() > 2)
        throw InvalidArgument(what + " must be one- or two-dimensional, got " + std::to_string(a.ndim()) +
                              " dimensions");
    // A `vector_length` of 0 marks a column of single values, so vectors that really have length 0
    // could not be told apart from it and are refused.
    if (a.ndim() == 2 && a.shape(1) == 0) throw InvalidArgument(what + " have vectors of length 0");
    Column col;
    col.vector_length = a.ndim() == 2 ? static_cast<std::size_t>(a.shape(1)) : 0;
    const char kind = a.dtype().kind();
    switch (kind) {
        // `astype` always makes a new array here, so `buffer_over` sees a different object from
        // `a` and keeps it without a second copy.
        case 'b': col.data = buffer_over(a, converted<std::uint8_t>(a.attr("astype")("uint8"))); return col;
        case 'i':
        case 'u':
            check_uint_range(a, what);
            col.data = buffer_over(a, converted<std::int64_t>(a));
            return col;
        case 'f': col.data = buffer_over(a, converted<double>(a)); return col;
        case 'O':
        case 'U': {
            // Flattened row by row, so the elements of one vector lie next to each other: shape
            // (2, 3) gives six values, the first three belonging to row 0. Going through the
            // object dtype turns numpy's fixed-width texts into Python strings.
            py::object flat = a.attr("astype")("object").attr("ravel")();
            std::vector<Value> values;
            values.reserve(static_cast<std::size_t>(a.size()));
            // `None` passes as a null value; an item that could only be carried as a Python object
            // makes the whole column fail.
            for (auto item : flat) values.push_back(from_py_strict(item, what.c_str()));
            col.data = Buffer<Value>::own(std::move(values));
            return col;
        }
        default: throw TypeMismatch(what + " must hold numbers, texts or plain values, got dtype " + dtype_text(a));
    }
}

// One column per item of the dict `values`, labelled by its key.
ObservationCollection::KeyedColumns keyed_columns_from_py(py::handle values) {
    // The lengths of the columns are not compared here, so a caller that relies on equal lengths
    // has to check them, as `grouped_collections_from_py` does.
    ObservationCollection::KeyedColumns cols;
    for (auto kv : dict_items(values)) {
        const py::object k = kv[py::int_(0)];
        cols.emplace_back(from_py_strict(k, "a column label"),
                          column_from_py(kv[py::int_(1)],
                                         "the values of column '" + py::str(k).cast<std::string>() + "'"));
    }
    return cols;
}

// Accepts three forms: `None` for no reference system, a bound `TRS`, or a Python wrapper that
// holds one in `_j_trs`, which is followed until one of the other two forms is reached.
TRSPtr trs_from_py(py::handle obj) {
    if (obj.is_none()) return nullptr;
    if (py::isinstance<TRS>(obj)) return obj.cast<std::shared_ptr<TRS>>();
    if (py::hasattr(obj, "_j_trs")) {
        NestingGuard guard;  // an object whose `_j_trs` leads back to itself
        return trs_from_py(obj.attr("_j_trs"));
    }
    throw TypeMismatch("trs must be a time reference system or None");
}

}  // namespace

// An already bound collection is returned as it is, shared and not copied. Any other object is
// read by its attributes: `data` is required and must be a tuple or list of two, while `iat` and
// `trs` may be missing. Everything that needs Python is read first; the GIL is released only for
// the final construction.
CollectionPtr collection_from_py(py::handle obj) {
    if (py::isinstance<ObservationCollection>(obj)) return obj.cast<std::shared_ptr<ObservationCollection>>();
    if (!py::hasattr(obj, "data"))
        throw TypeMismatch("expected an observation collection, got '" +
                           py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>() + "'");
    py::object data = obj.attr("data");
    if (!(py::isinstance<py::tuple>(data) || py::isinstance<py::list>(data)) || py::len(data) != 2)
        throw TypeMismatch("the observations' data must be a pair (time ticks, values)");
    py::object iat = py::getattr(obj, "iat", py::none());
    bool iat_given = !iat.is_none();
    if (iat_given) {
        if (!(py::isinstance<py::tuple>(iat) || py::isinstance<py::list>(iat)) || py::len(iat) != 2)
            throw TypeMismatch("iat must be None or a pair (smallest, largest inter-arrival time)");
        // A pair (None, None) says nothing about the arrival times and counts as not given. The
        // numbers in `iat` are not read here; the engine is only told whether there were any.
        iat_given = !(iat[py::int_(0)].is_none() && iat[py::int_(1)].is_none());
    }
    TRSPtr trs = trs_from_py(py::getattr(obj, "trs", py::none()));
    py::object tick_source = data[py::int_(0)];
    // Ticks of a range that counts up are in order: nothing to check.
    const bool counting_up =
        PyRange_Check(tick_source.ptr()) && tick_source.attr("step").cast<py::int_>() > py::int_(0);
    py::object values = data[py::int_(1)];
    // Only a single column can use the tick rule directly. A dict of columns goes the longer way
    // below, where even a range is written out into a tick buffer.
    if (counting_up && !py::isinstance<py::dict>(values)) {
        // Ticks of a range are kept as their rule: the series holds one buffer, its values.
        const auto [first, step] = range_rule(tick_source);
        const auto n = py::len(tick_source);
        Column col = column_from_py(values, "the values");
        // Checked here because the rule is passed on without its number of ticks:
        // `from_tick_range` receives only the first tick, the step and the column, so a difference
        // would go unnoticed.
        if (col.rows() != n)
            throw InvalidArgument("the values hold " + std::to_string(col.rows()) + " observations but there are " +
                                  std::to_string(n) + " time ticks");
        GilRelease release;
        return ObservationCollection::from_tick_range(first, step, std::move(col), std::move(trs));
    }
    Buffer<std::int64_t> ticks = ticks_from_py(tick_source);
    if (py::isinstance<py::dict>(values)) {
        ObservationCollection::KeyedColumns cols = keyed_columns_from_py(values);
        GilRelease release;
        return ObservationCollection::from_keyed_buffers(std::move(ticks), std::move(cols), iat_given, std::move(trs));
    }
    Column col = column_from_py(values, "the values");
    GilRelease release;
    if (counting_up)
        return ObservationCollection::from_sorted_buffers(std::move(ticks), std::move(col), std::move(trs));
    return ObservationCollection::from_buffers(std::move(ticks), std::move(col), iat_given, std::move(trs));
}

// Cuts one table of rows into several collections. The offsets hold one number more than there are
// groups, and group g covers the rows from `at[g]` up to but not including `at[g + 1]`: [0, 2, 5]
// gives rows 0 to 1 and rows 2 to 4. Without ticks each group is numbered from 0. The result keeps
// the order of the groups.
std::vector<CollectionPtr> grouped_collections_from_py(py::handle ticks_obj, py::handle values,
                                                       py::handle offsets_obj) {
    const auto bounds =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast | kAligned>::ensure(offsets_obj);
    // `ensure` returns an empty handle instead of throwing, hence the first test. A single offset
    // is allowed and means no groups, so the result is an empty vector.
    if (!bounds || bounds.ndim() != 1 || bounds.size() < 1)
        throw InvalidArgument("the group offsets must be a list of starts and an end");
    // Copied: the conversions below run Python code (an __array__ method) that may resize or
    // rewrite the caller's array, and the groups are cut from the checked offsets without the GIL.
    const std::vector<std::int64_t> at(bounds.data(), bounds.data() + bounds.size());
    const auto groups = at.size() - 1;
    ObservationCollection::KeyedColumns cols;
    const bool keyed = py::isinstance<py::dict>(values);
    if (keyed) {
        cols = keyed_columns_from_py(values);
    } else {
        // A single unnamed column takes the same form as the keyed ones, under a null label, so
        // the checks and the slicing below need no second version.
        cols.emplace_back(Value(), column_from_py(values, "the values"));
    }
    const bool counted = ticks_obj.is_none();
    Buffer<std::int64_t> ticks = counted ? Buffer<std::int64_t>{} : ticks_from_py(ticks_obj);
    // Without value columns (an empty dict) the rows are the ticks, or as many as the groups cover.
    std::size_t rows = 0;
    if (!cols.empty())
        rows = cols.front().second.rows();
    else if (!counted)
        rows = ticks.size;
    else if (at[groups] > 0)
        rows = static_cast<std::size_t>(at[groups]);
    for (const auto& [key, col] : cols)
        if (col.rows() != rows) throw InvalidArgument("the value columns differ in length");
    std::size_t longest = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        // The tests build on each other: once the start is not negative and the end is not below
        // it, the end can be cast to unsigned without wrapping. Empty groups are allowed. The
        // first offset need not be 0, nor the last one the number of rows; rows outside the
        // offsets simply belong to no group.
        if (at[g] < 0 || at[g] > at[g + 1] || static_cast<std::uint64_t>(at[g + 1]) > rows)
            throw InvalidArgument("the group offsets must rise within the rows");
        longest = std::max(longest, static_cast<std::size_t>(at[g + 1] - at[g]));
    }
    if (!counted && ticks.size != rows) throw InvalidArgument("the time ticks and the values differ in number");
    GilRelease release;
    // One run of ticks long enough for the longest group serves them all, as each group takes its
    // beginning. For offsets [0, 2, 5] it is 0, 1, 2: the first group takes 0, 1 and the second
    // takes all three.
    if (counted) ticks = tick_range(0, 1, longest);
    std::vector<CollectionPtr> out;
    out.reserve(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto first = static_cast<std::size_t>(at[g]), count = static_cast<std::size_t>(at[g + 1] - at[g]);
        ObservationCollection::KeyedColumns part;
        for (const auto& [key, col] : cols) part.emplace_back(key, col.slice_rows(first, count));
        // Counted ticks restart at 0 for each group, whereas given ticks are cut at the same rows
        // as the values.
        auto group_ticks = ticks.slice(counted ? 0 : first, count);
        if (keyed) {
            // `counted` goes where `collection_from_py` passes whether arrival times were given,
            // so numbered groups are treated like series with known ones. The groups have no time
            // reference system.
            out.push_back(
                ObservationCollection::from_keyed_buffers(std::move(group_ticks), std::move(part), counted, nullptr));
        } else {
            out.push_back(ObservationCollection::from_buffers(std::move(group_ticks), std::move(part.front().second),
                                                              counted, nullptr));
        }
    }
    return out;
}

// The order inside matters: the base class `EngineObject` has to exist before the engine classes
// derived from it are bound, and each class has to be bound before `register_class` stores its
// handle.
void bind_values(py::module_& m) {
    // A thread that waits for an engine object's lock lets go of the GIL meanwhile: the holder may
    // need it (a key that is a Python object hashed under a map's lock).
    set_lock_wait([](std::recursive_mutex& mu) {
        // Only a thread that holds the GIL may release it; a worker running under a `GilRelease`
        // comes here without it and simply waits for the lock.
        if (PyGILState_Check()) {
            // The mutex is locked inside this scope, so the thread takes the GIL back only once it
            // owns the mutex, and never keeps the GIL while it waits for it.
            const GilRelease released;
            mu.lock();
        } else {
            mu.lock();
        }
    });
    ensure_object_bound(m);
    bind_state_error(
        m, "EngineError",
        "Raised for what the engine refuses that is not a bad argument (ValueError), a wrong type (TypeError), "
        "an index outside a sequence (IndexError) or an unknown name (KeyError).");

    py::class_<BufferView>(m, "BufferView", py::buffer_protocol(), "Read-only view of engine storage.")
        .def_buffer([](const BufferView& b) {
            // pybind11 wants a mutable pointer, hence the cast; the final `true` marks the buffer
            // as read-only, so numpy refuses to write through it. The distance from one element to
            // the next equals the item size, so the data lies without gaps.
            return py::buffer_info(const_cast<void*>(b.data), static_cast<py::ssize_t>(b.itemsize), b.format, 1,
                                   {static_cast<py::ssize_t>(b.count)}, {static_cast<py::ssize_t>(b.itemsize)}, true);
        })
        .def("__len__", [](const BufferView& b) { return b.count; });

    auto util = submodule(m, "java.util");
    py::class_<ValueIterator>(util, "ValueIterator", "Iterator over a snapshot of an engine list, map or set.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](ValueIterator& it) -> py::object {
            if (it.next >= it.items.size()) throw py::stop_iteration();
            // The engine value is released as soon as it is handed out.
            const Value v = std::move(it.items[it.next++]);
            return to_py(v);
        });
    // `get` passes its index on as given, while `__getitem__` also takes negative positions
    // counted from the end. Equality and hash come from the engine, and a comparison with anything
    // but another engine list gives False, a Python list with the same items included.
    auto list =
        py::class_<List, Object, std::shared_ptr<List>>(util, "ArrayList")
            .def(py::init<>())
            .def(py::init([](py::iterable items) {
                // The new list is not reachable from anywhere else until it is returned, so its
                // items are filled in directly. Each one is converted by `from_py`, so nested
                // Python lists and dicts become engine containers too.
                auto l = std::make_shared<List>();
                for (auto x : items) l->items.push_back(from_py(x));
                return l;
            }))
            .def("size", &List::size)
            .def("__len__", &List::size)
            .def("get", [](const List& l, std::int64_t i) { return to_py(l.at(i)); })
            .def("__getitem__", [](const List& l, std::int64_t i) { return to_py(l.at(py_index(i, l.size()))); })
            .def("add",
                 [](List& l, py::handle x) {
                     l.add(from_py(x));
                     return true;
                 })
            .def("isEmpty", &List::empty)
            .def("__iter__", [](const List& l) { return snapshot_iterator(l.values()); })
            .def("__eq__",
                 [](const List& a, py::handle b) { return py::isinstance<List>(b) && a.equals(b.cast<const List&>()); })
            .def("__hash__", &List::hash);
    // The three names lead to the same class, so an engine list counts as an instance of the two
    // interface names as well.
    register_class("java.util.ArrayList", list);
    register_class("java.util.List", list);
    register_class("java.util.Collection", list);

    auto map =
        py::class_<Map, Object, std::shared_ptr<Map>>(util, "HashMap")
            .def(py::init<>())
            .def("put", [](Map& mp, py::handle k, py::handle v) { return to_py(mp.put(from_py(k), from_py(v))); })
            .def("get",
                 [](const Map& mp, py::handle k) {
                     const std::optional<Value> v = mp.find(from_py(k));
                     // A missing key and a key stored with a null value both give `None`;
                     // `containsKey` or `__getitem__` tells them apart.
                     return v ? to_py(*v) : py::none();
                 })
            .def("containsKey", [](const Map& mp, py::handle k) { return mp.contains(from_py(k)); })
            .def("size", &Map::size)
            .def("__len__", &Map::size)
            .def("__contains__", [](const Map& mp, py::handle k) { return mp.contains(from_py(k)); })
            .def("__getitem__",
                 [](const Map& mp, py::handle k) {
                     const std::optional<Value> v = mp.find(from_py(k));
                     if (!v) throw NotFound(repr_text(k));
                     return to_py(*v);
                 })
            .def("keys",
                 [](const Map& mp) {
                     py::list out;
                     // The lists built by `keys`, `values` and `items` are separate from the map:
                     // they do not follow later changes, and the map may be altered while they are
                     // walked.
                     for (const auto& e : mp.entries()) out.append(to_py(e.first));
                     return out;
                 })
            .def("values",
                 [](const Map& mp) {
                     py::list out;
                     for (const auto& e : mp.entries()) out.append(to_py(e.second));
                     return out;
                 })
            .def("items",
                 [](const Map& mp) {
                     py::list out;
                     for (const auto& e : mp.entries()) out.append(py::make_tuple(to_py(e.first), to_py(e.second)));
                     return out;
                 })
            .def("entrySet",
                 [](const Map& mp) {
                     // Returned as an engine list of entry objects, each holding its own key and
                     // value, so a later `put` on the map does not change an entry already handed
                     // out.
                     auto l = std::make_shared<List>();
                     for (const auto& e : mp.entries())
                         l->items.emplace_back(std::make_shared<MapEntry>(e.first, e.second));
                     return l;
                 })
            .def("__iter__", [](const Map& mp) {
                std::vector<Value> keys;
                // Held in a local variable of its own so that the keys can be moved out of it
                // instead of being copied a second time.
                auto entries = mp.entries();
                keys.reserve(entries.size());
                for (auto& e : entries) keys.push_back(std::move(e.first));
                return snapshot_iterator(std::move(keys));
            });
    register_class("java.util.HashMap", map);
    register_class("java.util.Map", map);

    auto set = py::class_<Set, Object, std::shared_ptr<Set>>(util, "HashSet")
                   .def(py::init<>())
                   .def("add", [](Set& s, py::handle x) { return s.add(from_py(x)); })
                   .def("contains", [](const Set& s, py::handle x) { return s.contains(from_py(x)); })
                   .def("size", &Set::size)
                   .def("__len__", &Set::size)
                   .def("__iter__", [](const Set& s) { return snapshot_iterator(s.items()); });
    register_class("java.util.HashSet", set);
    register_class("java.util.Set", set);

    // Has no constructor on the Python side; the entries come from `entrySet`.
    auto entry = py::class_<MapEntry, Object, std::shared_ptr<MapEntry>>(util, "MapEntry")
                     .def("getKey", [](const MapEntry& e) { return to_py(e.key); })
                     .def("getValue", [](const MapEntry& e) { return to_py(e.value); });
    register_class("java.util.Map$Entry", entry);

    constexpr const char* primitive_array_doc =
        "A typed engine array (double, long, boolean or String) made by to_primitive_array: len(), indexing, "
        "and numpy's buffer protocol for the numeric kinds (read-only, no copy).";
    auto arrays =
        py::class_<PrimitiveArray, Object, std::shared_ptr<PrimitiveArray>>(m, "PrimitiveArray", primitive_array_doc,
                                                                            py::buffer_protocol())
            .def("__len__", &PrimitiveArray::size)
            .def("__getitem__",
                 [](const PrimitiveArray& a, std::int64_t i) { return to_py(a.at(py_index(i, a.size()))); })
            .def_buffer([](const PrimitiveArray& a) -> py::buffer_info {
                // The case numbers follow the order of the alternatives in the variant: double,
                // 64-bit integer, byte, text. Whoever changes that order has to change these cases
                // with it.
                switch (a.data.index()) {
                    case 0: {
                        const auto& v = std::get<0>(a.data);
                        return py::buffer_info(const_cast<double*>(v.data()), static_cast<py::ssize_t>(v.size()), true);
                    }
                    case 1: {
                        const auto& v = std::get<1>(a.data);
                        return py::buffer_info(const_cast<std::int64_t*>(v.data()), static_cast<py::ssize_t>(v.size()),
                                               true);
                    }
                    case 2: {
                        const auto& v = std::get<2>(a.data);
                        // Booleans are stored as one byte each; the format "?" makes numpy show
                        // them as bool and not as small integers.
                        return py::buffer_info(const_cast<std::uint8_t*>(v.data()), 1, "?",
                                               static_cast<py::ssize_t>(v.size()), true);
                    }
                    default: throw TypeMismatch("a String[] array has no numeric buffer");
                }
            });
    // All kinds share one bound class, so `is_instance_of` with any of these four names is true
    // for a primitive array of whichever kind.
    for (const char* n : {"double[]", "long[]", "boolean[]", "java.lang.String[]"}) register_class(n, arrays);

    m.def(
        "JClass",
        [](const std::string& name) -> py::object {
            auto it = registry().find(name);
            if (it == registry().end()) throw NotFound("no engine class is named '" + name + "'");
            // Adds a reference of its own for the caller, as the registry holds none that could be
            // given away.
            return py::reinterpret_borrow<py::object>(it->second);
        },
        py::arg("name"), "The engine class of a fully qualified name ('$' before a nested class).");
    m.def(
        "is_instance_of",
        [](py::handle obj, py::handle name) {
            // Wrong argument types give False instead of an error, and so does a name that is not
            // registered. Subclasses of the registered class count as instances.
            if (!py::isinstance<py::str>(name) || !py::isinstance<Object>(obj)) return false;
            auto it = registry().find(name.cast<std::string>());
            return it != registry().end() && py::isinstance(obj, it->second);
        },
        py::arg("obj"), py::arg("fully_qualified_class"));
    m.def(
        "whole_ticks",
        [](py::handle ticks) {
            const Buffer<std::int64_t> b = ticks_from_py(ticks);
            // A new array that belongs to the caller, who may write into it without touching the
            // engine's buffer.
            py::array_t<std::int64_t> out(static_cast<py::ssize_t>(b.size));
            // An empty buffer may have a null pointer, so nothing is copied from it.
            if (b.size > 0) std::copy_n(b.data, b.size, out.mutable_data());
            return out;
        },
        py::arg("ticks"),
        "The time ticks as int64, read as a series reads them (errors name the tick's position in `ticks`).");
    m.def("is_engine_object", [](py::handle obj) { return py::isinstance<Object>(obj); });
    m.def("to_java_list", [](py::iterable items) {
        auto l = std::make_shared<List>();
        for (auto x : items) l->items.push_back(from_py(x));
        return l;
    });
    m.def("to_java_map", [](py::dict d) {
        auto mp = std::make_shared<Map>();
        for (auto kv : dict_items(d)) mp->put(from_py(kv[py::int_(0)]), from_py(kv[py::int_(1)]));
        return mp;
    });
    m.def("to_java_set", [](py::iterable items) {
        auto s = std::make_shared<Set>();
        // Values that the engine regards as equal end up as one element, so the set may be smaller
        // than the input.
        for (auto x : items) s->add(from_py(x));
        return s;
    });
    m.def(
        "to_primitive_array",
        [](py::handle values, const std::string& kind) -> std::shared_ptr<PrimitiveArray> {
            // Refused by name, because numpy would turn `None` into an array of zero dimensions
            // and the message below would speak of dimensions.
            if (values.is_none()) throw TypeMismatch("a primitive array needs a sequence of values, got None");
            py::array arr = as_array(values, "the values");
            if (arr.ndim() != 1)
                throw InvalidArgument("a primitive array needs a one-dimensional sequence of values, got " +
                                      std::to_string(arr.ndim()) + " dimensions");
            if (kind == "double" || kind == "long" || kind == "boolean") {
                const char k = arr.dtype().kind();
                // Texts and objects are stopped here, since numpy's conversion would go on to
                // parse a text such as "1.5" as a number. An empty array passes with whatever
                // dtype it has, as there is nothing to convert.
                if (arr.size() > 0 && k != 'b' && k != 'i' && k != 'u' && k != 'f')
                    throw TypeMismatch("a primitive array of kind '" + kind + "' needs real numbers, got dtype " +
                                       dtype_text(arr));
            }
            if (kind == "long") {
                check_uint_range(arr, "the values");
                if (arr.dtype().kind() == 'f' && arr.size() > 0) {
                    // Only whole, finite values inside the 64-bit range have a 64-bit integer value (the
                    // conversion would cut 1.5 to 1 without a word).
                    auto d = converted<double>(arr);
                    const double* p = d.data();
                    for (py::ssize_t i = 0; i < d.size(); ++i) {
                        // Written as a negation so that NaN, for which both comparisons are false,
                        // is refused too. The lower bound, -2**63, is itself a valid 64-bit
                        // integer; the upper one, 2**63, is one more than the largest, hence `<`
                        // and not `<=`.
                        if (!(p[i] >= -9223372036854775808.0 && p[i] < 9223372036854775808.0))
                            throw InvalidArgument(
                                "a primitive array of kind 'long' needs finite values inside the "
                                "64-bit integer range");
                        if (p[i] != std::trunc(p[i]))
                            throw InvalidArgument("a primitive array of kind 'long' needs whole numbers, got " +
                                                  py::repr(py::float_(p[i])).cast<std::string>());
                    }
                }
            }
            // `copy_out` copies in each case, so the new array shares no memory with the caller's.
            if (kind == "double") return std::make_shared<PrimitiveArray>(copy_out(converted<double>(arr)));
            if (kind == "long") return std::make_shared<PrimitiveArray>(copy_out(converted<std::int64_t>(arr)));
            if (kind == "boolean")
                return std::make_shared<PrimitiveArray>(copy_out(converted<std::uint8_t>(arr.attr("astype")("uint8"))));
            if (kind == "String") {
                std::vector<std::string> out;
                // Walks the original `values` and not `arr`, because numpy brings all elements to
                // one type: from [1, 2.5] it makes 1.0 and 2.5, while this loop gives the texts
                // "1" and "2.5".
                for (auto x : values) out.push_back(py::str(x).cast<std::string>());
                return std::make_shared<PrimitiveArray>(std::move(out));
            }
            // Reached only after the checks for `None` and for the number of dimensions, so those
            // errors are reported first even when the kind is unknown.
            throw InvalidArgument("unknown primitive array kind '" + kind + "'");
        },
        py::arg("values"), py::arg("kind"));
}

}  // namespace varnex::bindings
