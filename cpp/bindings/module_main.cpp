// Entry point shared by the pybind11 modules: calls every bind_<name> function
// listed in the generated registry of the module being built.
#include <pybind11/pybind11.h>

namespace py = pybind11;

#define VARNEX_BINDING(name) void bind_##name(py::module_& m);
#include "registry.inc"
#undef VARNEX_BINDING

PYBIND11_MODULE(VARNEX_MODULE_NAME, m) {
    m.doc() = "Native core of varnex_ts_libs";
#define VARNEX_BINDING(name) bind_##name(m);
#include "registry.inc"
#undef VARNEX_BINDING
}
