// Callback proxies: engine functions over the caller's Python objects. Each call takes the GIL.
#include "varnex/engine/core/callbacks.hpp"
#include "common/engine_args.hpp"

namespace varnex::bindings {

namespace {

// One proxy class for every kind the library's proxy factory hands out; `kind` names the
// engine interface (UnaryMapFunction, FilterFunction, ...). No __call__: the engine calls it.
class PythonProxy : public Object, public PyValueFn {
public:
    PythonProxy(std::string k, py::object o) : PyValueFn(std::move(o)), kind(std::move(k)) {}
    std::string class_name() const override { return std::string(kEnginePackage) + ".python." + kind; }
    std::string to_string() const override { return "PythonProxy(" + kind + ")"; }
    const py::object& wrapped() const { return obj; }

    std::string kind;
};

}  // namespace

void bind_callbacks(py::module_& m) {
    ensure_object_bound(m);
    auto proxies = submodule(m, "time_series.python");
    auto cls = py::class_<PythonProxy, Object, std::shared_ptr<PythonProxy>>(proxies, "PythonProxy")
                   .def(py::init([](std::string kind, py::object obj) {
                            return std::make_shared<PythonProxy>(std::move(kind), std::move(obj));
                        }),
                        py::arg("kind"), py::arg("obj"))
                   .def_property_readonly("kind", [](const PythonProxy& p) { return p.kind; })
                   .def_property_readonly("wrapped", [](const PythonProxy& p) { return p.wrapped(); });
    register_class(std::string(kEnginePackage) + ".python.PythonProxy", cls);
}

}  // namespace varnex::bindings
