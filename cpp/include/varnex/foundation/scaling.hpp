// Exact scaling by powers of two for values whose magnitudes lie so far from 1 that their sums,
// squares or products overflow (values near 1e300) or underflow (values near 1e-300). Multiplying
// by a power of two changes no digit, and scale-free results (correlations, z-scores, distances
// of z-normalised windows) come out as those of the given values.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

namespace varnex {

// The largest magnitude of `values` (0 for none).
inline double largest_magnitude(std::span<const double> values) {
    double top = 0.0;
    for (double v : values) top = std::max(top, std::fabs(v));
    return top;
}

// The exponent e with top * 2^-e in [0.5, 1): multiplying by 2^-e brings values whose largest
// magnitude is `top` to unit magnitude. 0 for a `top` of 0 or one that is not finite.
inline int unit_exponent(double top) {
    int e = 0;
    if (top > 0.0 && std::isfinite(top)) std::frexp(top, &e);
    return e;
}

// The factor 2^-unit_exponent(top) when `top` lies beyond 2^400 or below 2^-400, else 1: regression
// data is scaled only where its sums of squares would leave the range of a double. For a subnormal
// `top` the factor stops at 2^1023, the largest power of two a double holds.
inline double power_of_two_scale(double top) {
    constexpr double kHigh = 0x1p400, kLow = 0x1p-400;
    if (!(top > 0) || !std::isfinite(top) || (top <= kHigh && top >= kLow)) return 1.0;
    return std::ldexp(1.0, std::min(-unit_exponent(top), 1023));
}

}  // namespace varnex
