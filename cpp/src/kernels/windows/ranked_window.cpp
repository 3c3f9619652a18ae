/*
 * Keeps chosen order statistics of a window of l rows that slides one row at a time over a strided
 * column. The rows of a whole block of windows are sorted once, which turns them into distinct
 * integer ranks and the window into a set of bits in a tree of 64-bit words. A cursor per asked
 * rank points at its member of that set, and a slide within the block moves it by at most one
 * member. When the entering row lies past the block, a new block is ranked and the cursors are
 * found afresh.
 */
#include "varnex/kernels/windows/ranked_window.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "varnex/foundation/errors.hpp"

namespace varnex {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Windows served by one ranking of their rows, at least: the rows of a block stay in cache.
constexpr std::size_t kBlockWindows = std::size_t{1} << 16;

// An unsigned key of a finite double that orders as the double does (-0 just below +0).
std::uint64_t key_of(double v) {
    const auto u = std::bit_cast<std::uint64_t>(v);
    // Negative doubles grow in magnitude with their bits, so inverting all bits reverses their
    // order; setting the top bit of the others puts them above.
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}
double double_of(std::uint64_t key) {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// A key and the row it came from.
struct Keyed {
    std::uint64_t key;
    std::uint32_t row;
};

// Sorts by key, least significant byte first, skipping a byte all the keys share.
void radix_sort(std::vector<Keyed>& items) {
    constexpr int kDigits = 8;
    constexpr std::size_t kBuckets = 256;
    const std::size_t n = items.size();
    std::vector<std::uint32_t> counts(kDigits * kBuckets, 0);
    for (const Keyed& item : items) {
        // One pass can count all eight digits, since reordering the items does not change how
        // often a byte value occurs.
        for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((item.key >> (8 * d)) & 0xff)];
    }
    std::vector<Keyed> buffer(n);
    for (int d = 0; d < kDigits; ++d) {
        std::uint32_t* count = counts.data() + d * kBuckets;
        // If the first item's bucket holds all n items, this pass would leave the order as it is.
        if (count[(items[0].key >> (8 * d)) & 0xff] == n) continue;
        std::uint32_t start = 0;
        // Turns counts into start offsets: 3, 0, 2 become 0, 3, 3.
        for (std::size_t b = 0; b < kBuckets; ++b) start += std::exchange(count[b], start);
        // Items of one bucket keep their order, which preserves the work of the passes on lower
        // bytes.
        for (const Keyed& item : items) buffer[count[(item.key >> (8 * d)) & 0xff]++] = item;
        items.swap(buffer);
    }
}

}  // namespace

RankedWindow::BitTree::BitTree(std::size_t n) {
    // A bit of an upper level is set exactly when the word it stands for below is not zero. For n
    // = 100000 the levels have 1563, 25 and 1 words.
    std::size_t bits = n;
    do {
        const std::size_t words = (bits + 63) / 64;
        levels_.emplace_back(words, 0);
        bits = words;
    } while (bits > 1);
}

void RankedWindow::BitTree::insert(std::size_t i) {
    for (auto& level : levels_) {
        std::uint64_t& word = level[i >> 6];
        const bool had = word != 0;
        word |= std::uint64_t{1} << (i & 63);
        // The word was already marked in the levels above.
        if (had) return;
        i >>= 6;
    }
}

void RankedWindow::BitTree::erase(std::size_t i) {
    for (auto& level : levels_) {
        std::uint64_t& word = level[i >> 6];
        word &= ~(std::uint64_t{1} << (i & 63));
        if (word != 0) return;
        i >>= 6;
    }
}

std::size_t RankedWindow::BitTree::next(std::size_t i) const {
    std::size_t j = i + 1;  // the first position that may be the answer, at this level
    for (std::size_t lv = 0; lv < levels_.size(); ++lv) {
        const auto& level = levels_[lv];
        const std::size_t wi = j >> 6;
        if (wi < level.size()) {
            const std::uint64_t word = level[wi] & (~std::uint64_t{0} << (j & 63));
            if (word != 0) {
                std::size_t at = (wi << 6) | static_cast<std::size_t>(std::countr_zero(word));
                // Going down, the position found in one level is the word index in the level
                // below, and that word is known to be nonzero.
                while (lv > 0) {
                    --lv;
                    at = (at << 6) | static_cast<std::size_t>(std::countr_zero(levels_[lv][at]));
                }
                return at;
            }
        }
        // The rest of this word is empty, so the search goes on one level up from the word after
        // it.
        j = wi + 1;
    }
    return kNone;
}

std::size_t RankedWindow::BitTree::previous(std::size_t i) const {
    std::size_t j = i;  // the answer lies below j, at this level
    for (std::size_t lv = 0; lv < levels_.size() && j > 0; ++lv) {
        const std::size_t k = j - 1, wi = k >> 6;
        // The full word is a case of its own because a shift by 64 is undefined.
        const std::uint64_t mask = (k & 63) == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << ((k & 63) + 1)) - 1;
        const std::uint64_t word = levels_[lv][wi] & mask;
        if (word != 0) {
            std::size_t at = (wi << 6) | static_cast<std::size_t>(63 - std::countl_zero(word));
            while (lv > 0) {
                --lv;
                at = (at << 6) | static_cast<std::size_t>(63 - std::countl_zero(levels_[lv][at]));
            }
            return at;
        }
        j = wi;
    }
    return kNone;
}

