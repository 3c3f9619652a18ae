// Binding of the lagged partial-correlation test.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "varnex/kernels/causal/lagged_parcorr.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

// Runs the lagged partial-correlation test for Python and returns its p-value as a float. Data and
// row order arrive as arrays, the series numbers as plain integers; all are checked and turned
// into unsigned indices while the GIL is held, and only then does the kernel run without it.
// Errors of type InvalidArgument from the kernel are given the Python function's name on the way
// out.
void bind_lagged_parcorr(py::module_& m) {
    m.def(
        "lagged_partial_correlation_pvalue",
        [](const py::object& data_obj, std::int64_t x, std::int64_t y, const std::vector<std::int64_t>& z,
           std::int64_t tau_max, const py::object& order_obj) {
            const auto data = real_array(data_obj, "lagged_partial_correlation_pvalue", "the data");
            // Row numbers are taken as they are: a cast would turn 0.5 into row 0 and NaN into some
            // integer, so an order that is no list of integers is refused before it is converted.
            const py::array order_given = as_numpy(order_obj, "lagged_partial_correlation_pvalue", "order");
            const char order_kind = order_given.dtype().kind();
            // An empty order is exempt because numpy turns an empty list into a float64 array,
            // whose kind would otherwise be refused.
            if (order_given.size() != 0 && order_kind != 'i' && order_kind != 'u')
                throw InvalidArgument("lagged_partial_correlation_pvalue: order must hold integers");
            const auto order = converted<std::int64_t>(order_given);
            if (data.ndim() != 2) throw InvalidArgument("lagged_partial_correlation_pvalue: data must be 2-D");
            if (order.ndim() != 1) throw InvalidArgument("lagged_partial_correlation_pvalue: order must be 1-D");
            const auto t = static_cast<std::int64_t>(data.shape(0));
            const auto n = static_cast<std::int64_t>(data.shape(1));
            // Series numbers are columns of data and must lie in 0..n-1. Negative numbers do not
            // count from the end as in Python: with n = 5, both -1 and 5 raise.
            auto index = [n](std::int64_t i) {
                if (i < 0 || i >= n) throw OutOfRange("lagged_partial_correlation_pvalue: series index out of range");
                return static_cast<std::size_t>(i);
            };
            std::vector<std::size_t> zs;
            for (auto c : z) zs.push_back(index(c));
            std::vector<std::size_t> rows(static_cast<std::size_t>(order.shape(0)));
            const std::int64_t* o = order.data();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // The sign is tested before the cast, which would turn -1 into the largest
                // std::size_t.
                if (o[i] < 0) throw InvalidArgument("lagged_partial_correlation_pvalue: negative row in order");
                rows[i] = static_cast<std::size_t>(o[i]);
            }
            // x and y go through the same range check as z, still under the GIL and outside the
            // try block, so their message is not prefixed twice.
            const std::size_t xs = index(x);
            const std::size_t ys = index(y);
            double p = 0.0;
            try {
                // Declared inside the try block so that unwinding destroys it before the handler
                // runs; the message is then built and rethrown with the GIL held.
                GilRelease release;
                p = varnex::lagged_parcorr::pvalue({data.data(), static_cast<std::size_t>(t * n)},
                                                   static_cast<std::size_t>(t), static_cast<std::size_t>(n), xs, ys, zs,
                                                   static_cast<std::size_t>(tau_max), rows);
            } catch (const InvalidArgument& e) {
                throw InvalidArgument(std::string("lagged_partial_correlation_pvalue: ") + e.what());
            }
            return p;
        },
        py::arg("data"), py::arg("x"), py::arg("y"), py::arg("z"), py::arg("tau_max"), py::arg("order"),
        "P-value of x(t - tau_max) independent of y(t) given y(t-1..t-tau_max) and z(t-1..t-tau_max), "
        "summing the design rows in the given order (a permutation of 0..T-tau_max-1).");
}

}  // namespace varnex::bindings
