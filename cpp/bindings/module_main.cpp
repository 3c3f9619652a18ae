// Entry point shared by the pybind11 modules: registers the translation of the library's errors,
// calls every bind_<name> function listed in the generated registry of the module being built, then
// makes the methods of its classes refuse None as their instance and its functions refuse objects that
// were never constructed, and the classes' common base refuse to be instantiated with a Python error.
#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/methods.hpp"

namespace varnex::bindings {
#define VARNEX_BINDING(name) void bind_##name(py::module_& m);
#include "registry.inc"
#undef VARNEX_BINDING
}  // namespace varnex::bindings

PYBIND11_MODULE(VARNEX_MODULE_NAME, m) {
    m.doc() = "Native core of varnex_ts_libs";
    varnex::bindings::register_error_translation();
    varnex::bindings::guard_base_type_new();
#define VARNEX_BINDING(name) varnex::bindings::bind_##name(m);
#include "registry.inc"
#undef VARNEX_BINDING
    varnex::bindings::guard_functions(m);
}
