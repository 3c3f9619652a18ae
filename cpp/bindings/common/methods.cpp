#include "methods.hpp"

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "varnex/foundation/errors.hpp"

namespace varnex::bindings {

namespace {

// pybind11's dispatcher of the functions of this module (see guard_functions).
using Dispatcher = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);
Dispatcher g_dispatch = nullptr;

// The common base of the bound classes, shared by every module, and its deallocator.
PyTypeObject* g_instance_base = nullptr;
destructor g_instance_dealloc = nullptr;

// Whether one of the bound classes of an instance of several holds no C++ object.
[[gnu::noinline]] bool unconstructed_bases(py::detail::instance* inst) {
    for (auto vh : py::detail::values_and_holders(inst))
        if (!vh.instance_registered()) return true;
    return false;
}

// Whether the pybind11 instance `o` holds no C++ object of one of its bound classes.
inline bool unregistered(PyObject* o) {
    auto* const inst = reinterpret_cast<py::detail::instance*>(o);
    return inst->simple_layout ? !inst->simple_instance_registered : unconstructed_bases(inst);
}

// Whether an instance of a class made in Python holds no C++ object of a bound base.
[[gnu::noinline]] bool unconstructed_subclass(PyObject* o) {
    return PyObject_TypeCheck(o, g_instance_base) && unregistered(o);
}

// Whether `o` is an instance of a bound class that holds no C++ object. An instance made by
// `Cls.__new__(Cls)` (as copyreg and unpickling make one before `__setstate__`), or by a Python
// subclass whose __init__ does not call the bound one, is such: a binding given it would read
// through a null pointer (or, where pybind11 converts it to a reference, through storage that it
// allocates for the object and leaves unconstructed). Every constructed instance is registered with
// pybind11, as the constructor, `__setstate__` or the conversion of a C++ object registers it; an
// unconstructed one is not (pybind11 ignores a second `__init__` by that mark too). Checked on
// every argument of every call, so the common cases are cheap:
// the classes bound by pybind11 share the deallocator of their base, and a class made in Python
// from one of them has a metaclass derived from pybind11's, never the plain one.
inline bool unconstructed(PyObject* o) {
    PyTypeObject* const type = Py_TYPE(o);
    if (type->tp_dealloc == g_instance_dealloc) return unregistered(o);
    return !Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type) && unconstructed_subclass(o);
}

// The bound class of the unconstructed instance `o` whose __init__ has not run: a Python subclass
// of a bound class names the bound class.
const char* unconstructed_class(PyObject* o) {
    auto* const inst = reinterpret_cast<py::detail::instance*>(o);
    if (!inst->simple_layout) {
        for (auto vh : py::detail::values_and_holders(inst))
            if (!vh.instance_registered()) return vh.type->type->tp_name;
    }
    const auto& types = py::detail::all_type_info(Py_TYPE(o));
    return types.empty() ? Py_TYPE(o)->tp_name : types.front()->type->tp_name;
}

std::string unconstructed_text(PyObject* o) {
    const std::string cls = unconstructed_class(o);
    const std::string type = Py_TYPE(o)->tp_name;
    return type + " object is not initialised: " + (cls == type ? "its " : cls + ".") + "__init__ was not called";
}

