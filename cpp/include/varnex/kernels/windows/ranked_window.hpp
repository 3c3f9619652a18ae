// Order statistics of the sliding windows of a long column, O(log L) per step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnex {

// The values at a few fixed ranks of every window of L consecutive values of a column,
// the windows taken in order, each one row after the previous one.
//
// The rows of a block of B = max(4 L, 65536) consecutive windows (B + L - 1 rows) are
// ranked together (radix sort of the values, ties in any order); a window is the set of the
// ranks of its rows, held in a tree of 64-bit words (a bit per rank, and a bit per word of
// the level below), and the rank that holds each asked window rank is followed by a
// cursor, which a step moves to the neighbouring rank of the window at most once. A step
// costs O(log_64 (B + L)) per asked rank, a window O(1) more for the ranking; memory is
// O(B + L): 12 bytes per row of a block, 32 more while the block is ranked.
//
// The values read are those of the window kept sorted by shifting, bit for bit: equal
// values are interchangeable but for the sign of a zero, and the zeros are ordered as in
// that sorted window: the first window's as std::sort leaves its values, a zero that
// enters goes before the others, the zero that leaves is the first of them.
class RankedWindow {
public:
    // `x` holds `rows` values (finite, rows >= l >= 1, rows < 2^32) every `step`; the
    // first window is rows 0 .. l - 1. `ranks` are the window ranks (0 for the smallest,
    // below l) whose values `values` gives.
    RankedWindow(const double* x, std::size_t step, std::size_t rows, std::size_t l,
                 std::span<const std::size_t> ranks);

    // Moves to the next window. Throws varnex::InvalidArgument when the current one ends at
    // the last row.
    void slide();

    // The values of the current window at the asked ranks, in the order in which they
    // were asked.
    std::span<const double> values() const { return values_; }

private:
    void read_values();
    // Ranks the rows of the block of windows that starts at the current window.
    void rank_block();

    // A set of positions 0 .. n - 1: bit i of word w of level 0 is position 64 w + i, and
    // a bit of a higher level says whether the word below it is not 0.
    class BitTree {
    public:
        explicit BitTree(std::size_t n);
        void insert(std::size_t i);
        void erase(std::size_t i);
        // The smallest member above i / the largest below i (one must exist).
        std::size_t next(std::size_t i) const;
        std::size_t previous(std::size_t i) const;

    private:
        std::vector<std::vector<std::uint64_t>> levels_;
    };

    const double* x_;
    std::size_t step_, rows_, l_;
    std::size_t block_windows_ = 0;    // windows a ranking serves
    std::size_t first_ = 0;            // first row of the current window
    std::size_t start_ = 0, end_ = 0;  // the rows of the block ranked
    std::vector<double> value_;        // the block's values by rank
    std::vector<std::uint32_t> rank_;  // the rank of each row of the block (from start_)
    BitTree window_{0};
    std::vector<std::size_t> asked_, cursor_;  // asked window ranks, and the block rank of each
    std::vector<double> zeros_;                // the window's zeros, the first at the back
    std::size_t negatives_ = 0;                // values of the window below 0
    std::vector<double> values_;               // the current window's values at the asked ranks
};

}  // namespace varnex
