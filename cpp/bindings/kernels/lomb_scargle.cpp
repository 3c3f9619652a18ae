// Binding of the fast Lomb-Scargle periodogram.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "varnex/kernels/spectral/lomb_scargle.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace {
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Computes a Lomb-Scargle periodogram for Python and returns its two result vectors as numpy
// arrays without copying them. The kernel fills a Periodogram with the GIL released; back under
// the GIL, this helper moves each vector to the heap and wraps its buffer in an array that owns
// it. The scalar results go into the same tuple.
py::array_t<double> to_array(std::vector<double>&& v) {
    auto* owner = new std::vector<double>(std::move(v));
    // The capsule becomes the array's base object: numpy then uses the buffer in place, and the
    // vector is deleted once nothing refers to the capsule. Without a base, pybind11 would copy
    // the data and the vector would leak.
    py::capsule free_when_done(owner, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>({static_cast<py::ssize_t>(owner->size())}, owner->data(), free_when_done);
}
}  // namespace

void bind_lomb_scargle(py::module_& m) {
    m.def(
        "fast_periodogram",
        [](const py::object& t_obj, const py::object& y_obj, double ofac, double hifac, int macc,
           unsigned max_threads) {
            const Array t = real_array(t_obj, "fast_periodogram", "the times");
            const Array y = real_array(y_obj, "fast_periodogram", "the values");
            if (t.ndim() != 1 || y.ndim() != 1)
                throw InvalidArgument("fast_periodogram: expected one-dimensional arrays");
            // Declared outside the inner scope so that the result outlives it; building arrays
            // from it needs the GIL.
            varnex::lomb_scargle::Periodogram p;
            {
                GilRelease release;
                p = varnex::lomb_scargle::fast_periodogram({t.data(), static_cast<std::size_t>(t.size())},
                                                           {y.data(), static_cast<std::size_t>(y.size())}, ofac, hifac,
                                                           macc, max_threads);
            }
            const std::size_t work = p.work_bytes;
            // Only the two vectors are moved from, so the scalar fields can still be read whatever
            // order the arguments are evaluated in.
            return py::make_tuple(to_array(std::move(p.frequencies)), to_array(std::move(p.powers)), p.nout, p.jmax,
                                  p.prob, work);
        },
        py::arg("t"), py::arg("y"), py::arg("ofac"), py::arg("hifac"), py::arg("macc") = 4, py::arg("max_threads") = 0,
        "Normalised Lomb-Scargle periodogram of (t, y): (frequencies, powers, nout, jmax, prob, work_bytes). "
        "Runs on at most max_threads threads (0: up to four), never more than the CPUs of the process's affinity "
        "mask nor the limit set by the VARNEX_NUM_THREADS (else OMP_NUM_THREADS) environment variable.");
}

}  // namespace varnex::bindings
