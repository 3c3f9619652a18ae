#include "methods.hpp"

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

namespace varnex::bindings {

namespace {

// Marks the instance of the pybind11 function behind `f` (a function, an instance method or a
// bound method) as refusing None, on every overload that is a method other than a constructor (a
// constructor's instance is checked by pybind11 itself). An overload bound with named arguments
// has its record of the instance already; the others get the one pybind11 would have given them
// (the record's name is freed with the function, so it is a copy on the heap).
void refuse_none(py::handle f) {
    const py::handle func = py::detail::get_function(f);
    if (!func || !PyCFunction_Check(func.ptr())) return;
    PyObject* self = PyCFunction_GET_SELF(func.ptr());
    if (!self) return;
    for (auto* rec = py::detail::function_record_ptr_from_PyObject(self); rec; rec = rec->next)
        if (rec->is_method && !rec->is_constructor && rec->args.empty())
            rec->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
}

class Walker {
public:
    explicit Walker(std::string prefix) : prefix_(std::move(prefix)) {}

    void module(py::handle m) {
        if (!seen_.insert(m.ptr()).second) return;
        for (auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) visit(item.second);
    }

private:
    // Whether `name` is the module of the walk or one below it.
    bool ours(const std::string& name) const {
        return name.compare(0, prefix_.size(), prefix_) == 0 &&
               (name.size() == prefix_.size() || name[prefix_.size()] == '.');
    }

    void visit(py::handle v) {
        if (PyModule_Check(v.ptr())) {
            if (ours(py::str(v.attr("__name__")))) module(v);
        } else if (PyType_Check(v.ptr())) {
            type(v);
        }
    }

    void type(py::handle t) {
        if (!seen_.insert(t.ptr()).second) return;
        if (!py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(t.ptr()))) return;  // not a bound class
        if (!py::hasattr(t, "__module__") || !ours(py::str(t.attr("__module__")))) return;
        for (auto item : py::dict(t.attr("__dict__"))) {
            const py::handle v = item.second;
            if (PyObject_TypeCheck(v.ptr(), &PyProperty_Type)) {
                for (const char* accessor : {"fget", "fset", "fdel"}) refuse_none(v.attr(accessor));
            } else if (PyType_Check(v.ptr())) {
                type(v);  // a nested class
            } else {
                refuse_none(v);
            }
        }
    }

    std::string prefix_;
    std::unordered_set<PyObject*> seen_;
};

newfunc base_type_new = nullptr;

PyObject* guarded_base_type_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        return base_type_new(type, args, kwargs);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
}

// Marks the base's __new__ as wrapped for every module that shares the base.
constexpr const char* kBaseNewGuarded = "varnex.base_type_new_guarded";

}  // namespace

void guard_base_type_new() {
    auto* base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    // Each module has its own copy of this code: a module loaded later that wrapped the base's
    // __new__ again would leave the classes bound before it with a __new__ other than their base's,
    // and CPython then refuses `Cls.__new__(Cls)` (which copy.copy and copyreg call) as unsafe.
    if (py::get_shared_data(kBaseNewGuarded) != nullptr) return;
    base_type_new = base->tp_new;
    base->tp_new = guarded_base_type_new;
    py::set_shared_data(kBaseNewGuarded, reinterpret_cast<void*>(base));
}

void refuse_none_as_instance(py::module_& m) { Walker(py::str(m.attr("__name__"))).module(m); }

}  // namespace varnex::bindings
