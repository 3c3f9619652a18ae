// The rule that the joins of collections and the joins of streams both follow: the join kinds,
// which rows each kind keeps, how runs of equal ticks pair, and tick arithmetic held within range.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace varnex::engine::collections {

enum class JoinKind { Inner, Left, Right, LeftOuter, RightOuter, Full };

// The rows a join kind keeps: at ticks of one side alone (one_sided[0] left, [1] right) and at
// ticks of both sides.
struct JoinRows {
    bool one_sided[2];
    bool both;

    explicit JoinRows(JoinKind kind)
        : one_sided{kind == JoinKind::Left || kind == JoinKind::LeftOuter || kind == JoinKind::Full,
                    kind == JoinKind::Right || kind == JoinKind::RightOuter || kind == JoinKind::Full},
          both(kind == JoinKind::Inner || kind == JoinKind::Left || kind == JoinKind::Right || kind == JoinKind::Full) {
    }
};

// Runs of equal ticks pair position by position; the longer run's rest pairs with the other
// run's last observation. Calls pair(left offset, right offset) for each of the
// max(left_run, right_run) rows of a tick that both sides hold (both runs at least 1).
template <class Pair>
void pair_equal_ticks(std::size_t left_run, std::size_t right_run, Pair&& pair) {
    for (std::size_t k = 0; k < std::max(left_run, right_run); ++k)
        pair(std::min(k, left_run - 1), std::min(k, right_run - 1));
}

// a + b, held within the 64-bit range.
inline std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace varnex::engine::collections
