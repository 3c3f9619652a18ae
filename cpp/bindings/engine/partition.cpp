// Binding of the row grouping behind the keyed-collection converters.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine_py.hpp"
#include "common/checked_arrays.hpp"
#include "varnex/engine/core/partition.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::bindings {

namespace {

// Moves the vector to the heap and lets the returned array use its storage directly. The capsule
// is the array's base object, so the vector is deleted when the last array or view that refers to
// it is gone.
py::array_t<std::int64_t> vector_array(std::vector<std::int64_t> v) {
    auto* holder = new std::vector<std::int64_t>(std::move(v));
    py::capsule owner(holder, [](void* p) { delete static_cast<std::vector<std::int64_t>*>(p); });
    // Naming the capsule as base is what makes pybind11 wrap this memory; without a base it would
    // copy the values.
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(holder->size()), holder->data(), owner);
}

// The float64/int64 columns of a partition, each with a fresh output of n rows.
struct Columns {
    // These hold the references that keep the raw pointers in `pairs` valid; an entry of `ins` may
    // be a converted copy that nothing else owns.
    std::vector<py::array> ins, outs;
    std::vector<py::object> pins;
    // Both accepted dtypes are eight bytes wide, so one pair type of 64-bit words serves them
    // without a branch per dtype.
    std::vector<varnex::engine::ColumnPair> pairs;

    // Needs the GIL, and `n` must be the number of keys: with 3 keys, a column of 4 rows is
    // refused before any pointer to it is taken.
    Columns(const py::list& columns, std::size_t n) {
        for (auto item : columns) {
            if (!py::isinstance<py::array>(item)) throw TypeMismatch("partition: the columns must be arrays");
            auto a = item.cast<py::array>();
            if (a.ndim() != 1 || static_cast<std::size_t>(a.size()) != n)
                throw InvalidArgument("partition: every column must be one-dimensional with one row per key");
            // By equality: an array read back from a pickle carries its own float64 dtype object.
            if (!a.dtype().equal(py::dtype::of<double>()) && !a.dtype().equal(py::dtype::of<std::int64_t>()))
                throw TypeMismatch("partition: the columns must hold float64 or int64 values");
            // The pairs carry a bare pointer and no stride, so a strided view such as a[::2] is
            // made contiguous here as well.
            a = py::array::ensure(a, py::array::c_style | kAligned);  // an unaligned view is copied
            if (!a) throw py::error_already_set();
            ins.push_back(a);
            pins.push_back(pin(a));  // read with the GIL given up
            // The output has room for all n rows, but rows left out of the grouping leave its tail
            // unwritten; callers must cut it before handing it to Python.
            outs.push_back(py::array(a.dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)}));
            // The pointers go to the arrays' buffers, not to the py::array handles, so they stay
            // valid when `ins` and `outs` grow and move their handles.
            pairs.push_back({static_cast<const std::uint64_t*>(ins.back().data()),
                             static_cast<std::uint64_t*>(outs.back().mutable_data())});
        }
    }
};

// The key codes of `where` as 64-bit signed integers: one-dimensional integers, and unsigned codes
// at most INT64_MAX (beyond, they would wrap to negative codes and -1 would leave the row out).
CArray<std::int64_t> key_codes(const py::array& codes, const std::string& where) {
    if (codes.ndim() != 1) throw InvalidArgument(where + ": the key codes must be one-dimensional");
    const char kind = codes.dtype().kind();
    // An empty array passes whatever its dtype, because numpy gives an empty list float64.
    if (codes.size() > 0 && kind != 'i' && kind != 'u') throw TypeMismatch(where + ": the key codes must be integers");
    // For example, the uint64 code 2^64 - 1 would become -1 and its row would silently vanish from
    // the result.
    if (beyond_int64(codes)) throw InvalidArgument(where + ": a key code is out of range of 64-bit signed integers");
    return held_still(converted<std::int64_t>(codes), codes);
}

}  // namespace

