// Bindings of the Hawkes-fit hot loops: shapes, dtypes and indices are checked here,
// the loops run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "varnex/kernels/causal/hawkes.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace hk = varnex::hawkes;

namespace {

// Connects numpy arrays to the numeric loops that fit a Hawkes process. Arguments are converted
// and checked first, then handed to the loops as flat spans, with a column count where a table is
// involved. Results come back as new arrays or a tuple of numbers, except in update_q and
// impact_sums, which write into the caller's arrays through Output and have to call write_back()
// after the loop. The impact and decay updates share HistoryArgs, which gathers their common
// inputs and the flattened event positions.
template <typename T>
std::span<const T> view(const CArray<T>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// Type indices: integer arrays only (a float array would be truncated to indices silently);
// an empty array of any type is no index.
template <typename T>
CArray<T> index_arg(const py::handle& obj, const char* name, py::ssize_t ndim) {
    // ensure() clears the Python error and returns an empty handle when the conversion fails, so
    // the next test can raise an error that names the argument.
    auto given = py::array::ensure(obj);
    if (!given) throw InvalidArgument(std::string(name) + ": expected an array of type indices");
    const char kind = given.dtype().kind();
    // numpy turns an empty list into a float64 array, hence the size test. Kinds 'i' and 'u' cover
    // signed and unsigned integers of every width; [0.0, 1.0] has kind 'f' and is refused, and so
    // are booleans, whose kind is 'b'.
    if (kind != 'i' && kind != 'u' && given.size() > 0)
        throw TypeMismatch(std::string(name) + ": type indices must be integers");
    auto a = converted_or_invalid<T>(given, std::string(name) + ": expected an array of type indices");
    if (a.ndim() != ndim) throw InvalidArgument(std::string(name) + ": wrong number of dimensions");
    return a;
}

// An array written in place: float64 (by equality: an unpickled array has a dtype object of its
// own), C-contiguous and writeable, of the given rank. The loops write `work`: the array itself, or
// for data at an odd byte offset (where stores of whole elements would be misaligned) an aligned
// copy of it, which `write_back` copies into the array byte by byte.
class Output {
public:
    Output(const py::handle& obj, int ndim, const char* name) {
        // A list is refused rather than converted: the results would land in a temporary array
        // that the caller does not hold.
        if (!py::isinstance<py::array>(obj)) throw InvalidArgument(std::string(name) + ": expected a numpy array");
        target_ = py::reinterpret_borrow<py::array>(obj);
        if (!target_.dtype().equal(py::dtype::of<double>()))
            throw InvalidArgument(std::string(name) + ": expected float64");
        // span() hands out the elements as one flat run, which matches the rows only in C order,
        // with element (i, j) at i * columns + j. A transposed or strided view would break that.
        if ((target_.flags() & py::array::c_style) == 0 || !target_.writeable()) {
            throw InvalidArgument(std::string(name) + ": expected a writeable C-contiguous array");
        }
        if (target_.ndim() != ndim) throw InvalidArgument(std::string(name) + ": wrong number of dimensions");
        // Until the copy is written back: the conversions of the other arguments run Python code.
        pinned_ = pin(target_);
        work = held_still(converted<double>(target_), target_);
    }
    // Writes through this span reach the caller's array at once when `work` shares its memory,
    // otherwise not before write_back().
    std::span<double> span() { return {work.mutable_data(), static_cast<std::size_t>(work.size())}; }
    // Equal data pointers mean that the loop has already written into the caller's array, so there
    // is nothing to copy. The byte counts agree because `work` is a float64 array made from
    // target_ and has its shape.
    void write_back() {
        if (work.data() != target_.data())
            std::memcpy(target_.mutable_data(), work.data(), static_cast<std::size_t>(work.nbytes()));
    }

    CArray<double> work;

private:
    py::array target_;
    py::object pinned_;
};

// Maps the integer code from Python to a kernel: 0 is exponential, 1 is power, and any other value
// raises before a kernel is built.
hk::Kernel kernel_of(int family, double eta) {
    if (family != 0 && family != 1) throw InvalidArgument("unknown decay family");
    return hk::Kernel(family == 0 ? hk::Kernel::Family::exponential : hk::Kernel::Family::power, eta);
}

// Refuses Nh history slots for `rows` events that no table can hold: numpy's shape arithmetic
// (the row stride of Nh float64 values, the byte count of the table) must not overflow.
void check_history_size(std::size_t rows, py::ssize_t nh) {
    // With a 64-bit PTRDIFF_MAX this is 2^60 - 1 elements of 8 bytes. A table of 4 rows may then
    // have at most 2^58 - 1 slots per row.
    constexpr std::size_t most = static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double);
    // Dividing the limit, instead of multiplying rows by nh, keeps the test itself from
    // overflowing. Counting zero rows as one avoids a division by zero and still bounds the row
    // stride of an empty table.
    if (nh > 0 && static_cast<std::size_t>(nh) > most / std::max<std::size_t>(rows, 1))
        throw InvalidArgument("Nh is too large: no history table of that size can be allocated");
}

// indices_of (a sequence of integer arrays) as one flat array with offsets.
struct FlatIndex {
    std::vector<std::int64_t> items;
    // Group k runs from items[offsets[k]] up to, but not including, items[offsets[k + 1]]; the
    // leading 0 makes this hold for the first group too. For example, [[3, 5], [], [7]] becomes
    // items {3, 5, 7} and offsets {0, 2, 2, 3}.
    std::vector<std::size_t> offsets{0};
    hk::TypeIndex view() const { return {items, offsets}; }
};

FlatIndex flatten(const py::sequence& indices_of) {
    FlatIndex flat;
    for (const auto& entry : indices_of) {
        auto given = py::array::ensure(entry);
        // Applies the same rule as index_arg: an empty entry passes whatever its dtype, since an
        // empty list arrives as float64.
        if (given && given.size() > 0 && given.dtype().kind() != 'i' && given.dtype().kind() != 'u')
            throw TypeMismatch("indices_of: event positions must be integers");
        // When ensure() has failed, `given` is a null handle, so the original entry is passed on
        // in its place.
        auto a = converted_or_invalid<std::int64_t>(given ? py::handle(given) : py::handle(entry),
                                                    "indices_of: expected one-dimensional integer arrays");
        // Zero dimensions are accepted: a bare integer has size 1 and adds a group with a single
        // position.
        if (a.ndim() > 1) throw InvalidArgument("indices_of: expected one-dimensional integer arrays");
        flat.items.insert(flat.items.end(), a.data(), a.data() + a.size());
        // Pushed for empty entries as well, so that the group number stays equal to the entry's
        // position in the sequence.
        flat.offsets.push_back(flat.items.size());
    }
    return flat;
}

// The rows of qhist after checking that Delta has its shape.
std::size_t history_rows(const CArray<double>& qhist, const CArray<double>& delta) {
    // Both arrays must already have two dimensions, which array_arg is asked for in HistoryArgs.
    // Returning the row count lets the check run inside that constructor's initializer list,
    // before anything is derived from the shapes.
    if (qhist.shape(0) != delta.shape(0) || qhist.shape(1) != delta.shape(1)) {
        throw InvalidArgument("qhist and Delta must have the same shape");
    }
    return static_cast<std::size_t>(qhist.shape(0));
}

// History types of every slot: the types_of matrix (shaped like Delta) when given, else the event
// types of the history events.
struct HistoryTypes {
    // Decides which of the two arrays below is filled; the other keeps its default value and is
    // not read.
    bool by_matrix = false;
    CArray<std::int64_t> types_of;
    CArray<std::uint64_t> types;

