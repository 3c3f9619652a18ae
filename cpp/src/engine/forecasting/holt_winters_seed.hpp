// The least-squares seed of an additive Holt-Winters recursion, by either of its two solves (for tests).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace varnex::engine::forecasting::detail {

struct AdditiveSeed {
    double level, trend;
    std::vector<double> season;
    double sse;    // the sum of squared one-step errors from the seed (infinity: the runs overflow)
    bool shifted;  // solved through the shift structure
};

// The seed (level, trend, a centred season of `m` values) of the additive recursion of the given
// smoothing parameters that minimises the sum of squared one-step errors over y, the steps marked
// in `aside` (empty: none) counting no error: through the season's shift structure when
// `shift_structure` (falling back on the dense solve when that fails), by the dense solve
// otherwise. Training takes the shift structure for a season longer than 24 values.
AdditiveSeed additive_seed(std::span<const double> y, std::size_t m, double alpha, double beta, double gamma,
                           double phi, std::span<const char> aside, bool shift_structure);

}  // namespace varnex::engine::forecasting::detail
