// Methods of the bound classes refuse None in place of their instance.
#pragma once

#include <pybind11/pybind11.h>

namespace varnex::bindings {

namespace py = pybind11;

// pybind11 lets None through as the instance of a method bound without named arguments (a member
// function pointer, or a lambda whose first parameter is a pointer or holder), and the method then
// runs on a null object: `ForecastingModel.isInitialized(None)` would crash the process. Marks the
// instance of every method, property accessor and special method of the classes defined in `m`
// and its submodules as refusing None, as pybind11 does for methods bound with named arguments:
// such a call raises TypeError ("incompatible function arguments"). Called once per module, after
// its classes are bound.
void refuse_none_as_instance(py::module_& m);

}  // namespace varnex::bindings