    // When types_of is given, types_obj is ignored altogether and not even converted.
    HistoryTypes(const py::object& types_of_obj, const py::handle& types_obj, std::size_t rows, std::size_t nh)
        : by_matrix(!types_of_obj.is_none()) {
        if (by_matrix) {
            types_of = index_arg<std::int64_t>(types_of_obj, "types_of", 2);
            // One rows and nh pair describes Delta, qhist and this matrix to the loops, so a
            // different shape would pair lags with the wrong types or read past the end.
            if (static_cast<std::size_t>(types_of.shape(0)) != rows ||
                static_cast<std::size_t>(types_of.shape(1)) != nh) {
                throw InvalidArgument("types_of must have the shape of Delta");
            }
        } else {
            types = index_arg<std::uint64_t>(types_obj, "event_types_idx", 1);
        }
    }
    // The source not in use yields an empty span. A matrix with zero rows is empty too, which is
    // why by_matrix is passed to the loops next to both spans.
    std::span<const std::int64_t> matrix() const {
        return by_matrix ? view(types_of) : std::span<const std::int64_t>{};
    }
    std::span<const std::uint64_t> vector() const { return by_matrix ? std::span<const std::uint64_t>{} : view(types); }
};

// The history arguments of the impact and decay updates, read in this order: qhist, Delta, ddtt,
// beta, the history types, the decay kernel and indices_of.
struct HistoryArgs {
    // Members are initialized in the order of their declaration, whatever the order of the
    // initializer list. rows reads qhist and delta, nh reads qhist, and history reads rows and nh,
    // so moving a declaration can make one of them use a member that is not yet set. The order
    // also decides which bad argument is reported first.
    CArray<double> qhist, delta, ddtt, beta;
    std::size_t rows, nh;
    HistoryTypes history;
    hk::Kernel kernel;
    FlatIndex flat;

