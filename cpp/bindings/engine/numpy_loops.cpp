// numpy_loops: numpy's float64 loops of log1p and expm1 (numpy_loops.hpp), and `_shifted_log`,
// the forecaster's transform ln(2 + v) of a series in one call.
#include "numpy_loops.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine_py.hpp"
#include "varnex/engine/errors.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
// Only the layout of numpy's objects is read: no function of numpy's C API is called, so none is imported.
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

namespace varnex::bindings {

namespace {

// One float64 -> float64 loop of a numpy ufunc: the function and the data it is called with.
struct UnaryLoop {
    PyUFuncGenericFunction function = nullptr;
    void* data = nullptr;

    void operator()(const double* in, double* out, std::size_t n) const {
        if (n == 0) return;
        char* args[2] = {const_cast<char*>(reinterpret_cast<const char*>(in)), reinterpret_cast<char*>(out)};
        const npy_intp dimensions[1] = {static_cast<npy_intp>(n)};
        const npy_intp steps[2] = {sizeof(double), sizeof(double)};
        function(args, dimensions, steps, data);
        // numpy clears the status flags before each ufunc's loops; cleared here too, so that these
        // calls leave no trace in the thread's floating-point state.
        std::feclearexcept(FE_ALL_EXCEPT);
    }
};

UnaryLoop log1p_loop, expm1_loop;

// The float64 loop of the unary ufunc numpy.<name>, as numpy's own calls select it for float64
// input and output (the loop table holds the variant chosen for this CPU when numpy was loaded);
// none (a null function) when numpy keeps no such loop in its table.
UnaryLoop float64_loop(const py::module_& numpy, const char* name) {
    const py::object ufunc = numpy.attr(name);
    if (!py::isinstance(ufunc, numpy.attr("ufunc"))) return {};
    const auto* u = reinterpret_cast<const PyUFuncObject*>(ufunc.ptr());
    if (u->nin != 1 || u->nout != 1 || u->types == nullptr || u->functions == nullptr) return {};
    for (int i = 0; i < u->ntypes; ++i) {
        if (u->types[2 * i] == NPY_DOUBLE && u->types[2 * i + 1] == NPY_DOUBLE && u->functions[i] != nullptr)
            return {u->functions[i], u->data == nullptr ? nullptr : u->data[i]};
    }
    return {};
}

}  // namespace

bool numpy_loops_found() { return log1p_loop.function != nullptr && expm1_loop.function != nullptr; }
void numpy_log1p(const double* in, double* out, std::size_t n) { log1p_loop(in, out, n); }
void numpy_expm1(const double* in, double* out, std::size_t n) { expm1_loop(in, out, n); }

void bind_numpy_loops(py::module_& m) {
    const py::module_ numpy = py::module_::import("numpy");
    log1p_loop = float64_loop(numpy, "log1p");
    expm1_loop = float64_loop(numpy, "expm1");

    // ln(2 + v) of every value of a one-dimensional float64 array, computed as numpy's
    // log1p(v + 1), as a new array; None when a value is not above -2 (a NaN is not), or when
    // numpy's loops were not found: the caller's own numpy then applies. Other arrays are refused
    // (TypeError, ValueError). With `log` false the array holds v + 1 of every value, the log left
    // to the caller: the update of a model that takes the log of its values itself (updateModelAhead
    // with `log1p_values`), which does it while the GIL is let go.
    m.def(
        "_shifted_log",
        [](py::handle values, bool log) -> py::object {
            if (!py::isinstance<py::array_t<double>>(values)) throw TypeMismatch("the values must be a float64 array");
            const auto in = py::reinterpret_borrow<py::array>(values);
            if (in.ndim() != 1) throw InvalidArgument("the values must be one-dimensional");
            const auto n = static_cast<std::size_t>(in.shape(0));
            const auto stride = in.strides(0);
            const char* base = static_cast<const char*>(in.data());
            py::array_t<double> out(static_cast<py::ssize_t>(n));
            double* o = out.mutable_data();
            for (std::size_t i = 0; i < n; ++i) {
                double v;  // copied byte by byte: a view may lie at an address that is no multiple of 8
                std::memcpy(&v, base + static_cast<py::ssize_t>(i) * stride, sizeof v);
                if (!(v > -2.0)) return py::none();
                o[i] = v + 1.0;
            }
            if (!numpy_loops_found()) return py::none();
            if (log) numpy_log1p(o, o, n);
            return out;
        },
        py::arg("values"), py::arg("log") = true);
}

}  // namespace varnex::bindings
