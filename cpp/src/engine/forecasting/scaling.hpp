// Power-of-two scaling of regression data whose magnitudes lie so far from 1 that sums of squares
// or cross-products of them overflow to infinity or vanish.
#pragma once

#include <cmath>

namespace varnex::engine::forecasting {

// The power of two that brings a largest magnitude `top` near 1 when it lies beyond 2^400 or below
// 2^-400; 1 otherwise, and for 0 or a value that is not finite. Scaling by it is exact.
inline double power_of_two_scale(double top) {
    constexpr double kHigh = 0x1p400, kLow = 0x1p-400;
    if (!(top > 0) || !std::isfinite(top) || (top <= kHigh && top >= kLow)) return 1.0;
    int e = 0;
    std::frexp(top, &e);
    return std::ldexp(1.0, -e);
}

}  // namespace varnex::engine::forecasting