RankedWindow::RankedWindow(const double* x, std::size_t step, std::size_t rows, std::size_t l,
                           std::span<const std::size_t> ranks)
    : x_(x), step_(step), rows_(rows), l_(l), asked_(ranks.begin(), ranks.end()) {
    if (l == 0 || rows < l || rows > std::numeric_limits<std::uint32_t>::max())
        throw varnex::InvalidArgument("ranked window: needs 1 <= window length <= rows < 2^32");
    for (std::size_t k : asked_) {
        if (k >= l) throw varnex::InvalidArgument("ranked window: an asked rank lies past the window");
    }
    // At least 4 * l windows per block keep the l - 1 extra rows a small share of the sorting.
    block_windows_ = std::max(4 * l, kBlockWindows);
    for (std::size_t r = 0; r < l; ++r) negatives_ += x[r * step] < 0.0;
    // The zeros of the first window in the order in which std::sort leaves them.
    std::vector<double> sorted(l);
    for (std::size_t r = 0; r < l; ++r) sorted[r] = x[r * step];
    std::sort(sorted.begin(), sorted.end());
    const auto lo = std::lower_bound(sorted.begin(), sorted.end(), 0.0);
    const auto hi = std::upper_bound(sorted.begin(), sorted.end(), 0.0);
    // Filled from the top down, so the back of zeros_ is the zero of lowest rank.
    for (auto it = hi; it != lo;) zeros_.push_back(*--it);
    values_.resize(asked_.size());
    cursor_.resize(asked_.size());
    rank_block();
    read_values();
}

void RankedWindow::rank_block() {
    start_ = first_;
    // The last window of the block starts at first_ + block_windows_ - 1 and needs l_ - 1 rows
    // more.
    end_ = std::min(rows_, first_ + block_windows_ + l_ - 1);
    const std::size_t count = end_ - start_;
    {
        std::vector<Keyed> order(count);
        for (std::size_t r = 0; r < count; ++r)
            order[r] = {key_of(x_[(start_ + r) * step_]), static_cast<std::uint32_t>(r)};
        radix_sort(order);
        value_.resize(count);
        rank_.resize(count);
        for (std::size_t k = 0; k < count; ++k) {
            value_[k] = double_of(order[k].key);
            // Equal values still get different ranks, so one bit per rank is enough to hold
            // duplicates.
            rank_[order[k].row] = static_cast<std::uint32_t>(k);
        }
    }
    window_ = BitTree(count);
    std::vector<std::uint32_t> held(rank_.begin(), rank_.begin() + static_cast<std::ptrdiff_t>(l_));
    for (std::uint32_t r : held) window_.insert(r);
    for (std::size_t a = 0; a < asked_.size(); ++a) {
        const auto kth = held.begin() + static_cast<std::ptrdiff_t>(asked_[a]);
        std::nth_element(held.begin(), kth, held.end());
        cursor_[a] = *kth;
    }
}

void RankedWindow::read_values() {
    for (std::size_t a = 0; a < asked_.size(); ++a) {
        const double v = value_[cursor_[a]];
        // Zeros rank just after the negatives. With 2 negatives and 3 zeros, rank 3 is the second
        // zero and reads zeros_[3 - 1 - (3 - 2)], index 1.
        values_[a] = v != 0.0 ? v : zeros_[zeros_.size() - 1 - (asked_[a] - negatives_)];
    }
}

void RankedWindow::slide() {
    const std::size_t enter = first_ + l_;
    if (enter >= rows_) throw varnex::InvalidArgument("ranked window: no row after the last window");
    const double gone = x_[first_ * step_], come = x_[enter * step_];
    // Keeps the size of zeros_ equal to the number of zeros in the window, on which the index in
    // read_values depends.
    if (gone == 0.0) zeros_.pop_back();
    if (come == 0.0) zeros_.push_back(come);
    negatives_ = negatives_ + (come < 0.0 ? 1 : 0) - (gone < 0.0 ? 1 : 0);
    ++first_;
    // first_, zeros_ and negatives_ already describe the new window here, as rank_block and
    // read_values require.
    if (enter >= end_) {
        rank_block();
        read_values();
        return;
    }
    const std::size_t g = rank_[first_ - 1 - start_], c = rank_[enter - start_];
    // In with the new rank first, so that every asked rank stays inside the window.
    // Each cursor moves down when a rank enters below it and none leaves below it, up when
    // one leaves at or below it and none enters below it.
    window_.insert(c);
    // Example: members 2, 5, 9 with a cursor on 5. If 3 enters and 9 leaves, it moves down to 3;
    // if 7 enters and 5 leaves, it moves up to 7.
    for (auto& p : cursor_) {
        if (c < p) {
            if (g >= p) p = window_.previous(p);
        } else if (g <= p) {
            p = window_.next(p);
        }
    }
    window_.erase(g);
    read_values();
}

}  // namespace varnex
