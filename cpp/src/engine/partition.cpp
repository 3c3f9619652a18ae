/*
 * Groups row indices by key code with a stable counting sort: count, sum up to group starts, then
 * place. Rows of group g end up in order[offsets[g]] up to, but not including, order[offsets[g +
 * 1]], in their original order.
 */
#include "varnex/engine/partition.hpp"

#include <algorithm>

#include "varnex/engine/errors.hpp"

namespace varnex::engine {

// For codes 1, 0, -1, 1 and two groups, order becomes 1, 0, 3 and offsets 0, 1, 3; the result is
// 3, as the row without a key is left out.
std::size_t group_order(std::span<const std::int64_t> codes, std::size_t groups, std::span<std::int64_t> order,
                        std::span<std::int64_t> offsets) {
    if (offsets.size() != groups + 1) throw InvalidArgument("group_order: offsets must have groups + 1 entries");
    std::fill(offsets.begin(), offsets.end(), 0);
    for (const std::int64_t c : codes) {
        if (c == kNoGroup) continue;
        if (c < 0 || static_cast<std::uint64_t>(c) >= groups)
            throw InvalidArgument("group_order: a key code is out of range (codes are 0 .. groups - 1, or -1 for no key)");
        // Counted one slot higher, so that the running sum leaves the start of group c in
        // offsets[c].
        ++offsets[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t g = 0; g < groups; ++g) offsets[g + 1] += offsets[g];
    const auto grouped = static_cast<std::size_t>(offsets[groups]);
    if (order.size() < grouped) throw InvalidArgument("group_order: the order buffer is too short");
    // offsets[g] walks through group g while it is filled, then holds the start of group g + 1;
    // one shift at the end restores the starts.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t c = codes[i];
        if (c == kNoGroup) continue;
        order[static_cast<std::size_t>(offsets[static_cast<std::size_t>(c)]++)] = static_cast<std::int64_t>(i);
    }
    std::copy_backward(offsets.begin(), offsets.end() - 1, offsets.end());
    offsets[0] = 0;
    return grouped;
}

}  // namespace varnex::engine
