/*
 * Groups rows by a code or an integer key with a stable counting sort that runs in parallel.
 * place_rows does the sorting: one pass counts the codes per row range, a running sum turns the
 * counts into positions, and a second pass places the rows. group_order uses it to write row
 * numbers, partition_rows to move column values directly. partition_by_integer_keys first turns
 * raw keys into codes, or just copies the columns when the keys are already sorted.
 */
#include "varnex/engine/core/partition.hpp"

#include <algorithm>
#include <atomic>

#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/parallel.hpp"

namespace varnex::engine {

namespace {

// Rows per piece of parallel work.
constexpr std::size_t kPiece = std::size_t{1} << 16;

// Rounds up, so 65537 rows make two pieces and zero rows make none.
std::size_t pieces_of(std::size_t n) { return (n + kPiece - 1) / kPiece; }

}  // namespace

namespace {

// The stable counting sort behind group_order and partition_rows: counts the codes per row range,
// fills `offsets` and calls place(row, position) for every grouped row, ranges on the engine's
// threads; `fits(grouped)` checks the caller's buffers before anything is placed.
template <class Code, class Fits, class Place>
std::size_t place_rows(std::size_t n, Code code_of, std::size_t groups, std::span<std::int64_t> offsets, Fits fits,
                       Place place) {
    if (offsets.size() != groups + 1) throw InvalidArgument("group_order: offsets must have groups + 1 entries");
    // One range unless the per-range counts stay small beside the table.
    std::size_t ranges = std::max<std::size_t>(1, std::min(thread_count(), pieces_of(n)));
    // Keeps the table of ranges * groups counters to at most n / 8 entries. With a million rows
    // and 8 ranges the limit is 15625 groups; above that one range does all the work.
    if (ranges > 1 && groups > n / (8 * ranges)) ranges = 1;
    // Rounded up, so a late range can start at or past n; its loops then do nothing.
    const std::size_t span = (n + ranges - 1) / ranges;
    // Row r of the table belongs to range r alone, which lets the threads count without locks.
    std::vector<std::int64_t> counts(ranges * groups, 0);
    // Several ranges may set this at once. The exception is thrown after the parallel part, on the
    // calling thread.
    std::atomic<bool> bad{false};
    parallel_for(ranges, [&](std::size_t r) {
        std::int64_t* c = counts.data() + r * groups;
        for (std::size_t i = r * span, end = std::min(n, (r + 1) * span); i < end; ++i) {
            const std::int64_t code = code_of(i);
            if (code == kNoGroup) continue;
            if (code < 0 || static_cast<std::uint64_t>(code) >= groups) {
                bad = true;
                return;
            }
            ++c[code];
        }
    });
    if (bad)
        throw InvalidArgument("group_order: a key code is out of range (codes are 0 .. groups - 1, or -1 for no key)");
    // counts[r][g] becomes where range r places its first row of group g.
    std::int64_t at = 0;
    // Groups on the outside and ranges on the inside make the sort stable: within a group, rows of
    // an earlier range go first. If range 0 counts {2, 1} and range 1 counts {1, 3}, range 0
    // starts at {0, 3}, range 1 at {2, 4}, and offsets become {0, 3, 7}.
    for (std::size_t g = 0; g < groups; ++g) {
        offsets[g] = at;
        for (std::size_t r = 0; r < ranges; ++r) {
            const std::int64_t k = counts[r * groups + g];
            counts[r * groups + g] = at;
            at += k;
        }
    }
    offsets[groups] = at;
    const auto grouped = static_cast<std::size_t>(at);
    fits(grouped);
    // Must cut the rows exactly as the counting pass did, and code_of must give the same codes
    // again. Then the ranges write to separate positions and need no locks.
    parallel_for(ranges, [&](std::size_t r) {
        std::int64_t* next = counts.data() + r * groups;
        for (std::size_t i = r * span, end = std::min(n, (r + 1) * span); i < end; ++i) {
            const std::int64_t code = code_of(i);
            // The first pass refused all negative codes but kNoGroup, so this test just skips rows
            // without a group.
            if (code >= 0) place(i, static_cast<std::size_t>(next[code]++));
        }
    });
    return grouped;
}

}  // namespace

// Group g owns order[offsets[g]] up to, but not including, order[offsets[g + 1]]. Codes {1, 0, -1,
// 1} with two groups give order {1, 0, 3}, offsets {0, 1, 3} and the result 3. Entries of `order`
// past the result are left as they were.
std::size_t group_order(std::span<const std::int64_t> codes, std::size_t groups, std::span<std::int64_t> order,
                        std::span<std::int64_t> offsets) {
    return place_rows(
        codes.size(), [&](std::size_t i) { return codes[i]; }, groups, offsets,
        [&](std::size_t grouped) {
            if (order.size() < grouped) throw InvalidArgument("group_order: the order buffer is too short");
        },
        [&](std::size_t i, std::size_t p) { order[p] = static_cast<std::int64_t>(i); });
}

// Like group_order, but writes the values themselves. The columns are not checked: `in` must hold
// a value per code, and `out` must have room for the grouped rows and not overlap `in`.
std::size_t partition_rows(std::span<const std::int64_t> codes, std::size_t groups, std::span<std::int64_t> offsets,
                           std::span<const ColumnPair> columns) {
    const std::size_t grouped = place_rows(
        codes.size(), [&](std::size_t i) { return codes[i]; }, groups, offsets, [](std::size_t) {},
        [&](std::size_t i, std::size_t p) {
            for (const ColumnPair& c : columns) c.out[p] = c.in[i];
        });
    return grouped;
}

// Returns the distinct keys in ascending order, with the rows of uniques[g] between offsets[g] and
// offsets[g + 1]. Gives nullopt when unsorted keys span more than max_range values; offsets and
// columns are untouched then, so the caller can group another way.
std::optional<std::vector<std::int64_t>> partition_by_integer_keys(std::span<const std::int64_t> keys,
                                                                   std::uint64_t max_range,
                                                                   std::vector<std::int64_t>& offsets,
                                                                   std::span<const ColumnPair> columns) {
    const std::size_t n = keys.size();
    std::vector<std::int64_t> uniques;
    if (n == 0) {
        // No groups still need the closing offset, so offsets is {0}.
        offsets.assign(1, 0);
        return uniques;
    }
    // Range of the keys and whether they come sorted, piece by piece.
    const std::size_t pieces = pieces_of(n);
    std::vector<std::int64_t> lows(pieces), highs(pieces);
    std::vector<char> ascending(pieces);
    parallel_for(pieces, [&](std::size_t p) {
        const std::size_t first = p * kPiece, last = std::min(n, first + kPiece);
        std::int64_t lo = keys[first], hi = keys[first];
        // Also compares with the last key of the previous piece, so a drop at a border is not
        // missed.
        bool up = first == 0 || keys[first - 1] <= keys[first];
        for (std::size_t i = first + 1; i < last; ++i) {
            lo = std::min(lo, keys[i]);
            hi = std::max(hi, keys[i]);
            up = up && keys[i - 1] <= keys[i];
        }
        lows[p] = lo;
        highs[p] = hi;
        ascending[p] = up;
    });
    const std::int64_t lo = *std::min_element(lows.begin(), lows.end());
    const std::int64_t hi = *std::max_element(highs.begin(), highs.end());
    const bool sorted = std::all_of(ascending.begin(), ascending.end(), [](char c) { return c != 0; });
    // This path needs no rank table, so max_range does not apply to it.
    if (sorted) {
        // Already grouped: the groups start where the key changes, and the columns are copied.
        std::vector<std::vector<std::int64_t>> starts(pieces);
        parallel_for(pieces, [&](std::size_t p) {
            // Looking back across the piece border keeps a run of equal keys from being split in
            // two. Joining the pieces in order gives ascending starts: keys {3, 3, 7} yield
            // offsets {0, 2, 3} and uniques {3, 7}.
            for (std::size_t i = p * kPiece, last = std::min(n, (p + 1) * kPiece); i < last; ++i)
                if (i == 0 || keys[i] != keys[i - 1]) starts[p].push_back(static_cast<std::int64_t>(i));
        });
        offsets.clear();
        for (const auto& part : starts)
            for (const std::int64_t i : part) {
                offsets.push_back(i);
                uniques.push_back(keys[static_cast<std::size_t>(i)]);
            }
        offsets.push_back(static_cast<std::int64_t>(n));
        for (const ColumnPair& c : columns) copy_bytes(c.in, c.out, n * sizeof(std::uint64_t));
        return uniques;
    }
    // Unsigned subtraction gives the right distance where a signed one could overflow: -2 to 5
    // gives 8.
    const std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
    if (range == 0 || range > max_range) return std::nullopt;  // range 0: the full 64-bit span
    // rank[v - lo]: 1 where a key is present, then the key's code.
    std::vector<std::int64_t> rank(static_cast<std::size_t>(range), 0);
    const auto slot = [&](std::size_t i) {
        return static_cast<std::uint64_t>(keys[i]) - static_cast<std::uint64_t>(lo);
    };
    parallel_for(pieces, [&](std::size_t p) {
        for (std::size_t i = p * kPiece, end = std::min(n, (p + 1) * kPiece); i < end; ++i) {
            // Marked once: reading first keeps the threads from fighting over the same lines.
            std::atomic_ref<std::int64_t> mark(rank[slot(i)]);
            if (!mark.load(std::memory_order_relaxed)) mark.store(1, std::memory_order_relaxed);
        }
    });
    std::int64_t next = 0;
    // Walking the slots upwards numbers the keys in ascending order. Keys {12, 10, 12} mark {1, 0,
    // 1}, which becomes {0, 0, 1} with uniques {10, 12}. The slot of the absent 11 is never looked
    // up.
    for (std::size_t v = 0; v < rank.size(); ++v) {
        if (!rank[v]) continue;
        rank[v] = next++;
        uniques.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v));
    }
    offsets.assign(uniques.size() + 1, 0);
    // The grouped count is not needed: each key has a code, so all n rows are placed.
    place_rows(
        n, [&](std::size_t i) { return rank[slot(i)]; }, uniques.size(), offsets, [](std::size_t) {},
        [&](std::size_t i, std::size_t p) {
            for (const ColumnPair& c : columns) c.out[p] = c.in[i];
        });
    return uniques;
}

}  // namespace varnex::engine
