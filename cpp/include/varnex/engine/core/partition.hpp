// Grouping of the rows of a keyed table by their key codes, for the keyed-collection converters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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
// Time O(rows + groups); large tables are counted and placed in row ranges over the engine's
// threads (the order is the same for any number of threads).
std::size_t group_order(std::span<const std::int64_t> codes, std::size_t groups, std::span<std::int64_t> order,
                        std::span<std::int64_t> offsets);

// The rows of 8-byte-element columns (float64, int64) partitioned by group code as `group_order`
// orders them: every column's rows are read once in table order and each is written to its place
// (group after group, each group's rows in table order), row ranges over the engine's threads.
// `offsets` as for `group_order`; each `out` holds at least the number of grouped rows, each `in`
// one element per code. Returns the number of grouped rows.
struct ColumnPair {
    const std::uint64_t* in;
    std::uint64_t* out;
};
std::size_t partition_rows(std::span<const std::int64_t> codes, std::size_t groups, std::span<std::int64_t> offsets,
                           std::span<const ColumnPair> columns);

// The same for integer keys, which need no codes: the distinct keys are returned in ascending
// order, `offsets` receives the start of each one's rows and, last, the number of rows. Keys that
// come sorted are grouped where they change and the columns copied; others are coded from a table
// over the keys' range, so only when that range holds at most `max_range` values (nullopt
// otherwise, nothing written). Every row belongs to a group; each `out` holds one element per key.
std::optional<std::vector<std::int64_t>> partition_by_integer_keys(std::span<const std::int64_t> keys,
                                                                   std::uint64_t max_range,
                                                                   std::vector<std::int64_t>& offsets,
                                                                   std::span<const ColumnPair> columns);

}  // namespace varnex::engine
