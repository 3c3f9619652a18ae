// Distances between 64-bit integer time ticks. As doubles, ticks beyond 2^53 (instants in
// nanoseconds, say) that lie a few apart are one and the same number; subtracted as integers
// first, their distance is exact (or, as a double, rounded once).
#pragma once

#include <cstdint>

namespace varnex {

// b - a for a <= b, exact over the whole 64-bit range (the difference of two int64 always fits
// an unsigned 64-bit integer).
inline std::uint64_t tick_span(std::int64_t a, std::int64_t b) {
    return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// b - a as a double, in either order: exact in 64 bits first and rounded once.
inline double tick_gap(std::int64_t a, std::int64_t b) {
    return b >= a ? static_cast<double>(tick_span(a, b)) : -static_cast<double>(tick_span(b, a));
}

}  // namespace varnex
