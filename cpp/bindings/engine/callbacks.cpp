// Callback proxies: engine functions over the caller's Python objects. Each call takes the GIL.
#include "engine_py.hpp"
#include "varnex/engine/callbacks.hpp"

using namespace varnex::engine;
using namespace varnex::engine::binding;

namespace {

// One proxy class for every kind the library's proxy factory hands out; `kind` names the
// engine interface (UnaryMapFunction, FilterFunction, ...). No __call__: the engine calls it.
class PythonProxy : public Object, public UnaryFunction, public BinaryFunction, public FilterFunction {
public:
    PythonProxy(std::string k, py::object o) : kind(std::move(k)), obj(std::move(o)) {}
    ~PythonProxy() override { drop_reference(obj); }
    std::string class_name() const override { return std::string(kEnginePackage) + ".python." + kind; }
    std::string to_string() const override { return "PythonProxy(" + kind + ")"; }

    Value apply(const Value& x) const override {
        CallerGil gil;
        const py::object arg = to_py(x);
        return from_py(call_python(obj, {arg}));
    }
    Value apply(const Value& a, const Value& b) const override {
        CallerGil gil;
        const py::object x = to_py(a), y = to_py(b);
        return from_py(call_python(obj, {x, y}));
    }
    bool test(const Value& x) const override {
        CallerGil gil;
        const py::object arg = to_py(x);
        return py::bool_(call_python(obj, {arg})).cast<bool>();
    }

    std::string kind;
    py::object obj;
};

}  // namespace

void bind_callbacks(py::module_& m) {
    ensure_object_bound(m);
    auto proxies = submodule(m, "time_series.python");
    auto cls = py::class_<PythonProxy, Object, std::shared_ptr<PythonProxy>>(proxies, "PythonProxy")
        .def(py::init([](std::string kind, py::object obj) { return std::make_shared<PythonProxy>(std::move(kind), std::move(obj)); }),
             py::arg("kind"), py::arg("obj"))
        .def_property_readonly("kind", [](const PythonProxy& p) { return p.kind; })
        .def_property_readonly("wrapped", [](const PythonProxy& p) { return p.obj; });
    register_class(std::string(kEnginePackage) + ".python.PythonProxy", cls);
}