    HistoryArgs(const py::handle& qhist_obj, const py::handle& delta_obj, const py::handle& ddtt_obj,
                const py::handle& beta_obj, const py::object& types_of_obj, const py::handle& types_obj, int family,
                double eta, const py::sequence& indices_of)
        : qhist(array_arg<double>(qhist_obj, 2, "qhist")),
          delta(array_arg<double>(delta_obj, 2, "Delta")),
          ddtt(array_arg<double>(ddtt_obj, 1, "ddtt")),
          beta(array_arg<double>(beta_obj, 1, "beta")),
          rows(history_rows(qhist, delta)),
          nh(static_cast<std::size_t>(qhist.shape(1))),
          history(types_of_obj, types_obj, rows, nh),
          kernel(kernel_of(family, eta)),
          flat(flatten(indices_of)) {}
};

}  // namespace

// In each lambda the order of steps matters: conversions, checks and allocations work on Python
// objects and come before GilRelease, while results are wrapped or copied back once its scope has
// closed.
void bind_hawkes(py::module_& m) {
    m.def(
        "build_history",
        [](const py::handle& ts_obj, const py::handle& types_obj, py::ssize_t nh, std::int64_t int_nan) {
            auto ts = array_arg<double>(ts_obj, 1, "timestamps");
            auto types = index_arg<std::uint64_t>(types_obj, "event_types_idx", 1);
            // Has to come before the casts to std::size_t, which would turn -1 into a huge slot
            // count.
            if (nh < 0) throw InvalidArgument("Nh must not be negative");
            if (types.size() != ts.size()) throw InvalidArgument("timestamps and event_types_idx differ in length");
            const auto rows = ts.size();
            // Must precede the allocations below, whose shape arithmetic it protects.
            check_history_size(static_cast<std::size_t>(rows), nh);
            // rows counts all time stamps, the N + 1 of the docstring: 4 stamps with Nh = 2 give
            // two 4 x 2 tables. The new arrays are not cleared, so their contents come from the
            // loop alone.
            py::array_t<double> delta({rows, nh});
            py::array_t<std::int64_t> types_of({rows, nh});
            {
                GilRelease release;
                hk::build_history(view(ts), view(types), static_cast<std::size_t>(nh), int_nan,
                                  {delta.mutable_data(), static_cast<std::size_t>(delta.size())},
                                  {types_of.mutable_data(), static_cast<std::size_t>(types_of.size())});
            }
            return py::make_tuple(delta, types_of);
        },
        py::arg("timestamps"), py::arg("event_types_idx"), py::arg("Nh"), py::arg("int_nan"),
        "Time lags and history types of every event: (Delta, types_of), each (N + 1) x Nh.");

    m.def(
        "initialize_q",
        [](const py::handle& ts_obj, const py::handle& types_obj, py::ssize_t nh, int family, double eta,
           const py::handle& beta_obj) {
            auto ts = array_arg<double>(ts_obj, 1, "timestamps");
            auto types = index_arg<std::uint64_t>(types_obj, "event_types_idx", 1);
            auto beta = array_arg<double>(beta_obj, 1, "beta");
            if (nh < 0) throw InvalidArgument("Nh must not be negative");
            const auto kernel = kernel_of(family, eta);
            const auto rows = ts.size();
            // qhist takes the same rows x Nh float64 layout as the Delta table of build_history,
            // so the same limit applies.
            check_history_size(static_cast<std::size_t>(rows), nh);
            // One value per event here against Nh values per event in qhist: 5 stamps with Nh = 3
            // give 5 and 15 elements.
            py::array_t<double> qself(rows);
            py::array_t<double> qhist({rows, nh});
            {
                GilRelease release;
                hk::initialize_q(view(ts), view(types), static_cast<std::size_t>(nh), kernel, view(beta),
                                 {qself.mutable_data(), static_cast<std::size_t>(qself.size())},
                                 {qhist.mutable_data(), static_cast<std::size_t>(qhist.size())});
            }
            return py::make_tuple(qself, qhist);
        },
        py::arg("timestamps"), py::arg("event_types_idx"), py::arg("Nh"), py::arg("family"), py::arg("eta"),
        py::arg("beta"), "Initial responsibilities (qself, qhist) from the time stamps.");

    m.def(
        "update_q",
        [](const py::handle& qself_obj, const py::handle& qhist_obj, const py::handle& types_obj,
           const py::handle& mu_obj, const py::handle& beta_obj, const py::handle& delta_obj, double eta,
           const py::handle& a_obj, int family) {
            Output qself_out(qself_obj, 1, "qself"), qhist_out(qhist_obj, 2, "qhist");
            // `work` has the shape of the caller's array, so these references serve the shape
            // checks; the loop writes through span().
            const auto& qself = qself_out.work;
            const auto& qhist = qhist_out.work;
            auto types = index_arg<std::uint64_t>(types_obj, "event_types_idx", 1);
            auto mu = array_arg<double>(mu_obj, 1, "mu");
            auto beta = array_arg<double>(beta_obj, 1, "beta");
            auto delta = array_arg<double>(delta_obj, 2, "Delta");
            auto a = array_arg<double>(a_obj, 2, "A");
            // The loop gets a single nh for both tables. With different widths, every row after
            // the first would start at the wrong offset in one of them.
            if (delta.shape(1) != qhist.shape(1)) throw InvalidArgument("Delta and qhist differ in columns");
            const auto kernel = kernel_of(family, eta);
            const auto nh = static_cast<std::size_t>(qhist.shape(1));
            // The event count sets a lower bound, not an exact size: with 5 events, tables of 6
            // rows pass and tables of 4 rows raise. qself is checked by its length, as it has one
            // value per row.
            if (delta.shape(0) < types.shape(0) || qhist.shape(0) < types.shape(0) || qself.shape(0) < types.shape(0)) {
                throw OutOfRange("update_q: qself, qhist or Delta has fewer rows than there are events");
            }
            {
                GilRelease release;
                hk::update_q(view(types), view(mu), view(beta), view(delta), nh, view(a),
                             static_cast<std::size_t>(a.shape(1)), kernel, qself_out.span(), qhist_out.span());
            }
            // Reached only when the loop returns normally. If it throws, an output that works on a
            // copy keeps its old values, while one written directly may already be partly changed.
            qself_out.write_back();
            qhist_out.write_back();
        },
        py::arg("qself"), py::arg("qhist"), py::arg("event_types_idx"), py::arg("mu"), py::arg("beta"),
        py::arg("Delta"), py::arg("eta"), py::arg("A"), py::arg("family"),
        "Recompute rows 1..N of qself and qhist in place.");

    m.def(
        "log_likelihood",
        [](const py::handle& types_obj, const py::handle& mu_obj, const py::handle& beta_obj, const py::handle& a_obj,
           const py::handle& delta_obj, const py::handle& ddtt_obj, int family, double eta) {
            auto types = index_arg<std::uint64_t>(types_obj, "event_types_idx", 1);
            auto mu = array_arg<double>(mu_obj, 1, "mu");
            auto beta = array_arg<double>(beta_obj, 1, "beta");
            auto a = array_arg<double>(a_obj, 2, "A");
            auto delta = array_arg<double>(delta_obj, 2, "Delta");
            auto ddtt = array_arg<double>(ddtt_obj, 1, "ddtt");
            const auto kernel = kernel_of(family, eta);
            // Delta may have more rows than there are events. Its column count is not compared
            // with anything, because it is itself the source of the history length passed below.
            if (delta.shape(0) < types.shape(0)) throw OutOfRange("log_likelihood: Delta has too few rows");
            // Plain C++ storage that can be filled without the GIL; the Python tuple is built from
            // it after the scope.
            hk::LogLik result;
            {
                GilRelease release;
                result =
                    hk::log_likelihood(view(types), view(mu), view(beta), view(a), static_cast<std::size_t>(a.shape(1)),
                                       view(delta), static_cast<std::size_t>(delta.shape(1)), view(ddtt), kernel);
            }
            return py::make_tuple(result.log_intensity, result.compensator);
        },
        py::arg("event_types_idx"), py::arg("mu"), py::arg("beta"), py::arg("A"), py::arg("Delta"), py::arg("ddtt"),
        py::arg("family"), py::arg("eta"),
        "(sum of ln lambda_n, minus the compensator since the previous event) over events 1..N.");

    m.def(
        "impact_sums",
        [](const py::handle& q_obj, const py::handle& h_obj, const py::object& types_of_obj,
           const py::handle& types_obj, const py::sequence& indices_of, const py::handle& qhist_obj,
           const py::handle& delta_obj, const py::handle& ddtt_obj, const py::handle& beta_obj, int family,
           double eta) {
            // Both outputs are checked and pinned before HistoryArgs converts the remaining
            // inputs.
            Output q_out(q_obj, 2, "Q"), h_out(h_obj, 2, "H");
            const auto& q = q_out.work;
            const auto& h = h_out.work;
            // The loop receives one column count, taken from Q, for both outputs, so H has to
            // agree with it.
            if (q.shape(0) != h.shape(0) || q.shape(1) != h.shape(1)) throw InvalidArgument("Q and H differ in shape");
            // Owns the converted inputs and the flattened positions. The spans passed below point
            // into it, so it has to live until the loop has returned.
            const HistoryArgs x(qhist_obj, delta_obj, ddtt_obj, beta_obj, types_of_obj, types_obj, family, eta,
                                indices_of);
            {
                GilRelease release;
                hk::impact_sums(x.flat.view(), x.history.by_matrix, x.history.matrix(), x.history.vector(),
                                view(x.qhist), view(x.delta), view(x.ddtt), x.nh, x.rows, view(x.beta), x.kernel,
                                static_cast<std::size_t>(q.shape(1)), q_out.span(), h_out.span());
            }
            q_out.write_back();
            h_out.write_back();
        },
        py::arg("Q"), py::arg("H"), py::arg("types_of"), py::arg("event_types_idx"), py::arg("indices_of"),
        py::arg("qhist"), py::arg("Delta"), py::arg("ddtt"), py::arg("beta"), py::arg("family"), py::arg("eta"),
        "Fill Q and H of the impact-matrix update in place (types_of None: history types from event_types_idx).");

    m.def(
        "beta_denominators",
        [](const py::object& types_of_obj, const py::handle& types_obj, const py::handle& a_obj,
           const py::sequence& indices_of, const py::handle& qhist_obj, const py::handle& delta_obj,
           const py::handle& ddtt_obj, const py::handle& beta_obj, int family, double eta) {
            auto a = array_arg<double>(a_obj, 2, "A");
            const HistoryArgs x(qhist_obj, delta_obj, ddtt_obj, beta_obj, types_of_obj, types_obj, family, eta,
                                indices_of);
            // The loop returns its values in a vector, which can be allocated without the GIL,
            // unlike a numpy array.
            std::vector<double> denom;
            {
                GilRelease release;
                denom =
                    hk::beta_denominators(x.flat.view(), x.history.by_matrix, x.history.matrix(), x.history.vector(),
                                          view(a), static_cast<std::size_t>(a.shape(1)), view(x.qhist), view(x.delta),
                                          view(x.ddtt), x.nh, x.rows, view(x.beta), x.kernel);
            }
            // The length comes from the result itself, so the array is created after the loop,
            // with the GIL held again, and the values are copied into it.
            py::array_t<double> out(static_cast<py::ssize_t>(denom.size()));
            std::copy(denom.begin(), denom.end(), out.mutable_data());
            return out;
        },
        py::arg("types_of"), py::arg("event_types_idx"), py::arg("A"), py::arg("indices_of"), py::arg("qhist"),
        py::arg("Delta"), py::arg("ddtt"), py::arg("beta"), py::arg("family"), py::arg("eta"),
        "Denominators of the decay-parameter update per type (types_of None: first L(n) slots).");
}

}  // namespace varnex::bindings
