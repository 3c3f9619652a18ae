// Binding of the row grouping behind the keyed-collection converters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "engine_py.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/partition.hpp"
#include "kernels/checked_arrays.hpp"

namespace py = pybind11;

void bind_partition(py::module_& m) {
    m.def(
        "group_order",
        [](const py::array& codes_obj, std::int64_t groups) {
            using varnex::engine::InvalidArgument;
            using varnex::engine::TypeMismatch;
            if (codes_obj.ndim() != 1) throw InvalidArgument("group_order: the key codes must be one-dimensional");
            const char kind = codes_obj.dtype().kind();
            if (codes_obj.size() > 0 && kind != 'i' && kind != 'u')
                throw TypeMismatch("group_order: the key codes must be integers");
            if (groups < 0) throw InvalidArgument("group_order: the number of groups must not be negative");
            const auto codes = varnex_bindings::converted<std::int64_t>(codes_obj);
            const auto n = static_cast<std::size_t>(codes.size());
            const auto g = static_cast<std::size_t>(groups);
            py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(g + 1));
            py::array_t<std::int64_t> order(static_cast<py::ssize_t>(n));
            std::size_t grouped = 0;
            {
                py::gil_scoped_release release;
                grouped = varnex::engine::group_order({codes.data(), n}, g, {order.mutable_data(), n},
                                                      {offsets.mutable_data(), g + 1});
            }
            if (grouped != n) order = py::array_t<std::int64_t>(order[py::slice(0, static_cast<py::ssize_t>(grouped), 1)]);
            return py::make_tuple(order, offsets);
        },
        py::arg("codes"), py::arg("groups"),
        "Row positions grouped by key code (a stable counting sort; rows of code -1 are left out) and the\n"
        "start of every group among them, with the number of grouped rows last: (order, offsets).");
}