// The three functions share one order: check the input and allocate numpy arrays under the GIL,
// release it for the engine call alone, then build the result once it is held again.
void bind_partition(py::module_& m) {
    m.def(
        "group_order",
        [](const py::array& codes_obj, std::int64_t groups) {
            const auto codes = key_codes(codes_obj, "group_order");
            // Must precede the cast to size_t: -1 would become the largest size_t, and g + 1 would
            // wrap to 0.
            if (groups < 0) throw InvalidArgument("group_order: the number of groups must not be negative");
            const auto n = static_cast<std::size_t>(codes.size());
            const auto g = static_cast<std::size_t>(groups);
            // One entry more than there are groups, so group k is order[offsets[k]:offsets[k +
            // 1]]. Codes [1, -1, 0, 1] with 2 groups give order [2, 0, 3] and offsets [0, 1, 3].
            py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(g + 1));
            py::array_t<std::int64_t> order(static_cast<py::ssize_t>(n));
            std::size_t grouped = 0;
            {
                // The inner block ends the release before the slicing below, which creates Python
                // objects.
                GilRelease release;
                grouped = varnex::engine::group_order({codes.data(), n}, g, {order.mutable_data(), n},
                                                      {offsets.mutable_data(), g + 1});
            }
            // In the example above 3 of 4 rows are grouped, so the unwritten fourth entry is cut
            // off. The slice is a view and keeps the full buffer alive.
            if (grouped != n)
                order = py::array_t<std::int64_t>(order[py::slice(0, static_cast<py::ssize_t>(grouped), 1)]);
            return py::make_tuple(order, offsets);
        },
        py::arg("codes"), py::arg("groups"),
        "Row positions grouped by key code (a stable counting sort; rows of code -1 are left out) and the\n"
        "start of every group among them, with the number of grouped rows last: (order, offsets).");
    m.def(
        "partition_rows",
        [](const py::array& codes_obj, std::int64_t groups, const py::list& columns_obj) {
            const auto codes = key_codes(codes_obj, "partition_rows");
            if (groups < 0) throw InvalidArgument("partition_rows: the number of groups must not be negative");
            const auto n = static_cast<std::size_t>(codes.size());
            // Stays in scope until the result is built, so the buffers outlive the engine call
            // that runs without the GIL.
            Columns cols(columns_obj, n);
            const auto g = static_cast<std::size_t>(groups);
            py::array_t<std::int64_t> offsets(static_cast<py::ssize_t>(g + 1));
            std::size_t grouped = 0;
            {
                GilRelease release;
                grouped =
                    varnex::engine::partition_rows({codes.data(), n}, g, {offsets.mutable_data(), g + 1}, cols.pairs);
            }
            py::list out;
            // Each column is cut to the same grouped length, which is also the last offset; when
            // no row was left out the array is returned as it is.
            for (auto& a : cols.outs)
                out.append(grouped == n ? a : py::array(a[py::slice(0, static_cast<py::ssize_t>(grouped), 1)]));
            return py::make_tuple(out, offsets);
        },
        py::arg("codes"), py::arg("groups"), py::arg("columns"),
        "Every float64/int64 column's rows grouped by key code as group_order orders them, each row read once\n"
        "and written to its place, and the start of every group: (columns, offsets).");
    m.def(
        "partition_by_integer_keys",
        [](const py::array& keys_obj, const py::list& columns_obj) -> py::object {
            if (keys_obj.ndim() != 1) throw InvalidArgument("partition: the keys must be one-dimensional");
            const char kind = keys_obj.dtype().kind();
            // Judged by dtype alone, unlike the key codes: uint32 always fits in int64, while
            // uint64 is refused whatever its values, and an empty float64 array is refused too.
            if (kind != 'i' && !(kind == 'u' && keys_obj.itemsize() < 8))
                throw TypeMismatch("partition: the keys must be signed integers or narrower unsigned ones");
            const auto keys = held_still(converted<std::int64_t>(keys_obj), keys_obj);
            const auto n = static_cast<std::size_t>(keys.size());
            Columns cols(columns_obj, n);
            // Plain vectors, because the number of distinct keys is known only after the engine
            // call and numpy arrays could not be allocated without the GIL.
            std::vector<std::int64_t> offsets;
            std::optional<std::vector<std::int64_t>> uniques;
            {
                // For 1,000 keys the limit passed below is 1,000 + 65,536 = 66,536.
                GilRelease release;
                // The table over the keys' range may be as large as the keys, plus a little.
                uniques = varnex::engine::partition_by_integer_keys({keys.data(), n}, n + (std::uint64_t{1} << 16),
                                                                    offsets, cols.pairs);
            }
            // Must come before `uniques` is dereferenced; the outputs are dropped, and the caller
            // has to group the rows another way.
            if (!uniques) return py::none();
            py::list out;
            // Returned at full length n, with no cut as in partition_rows.
            for (auto& a : cols.outs) out.append(a);
            return py::make_tuple(vector_array(std::move(*uniques)), out, vector_array(std::move(offsets)));
        },
        py::arg("keys"), py::arg("columns"),
        "Rows of float64/int64 columns grouped by integer key, as partition_rows groups them by the keys'\n"
        "codes: (sorted distinct keys, columns, offsets); None when the keys are neither sorted nor of a\n"
        "range comparable to their number.");
}

}  // namespace varnex::bindings
