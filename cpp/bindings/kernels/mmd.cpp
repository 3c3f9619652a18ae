// Binding of the RBF maximum mean discrepancy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "varnex/kernels/statistics/mmd.hpp"

#include "common/checked_arrays.hpp"
#include "common/gil.hpp"

namespace varnex::bindings {

namespace {
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Complex numbers would lose their imaginary parts in the conversion to real arrays.
void refuse_complex(const py::handle& obj, const char* what) {
    // ensure gives back an empty object instead of throwing when the conversion fails.
    auto given = py::array::ensure(obj);
    if (!given) {
        // No Python error may stay pending when the function returns normally.
        PyErr_Clear();
        return;  // the conversion to a real array reports it
    }
    if (given.dtype().kind() == 'c') throw InvalidArgument(std::string("rbf_mmd: ") + what + " must hold real numbers");
}

// Converts a sequence of two-dimensional arrays; checks the common width.
std::vector<Array> as_sets(const py::handle& seq, const char* what, py::ssize_t& width) {
    // A string counts as a sequence in Python and would be walked character by character, so it is
    // refused by name. A three-dimensional array passes and yields one set per entry of its first
    // axis.
    if (!py::isinstance<py::sequence>(seq) || py::isinstance<py::str>(seq))
        throw InvalidArgument(std::string("rbf_mmd: ") + what + " must be a list of two-dimensional arrays");
    std::vector<Array> sets;
    for (const auto& item : py::reinterpret_borrow<py::sequence>(seq)) {
        // Has to precede the conversion, after which the imaginary parts are gone.
        refuse_complex(item, what);
        Array a = converted_or_invalid<double>(item, std::string("rbf_mmd: ") + what +
                                                         " holds an element that is not a numeric array");
        if (a.ndim() != 2)
            throw InvalidArgument(std::string("rbf_mmd: every set of ") + what + " must be two-dimensional");
        // A negative width means not known yet: the first set fixes it and later ones must match.
        // The caller passes the same variable for X and then Y, so after an X with 3 columns, a Y
        // with 2 is refused.
        if (width < 0) width = a.shape(1);
        if (a.shape(1) != width) throw InvalidArgument("rbf_mmd: all sets must have the same number of columns");
        sets.push_back(std::move(a));
    }
    // Besides refusing an empty list, this guarantees that width has been set when the caller
    // casts it to an unsigned size.
    if (sets.empty()) throw InvalidArgument(std::string("rbf_mmd: ") + what + " must hold at least one set");
    return sets;
}
}  // namespace

// Registers rbf_mmd. The converted arrays in xs, ys and g own the memory the kernel reads, so they
// must live until it has finished.
void bind_mmd(py::module_& m) {
    m.def(
        "rbf_mmd",
        [](const py::object& X, const py::object& Y, const py::object& gammas, bool squared, py::ssize_t n_jobs,
           bool ret_X_diag) -> py::object {
            py::ssize_t width = -1;
            const auto xs = as_sets(X, "X", width);
            const auto ys = as_sets(Y, "Y", width);
            refuse_complex(gammas, "gammas");
            Array g = converted_or_invalid<double>(gammas, "rbf_mmd: gammas must be numbers");
            // A plain number becomes a zero-dimensional array of size 1, so it passes here and
            // gives ng = 1.
            if (g.ndim() > 1) throw InvalidArgument("rbf_mmd: gammas must be a number or a list of numbers");
            // Zero and negative job counts mean one job; this also keeps the later cast to
            // std::size_t from wrapping.
            if (n_jobs < 1) n_jobs = 1;
            std::vector<varnex::mmd::SampleSet> xv, yv;
            // A sample set carries just a pointer and a row count; the column count is common to
            // all sets and is passed once as width.
            for (const auto& a : xs) xv.push_back({a.data(), static_cast<std::size_t>(a.shape(0))});
            for (const auto& a : ys) yv.push_back({a.data(), static_cast<std::size_t>(a.shape(0))});
            const auto ng = static_cast<py::ssize_t>(g.size());
            const auto nx = static_cast<py::ssize_t>(xs.size());
            const auto ny = static_cast<py::ssize_t>(ys.size());
            py::array_t<double> out({ng, nx, ny});
            // Without ret_X_diag this is a 0 x 0 array. The flag itself is not passed on, so the
            // kernel sees the choice only as an empty span.
            py::array_t<double> diag({ret_X_diag ? ng : py::ssize_t{0}, ret_X_diag ? nx : py::ssize_t{0}});
            {
                GilRelease release;
                varnex::mmd::rbf_mmd(xv, yv, static_cast<std::size_t>(width), {g.data(), static_cast<std::size_t>(ng)},
                                     squared, static_cast<std::size_t>(n_jobs),
                                     {out.mutable_data(), static_cast<std::size_t>(out.size())},
                                     {diag.mutable_data(), static_cast<std::size_t>(diag.size())});
            }
            // The Python result is a tuple or a single array depending on the flag, hence the
            // lambda's py::object return type.
            if (ret_X_diag) return py::make_tuple(out, diag);
            return out;
        },
        py::arg("X"), py::arg("Y"), py::arg("gammas"), py::arg("squared") = true, py::arg("n_jobs") = 1,
        py::arg("ret_X_diag") = false,
        "Biased squared MMD of every pair of sets of X and Y under exp(-gamma |a-b|^2), shape (G, len(X), len(Y)).");
}

}  // namespace varnex::bindings
