// A bounded Nelder–Mead minimiser (the standard reflection/expansion/contraction/shrink
// coefficients 1, 2, 1/2, 1/2), with trial points clipped into the box.
#pragma once

#include <functional>
#include <vector>

namespace varnex::engine::forecasting {

struct MinimizeResult {
    std::vector<double> x;
    double f;
    int evaluations;
    bool converged;  // stopped by the tolerance, not by the evaluation limit
};

// Minimises f from x0 inside [lo, hi]. Stops when the spread of the simplex' values is within
// rel_tol of the best value (relative, plus 1e-12 absolute) or after max_evals evaluations.
// `step` is the initial simplex edge as a fraction of each bound's width. Polls for a request to stop
// (poll_interrupt) before every evaluation.
MinimizeResult nelder_mead(const std::function<double(const std::vector<double>&)>& f, std::vector<double> x0,
                           const std::vector<double>& lo, const std::vector<double>& hi, double rel_tol, int max_evals,
                           double step = 0.1);

// The factor a search multiplies its objective by so that the absolute 1e-12 of nelder_mead's
// stopping test cannot end the search of a tiny objective near its start: an exact power of two
// that brings a `value` in (0, tiny) near 1 (no comparison of two values changes), else 1.
double stopping_gain(double value, double tiny);

}  // namespace varnex::engine::forecasting
