// Grouping of the rows of a keyed table by their key codes, for the keyed-collection converters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnex::engine {

// Stable counting sort of row positions by group code.
//
// The code of a row that belongs to no group (a missing key), as pandas' factorize gives it.
inline constexpr std::int64_t kNoGroup = -1;

// `codes[i]` is the group of row i, in [0, groups), or kNoGroup for a row that belongs to no group.
// `offsets` (groups + 1 entries) receives the start of every group in `order` and, last, the
// number of grouped rows; `order` (at least that many entries) receives the row positions group
// after group, each group's rows in table order. Returns the number of grouped rows. Throws
// InvalidArgument for any other code (>= groups, or below -1) or spans of the wrong size.
// Time O(rows + groups), no extra memory.
std::size_t group_order(std::span<const std::int64_t> codes, std::size_t groups, std::span<std::int64_t> order,
                        std::span<std::int64_t> offsets);

}  // namespace varnex::engine
