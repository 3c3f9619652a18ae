// Methods of the bound classes refuse None in place of their instance, and every binding refuses an
// instance that was never constructed; the classes' common base refuses to be instantiated with a
// Python error.
#pragma once

#include <pybind11/pybind11.h>

namespace varnex::bindings {

namespace py = pybind11;

// pybind11 lets None through as the instance of a method bound without named arguments (a member
// function pointer, or a lambda whose first parameter is a pointer or holder), and the method then
// runs on a null object: `ForecastingModel.isInitialized(None)` would crash the process. So would a
// binding given an instance that holds no C++ object, as its instance or as an argument:
// `Cls.__new__(Cls)` makes one without __init__ (as copyreg and unpickling do before
// `__setstate__`), and so does a Python subclass whose __init__ does not call the bound one.
// Guards every function of `m` and its submodules and every method, property accessor and special
// method of the classes defined there: the instance of a method other than a constructor refuses
// None, as pybind11 does for methods bound with named arguments (TypeError "incompatible function
// arguments"), and an unconstructed instance among the arguments is refused with TypeError
// ("<class> object is not initialised: its __init__ was not called", or "<bound base>.__init__
// was not called" for a Python subclass) before any argument is converted. A constructor,
// `__setstate__` among them, takes its own unconstructed instance as before. Called once per
// module, after its classes are bound.
void guard_functions(py::module_& m);

// Throws TypeMismatch with that text when `h` is an unconstructed instance of a bound class. For the
// objects that a binding reads out of a Python value (an element of a sequence, an attribute, what a
// Python callback returned), which the check of the arguments does not reach: pybind11 converts
// such an object to a reference to storage that it allocates and leaves unconstructed.
void check_constructed(py::handle h);

// pybind11's common base of the bound classes throws a C++ exception out of its `__new__` when it is
// asked for an instance of itself, which ends the process: `pickle.dumps(obj, 0)` of any bound
// object does that (protocols 0 and 1 build the state through the first built-in base). Wraps that
// `__new__` so that such a call raises TypeError ("cannot create '...' instances"), as CPython's
// own types that cannot be created do; instances of the bound classes are made as before. Safe to
// call from every module that shares the base.
void guard_base_type_new();

}  // namespace varnex::bindings
