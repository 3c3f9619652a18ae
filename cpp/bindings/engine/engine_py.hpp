// Shared pieces of the engine binding: value conversion, the class registry, submodules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "varnex/engine/observations.hpp"
#include "varnex/engine/series.hpp"
#include "varnex/engine/value.hpp"

namespace py = pybind11;

namespace varnex::engine::binding {

// The submodule of `root` at a dotted path, created on first use.
py::module_ submodule(py::module_ root, const std::string& dotted);

// Binds the engine's root class once (every binding file calls this first).
void ensure_object_bound(py::module_& root);

// Makes `cls` known under a fully qualified name (JClass, is_instance_of).
void register_class(const std::string& fqcn, py::handle cls);

// Python -> engine. Engine objects pass by reference, lists/dicts become engine lists/maps,
// objects without an engine kind become foreign values.
Value from_py(py::handle obj);
// As from_py, but refuses objects without an engine kind (TypeMismatch naming the type).
Value from_py_strict(py::handle obj, const char* what);
// Engine -> Python.
py::object to_py(const Value& v);

// A numeric parameter of an engine call: an integer (ints, booleans, numpy integers and floats that
// are whole numbers) or any number; anything else is a TypeMismatch naming `what` and the type.
std::int64_t integer_param(py::handle h, const char* what);
double real_param(py::handle h, const char* what);

// An engine collection, or one read from a PythonObservationCollection-like object
// (attributes `data`, `iat`, `trs`).
CollectionPtr collection_from_py(py::handle obj);
// One collection per group of rows of whole columns: `values` an array or a dict of arrays, `ticks`
// an array of the same rows or None (each group then counts 0, 1, ...), `offsets` the start of every
// group and, last, the end of the last one. Each collection views its stretch of the columns.
std::vector<CollectionPtr> grouped_collections_from_py(py::handle ticks, py::handle values, py::handle offsets);

// A read-only buffer over engine storage for numpy (no copy).
py::object buffer_view(std::shared_ptr<const void> owner, const void* data, std::size_t count,
                       std::size_t itemsize, const std::string& format);

// Holds a Python object for an engine object; its reference is dropped under the GIL (and leaked
// after interpreter shutdown).
class PyHolder {
public:
    explicit PyHolder(py::object o) : obj(std::move(o)) {}
    ~PyHolder() {
        if (!Py_IsInitialized()) {
            obj.release();
            return;
        }
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
    PyHolder(const PyHolder&) = delete;
    PyHolder& operator=(const PyHolder&) = delete;
    py::object obj;
};

}  // namespace varnex::engine::binding
