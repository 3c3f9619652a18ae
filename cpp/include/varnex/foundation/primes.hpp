// Prime factors of transform lengths: the work of a mixed-radix FFT grows with the largest one.
#pragma once

#include <algorithm>
#include <cstddef>

namespace varnex {

// The largest prime factor of n (1 for n <= 1).
inline std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t f = 2; f * f <= n; ++f)
        while (n % f == 0) largest = f, n /= f;
    return n > 1 ? std::max(largest, n) : largest;
}

}  // namespace varnex
