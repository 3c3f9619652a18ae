// Sums, means and population variances of doubles that hold for values of any magnitude: the sums
// carry the rounding error of each addition (so that large terms cancelling each other leave the
// small ones intact), and the moments are taken of the values scaled by a power of two (so that
// values near 1e300 or 1e-300 neither overflow nor underflow in their squares).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "varnex/foundation/scaling.hpp"

namespace varnex {

// A running sum with the rounding error of every addition kept apart and added back at the end.
class CompensatedSum {
public:
    void add(double v) {
        const double t = sum_ + v;
        error_ += std::fabs(sum_) >= std::fabs(v) ? (sum_ - t) + v : (v - t) + sum_;
        sum_ = t;
    }
    // The sum; an infinite or NaN one as it is (its rounding error has no meaning then).
    double value() const { return std::isfinite(sum_) ? sum_ + error_ : sum_; }

private:
    double sum_ = 0.0, error_ = 0.0;
};

// The sum of `x` added up at unit magnitude (a power of two, exact) with compensation: finite
// wherever the sum itself is, though partial sums of values near 1e308 are not.
inline double sum_of(std::span<const double> x) {
    const double scale = power_of_two_scale(largest_magnitude(x));
    CompensatedSum sum;
    for (double v : x) sum.add(v * scale);
    return sum.value() / scale;
}

// The mean and the population variance of values, computed at the values times `scale`.
struct Moments {
    std::size_t count = 0;  // the values taken
    double scale = 1.0;     // a power of two
    double scaled_mean = std::numeric_limits<double>::quiet_NaN();
    // The mean of the deviations from scaled_mean: the part of the true mean its rounding missed.
    double scaled_correction = 0.0;
    double scaled_variance = std::numeric_limits<double>::quiet_NaN();

    double mean() const { return scaled_mean / scale; }
    double sd() const { return std::sqrt(scaled_variance) / scale; }
    double variance() const { return scaled_variance / scale / scale; }
};

// The moments of `x` (NaN skipped when `skip_nan`, else a NaN makes both moments NaN); NaN moments
// for no values. Three passes over the values scaled to unit magnitude.
inline Moments moments(std::span<const double> x, bool skip_nan) {
    Moments m;
    m.scale = power_of_two_scale(largest_magnitude(x));
    CompensatedSum sum;
    for (double v : x) {
        if (skip_nan && std::isnan(v)) continue;
        sum.add(v * m.scale);
        ++m.count;
    }
    if (m.count == 0) return m;
    const double n = static_cast<double>(m.count);
    m.scaled_mean = sum.value() / n;
    // The deviations from the rounded mean are exact for values near it; their own mean is what the
    // rounding of the mean missed, and taken out of them it leaves the deviations from the true mean
    // (values of 2^53 and 2^53 + 2 have the mean 2^53 and the variance 1, not 2).
    CompensatedSum rest;
    for (double v : x) {
        if (skip_nan && std::isnan(v)) continue;
        rest.add(v * m.scale - m.scaled_mean);
    }
    m.scaled_correction = rest.value() / n;
    CompensatedSum squares;
    for (double v : x) {
        if (skip_nan && std::isnan(v)) continue;
        const double d = (v * m.scale - m.scaled_mean) - m.scaled_correction;
        squares.add(d * d);
    }
    m.scaled_variance = squares.value() / n;
    return m;
}

}  // namespace varnex
