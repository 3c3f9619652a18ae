// Shared pieces of the engine binding: value conversion, the class registry, submodules.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <cxxabi.h>
#include <unistd.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/gil.hpp"
#include "common/scalar_args.hpp"
#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/core/value.hpp"
#include "varnex/engine/streaming/stream.hpp"

namespace varnex::bindings {

namespace py = pybind11;
// The engine's bindings speak the engine's names.
using namespace varnex::engine;

// The submodule of `root` at a dotted path, created on first use.
py::module_ submodule(py::module_ root, const std::string& dotted);

// Binds the engine's root class once (every binding file calls this first).
void ensure_object_bound(py::module_& root);

// Makes `cls` known under a fully qualified name (JClass, is_instance_of).
void register_class(const std::string& fqcn, py::handle cls);

// Gives `cls`, a bound class whose instances no method changes, a `__copy__` and a `__deepcopy__`
// that return the instance itself, as for Python's own immutable values: estimators holding one as a
// parameter are copied and cloned with it shared. Pickling is not touched.
void share_on_copy(py::handle cls);

// Python -> engine. Engine objects pass by reference, lists/dicts become engine lists/maps,
// objects without an engine kind become foreign values.
Value from_py(py::handle obj);
// As from_py, but refuses objects without an engine kind (TypeMismatch naming the type).
Value from_py_strict(py::handle obj, const char* what);
// Engine -> Python.
py::object to_py(const Value& v);
// Puts `value` into `d` under the Python form of the engine key `key`. Keys that the engine keeps
// apart may be one key to Python (2**70 and float(2**70), 1 and 1+0j): a key equal to one already in
// `d` would replace that entry, and is refused instead (InvalidArgument naming both keys).
void put_engine_key(py::dict& d, const Value& key, py::object value);

// repr(h) as text for an error message; "<unprintable TYPE object>" when the object's __repr__
// raises an Exception (or gives a text of lone surrogates), so that the error naming the object
// is still raised rather than the failure of its __repr__.
inline std::string repr_text(py::handle h) {
    PyObject* r = PyObject_Repr(h.ptr());
    Py_ssize_t n = 0;
    const char* s = r != nullptr ? PyUnicode_AsUTF8AndSize(r, &n) : nullptr;
    if (s == nullptr) {
        Py_XDECREF(r);
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return std::string("<unprintable ") + Py_TYPE(h.ptr())->tp_name + " object>";
    }
    std::string text(s, static_cast<std::size_t>(n));
    Py_DECREF(r);
    return text;
}

// The bytes by which the system names the file `path` (a str, bytes or path-like object), as
// os.fsencode gives them: a str of undecodable bytes (surrogate escapes, as os.listdir gives it)
// and bytes that are no UTF-8 name the file they stand for.
inline std::string file_path_arg(py::handle path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// An engine collection, or one read from a PythonObservationCollection-like object
// (attributes `data`, `iat`, `trs`).
CollectionPtr collection_from_py(py::handle obj);
// One collection per group of rows of whole columns: `values` an array or a dict of arrays, `ticks`
// an array of the same rows or None (each group then counts 0, 1, ...), `offsets` the start of every
// group and, last, the end of the last one. Each collection views its stretch of the columns.
std::vector<CollectionPtr> grouped_collections_from_py(py::handle ticks, py::handle values, py::handle offsets);

// f(), GIL held, for Python code that a binding runs through pybind11 or the C API rather than
// call_python (an object's own __eq__, __hash__, __str__, __bool__, __getattr__, __iter__ or
// __del__, a generator): a thread that the interpreter ends during the call parks for good, as in
// call_python, instead of unwinding through its callers.
template <class F>
decltype(auto) run_python(F&& f) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
}

// The (key, value) pairs of a dict, and the items of a list or any other iterable, as new
// containers that hold their own references: walking them is safe while Python code that runs
// meanwhile (a key's __hash__, an __array__ method, a reader's parse) changes the caller's
// container. A value that cannot be iterated is refused with TypeMismatch(what).
inline py::list dict_items(py::handle d) {
    PyObject* items = PyDict_Items(d.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}
inline py::tuple sequence_items(py::handle s, const char* what) {
    const auto it = py::reinterpret_steal<py::object>(run_python([&] { return PyObject_GetIter(s.ptr()); }));
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw TypeMismatch(what);
    }
    PyObject* items = run_python([&] { return PySequence_Tuple(it.ptr()); });
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(items);
}

// A read-only buffer over engine storage for numpy (no copy).
py::object buffer_view(std::shared_ptr<const void> owner, const void* data, std::size_t count, std::size_t itemsize,
                       const std::string& format);

// The GIL, for the scope, on a thread that may not hold it (an engine thread, or a caller's thread
// inside the engine). A thread that the interpreter ends while waiting for it parks for good.
class Gil {
public:
    Gil() {
        try {
            gil_.emplace();
        } catch (abi::__forced_unwind&) {
            park_for_good();
        }
    }
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;

private:
    std::optional<py::gil_scoped_acquire> gil_;
};

// The GIL for running a caller's Python code. On an engine thread of a stopped pipeline it refuses
// (the thread unwinds as at the stop), and while it waits and runs, the exit hook does not wait for
// the thread: that code may never return.
class CallerGil {
public:
    CallerGil() = default;
    CallerGil(const CallerGil&) = delete;
    CallerGil& operator=(const CallerGil&) = delete;

private:
    streaming::CallerCode code_;
    Gil gil_;
};

// f(args...), GIL held; a Python exception is thrown as error_already_set. The interpreter may end
// the thread during the call (it gives the GIL up while running Python code and may be finalised
// before taking it back): the thread then parks for good instead of unwinding through its callers.
inline py::object call_python(py::handle f, std::initializer_list<py::handle> args) {
    PyObject* argv[6];
    std::size_t n = 0;
    if (args.size() > std::size(argv)) pybind11::pybind11_fail("call_python: too many arguments");
    for (py::handle a : args) argv[n++] = a.ptr();
    PyObject* r = nullptr;
    try {
        r = PyObject_Vectorcall(f.ptr(), argv, n, nullptr);
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Drops the reference `o` under the GIL (leaks it after interpreter shutdown). The object's
// __del__ may run (run_python; through the C API, which the compiler does not take as noexcept, so
// that the thread parks there).
inline void drop_reference(py::object& o) noexcept {
    if (!Py_IsInitialized()) {
        o.release();
        return;
    }
    Gil gil;
    PyObject* p = o.release().ptr();
    run_python([&] { Py_XDECREF(p); });
}

// Holds a Python object for an engine object; its reference is dropped under the GIL (and leaked
// after interpreter shutdown).
class PyHolder {
public:
    explicit PyHolder(py::object o) : obj(std::move(o)) {}
    ~PyHolder() { drop_reference(obj); }
    PyHolder(const PyHolder&) = delete;
    PyHolder& operator=(const PyHolder&) = delete;
    py::object obj;
};

}  // namespace varnex::bindings
