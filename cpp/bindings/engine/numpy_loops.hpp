// numpy's own float64 loops of the ufuncs behind the library's log transform (ln(2 + v) and its
// inverse e^f - 2), for native code that must give numpy's very results while the GIL is let go.
// numpy may compute these functions with vectorised code of its own, which differs from the C
// library's in the last bits for many values: the loops are the ones a call of the ufunc runs.
#pragma once

#include <cstddef>

namespace varnex::bindings {

// Whether numpy's loops were found when the module was loaded (bind_numpy_loops): the functions
// below may be called only then. They need no GIL.
bool numpy_loops_found();
// ln(1 + x) of the `n` values at `in` into `out` (which may be `in`), as numpy.log1p gives them.
void numpy_log1p(const double* in, double* out, std::size_t n);
// e^x - 1 of the `n` values at `in` into `out` (which may be `in`), as numpy.expm1 gives them.
void numpy_expm1(const double* in, double* out, std::size_t n);

}  // namespace varnex::bindings