[[gnu::noinline, gnu::cold]] PyObject* refuse_unconstructed(PyObject* o) {
    try {
        PyErr_SetString(PyExc_TypeError, unconstructed_text(o).c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// pybind11's dispatcher behind a check of the arguments from the `first` on, positional and named:
// an unconstructed instance among them is refused with TypeError before any of them is converted.
// A constructor checks those after its instance, which is unconstructed until it has run.
template <Py_ssize_t first>
PyObject* dispatch_constructed(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf) + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    for (Py_ssize_t i = first; i < n; ++i)
        if (unconstructed(args[i])) return refuse_unconstructed(args[i]);
    return g_dispatch(self, args, nargsf, kwnames);
}

// pybind11's buffer export of the classes of this module with the buffer protocol, and that export
// behind the same check of the exporting object: pybind11 would read the view from storage that it
// allocates for an unconstructed object and leaves unconstructed.
getbufferproc g_getbuffer = nullptr;

int getbuffer_constructed(PyObject* o, Py_buffer* view, int flags) {
    if (unconstructed(o)) {
        if (view != nullptr) view->obj = nullptr;
        refuse_unconstructed(o);
        return -1;
    }
    return g_getbuffer(o, view, flags);
}

// Puts the buffer export of the bound class `type`, if it has one, behind the check.
void guard_buffer(PyTypeObject* type) {
    PyBufferProcs* const procs = type->tp_as_buffer;
    if (procs == nullptr || procs->bf_getbuffer == nullptr || procs->bf_getbuffer == getbuffer_constructed) return;
    if (g_getbuffer == nullptr) g_getbuffer = procs->bf_getbuffer;
    if (procs->bf_getbuffer == g_getbuffer) procs->bf_getbuffer = getbuffer_constructed;
}

PyCFunction as_method(Dispatcher d) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(d)); }

// Guards the pybind11 function behind `f` (a function, a static or instance method, or a bound
// method): no argument of it may be an unconstructed instance (see dispatch_constructed), and the
// instance of a method other than a constructor may not be None either (marked as pybind11 does
// for methods bound with named arguments: such a call raises TypeError "incompatible function
// arguments"; a constructor's instance is checked by pybind11 itself). An overload bound with named
// arguments has its record of the instance already; the others get the one pybind11 would have
// given them (the record's name is freed with the function, so it is a copy on the heap).
void guard_function(py::handle f) {
    if (PyObject_TypeCheck(f.ptr(), &PyStaticMethod_Type)) f = f.attr("__func__");
    const py::handle func = py::detail::get_function(f);
    if (!func || !PyCFunction_Check(func.ptr())) return;
    PyObject* self = PyCFunction_GET_SELF(func.ptr());
    if (!self) return;
    auto* const head = py::detail::function_record_ptr_from_PyObject(self);
    if (!head) return;
    // The function object reads its C function from its definition at every call.
    PyMethodDef* const def = reinterpret_cast<PyCFunctionObject*>(func.ptr())->m_ml;
    if (def->ml_meth != as_method(g_dispatch)) return;  // guarded already, or not of this module
    for (auto* rec = head; rec; rec = rec->next)
        if (rec->is_method && !rec->is_constructor && rec->args.empty())
            rec->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
    def->ml_meth = as_method(head->is_constructor ? dispatch_constructed<1> : dispatch_constructed<0>);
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
        } else {
            guard_function(v);
        }
    }

    void type(py::handle t) {
        if (!seen_.insert(t.ptr()).second) return;
        if (!py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(t.ptr()))) return;  // not a bound class
        if (!py::hasattr(t, "__module__") || !ours(py::str(t.attr("__module__")))) return;
        guard_buffer(reinterpret_cast<PyTypeObject*>(t.ptr()));
        for (auto item : py::dict(t.attr("__dict__"))) {
            const py::handle v = item.second;
            if (PyObject_TypeCheck(v.ptr(), &PyProperty_Type)) {
                for (const char* accessor : {"fget", "fset", "fdel"}) guard_function(v.attr(accessor));
            } else if (PyType_Check(v.ptr())) {
                type(v);  // a nested class
            } else {
                guard_function(v);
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

void check_constructed(py::handle h) {
    if (unconstructed(h.ptr())) throw TypeMismatch(unconstructed_text(h.ptr()));
}

void guard_functions(py::module_& m) {
    g_instance_base = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
    g_instance_dealloc = g_instance_base->tp_dealloc;
    if (g_dispatch == nullptr) {  // every function of this module has it, as this one does
        const py::cpp_function probe([] {});
        g_dispatch = reinterpret_cast<Dispatcher>(
            reinterpret_cast<void (*)()>(reinterpret_cast<PyCFunctionObject*>(probe.ptr())->m_ml->ml_meth));
    }
    Walker(py::str(m.attr("__name__"))).module(m);
}

}  // namespace varnex::bindings
