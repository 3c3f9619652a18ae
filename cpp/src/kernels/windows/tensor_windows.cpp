/*
 * Copies table cells into one output row per window, where entry k of window w comes from table
 * row first_end + w + offsets[k] and column cols[k]. gather has check_spec prove that these cells
 * lie inside the table, then build_runs merges entries that are neighbours in memory, and the copy
 * loop replays the same runs for each window. The runs can be shared because moving to the next
 * window shifts every source by one row_stride.
 */
#include "varnex/kernels/windows/tensor_windows.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "varnex/foundation/errors.hpp"

namespace varnex::tensor_windows {

namespace {

// A run of entries whose source cells are consecutive in memory: the run is
// copied with one memcpy per window.
struct Run {
    std::size_t out_pos;
    std::ptrdiff_t src_delta;  // element offset from the window-end row start
    std::size_t length;
};

template <typename T>
std::vector<Run> build_runs(const TableView<T>& table, const WindowSpec& spec) {
    std::vector<Run> runs;
    const std::size_t k_total = spec.cols.size();
    for (std::size_t k = 0; k < k_total; ++k) {
        // Deltas may be negative, and a run may cross a row boundary: with row_stride 3,
        // col_stride 1, offsets {-1, -1, -1, 0} and cols {0, 1, 2, 0} the deltas are -3, -2, -1,
        // 0, which make one run of length 4.
        const std::ptrdiff_t delta = spec.offsets[k] * table.row_stride + spec.cols[k] * table.col_stride;
        if (!runs.empty()) {
            Run& last = runs.back();
            if (last.src_delta + static_cast<std::ptrdiff_t>(last.length) == delta && last.out_pos + last.length == k) {
                ++last.length;
                continue;
            }
        }
        runs.push_back({k, delta, 1});
    }
    return runs;
}

}  // namespace

template <typename T>
void check_spec(const TableView<T>& table, std::ptrdiff_t first_end, std::size_t n_windows, const WindowSpec& spec) {
    if (spec.cols.size() != spec.offsets.size()) {
        throw varnex::InvalidArgument("window spec: columns and offsets differ in length");
    }
    // Positions far beyond any table are refused before the arithmetic below.
    constexpr std::ptrdiff_t limit = std::ptrdiff_t{1} << 40;
    // With each term held to 2^40 in magnitude, the row sums below stay within 3 * 2^40 and cannot
    // overflow a 64-bit ptrdiff_t.
    if (first_end < -limit || first_end > limit || n_windows > static_cast<std::size_t>(limit)) {
        throw varnex::OutOfRange("window positions are outside the table");
    }
    for (const std::ptrdiff_t off : spec.offsets) {
        if (off < -limit || off > limit) throw varnex::OutOfRange("window offsets are outside the table");
    }
    // An empty request reads no cell, so a null table passes here, though the limits above still
    // apply.
    if (n_windows == 0 || spec.cols.empty()) return;
    if (table.data == nullptr) throw varnex::InvalidArgument("window spec: table has no data");
    const auto rows = static_cast<std::ptrdiff_t>(table.rows);
    const auto cols = static_cast<std::ptrdiff_t>(table.cols);
    const auto last_end = first_end + static_cast<std::ptrdiff_t>(n_windows) - 1;
    for (std::size_t k = 0; k < spec.cols.size(); ++k) {
        const std::ptrdiff_t c = spec.cols[k];
        if (c < 0 || c >= cols) {
            throw varnex::OutOfRange("column " + std::to_string(c) + " is outside a table of " + std::to_string(cols) +
                                     " columns");
        }
        // Rows advance by one per window, so the first and last windows bound all others:
        // first_end 4, 3 windows and offset -2 read rows 2..4.
        const std::ptrdiff_t lo = first_end + spec.offsets[k];
        const std::ptrdiff_t hi = last_end + spec.offsets[k];
        if (lo < 0 || hi >= rows) {
            throw varnex::OutOfRange("window rows " + std::to_string(lo) + ".." + std::to_string(hi) +
                                     " are outside a table of " + std::to_string(rows) + " rows");
        }
    }
}

template <typename T>
void gather(const TableView<T>& table, std::ptrdiff_t first_end, std::size_t n_windows, const WindowSpec& spec,
            std::span<T> out) {
    check_spec(table, first_end, n_windows, spec);
    const std::size_t k_total = spec.cols.size();
    // Tested before the early return, so an empty request still needs an empty output.
    if (out.size() != n_windows * k_total) {
        throw varnex::InvalidArgument("window gather: output size does not match");
    }
    if (n_windows == 0 || k_total == 0) return;
    const std::vector<Run> runs = build_runs(table, spec);
    T* dst = out.data();
    for (std::size_t w = 0; w < n_windows; ++w, dst += k_total) {
        const T* row = table.data + (first_end + static_cast<std::ptrdiff_t>(w)) * table.row_stride;
        for (const Run& run : runs) {
            const T* src = row + run.src_delta;
            if (run.length == 1) {
                dst[run.out_pos] = *src;
            } else {
                // memcpy requires that out does not overlap the table and that T is trivially
                // copyable.
                std::memcpy(dst + run.out_pos, src, run.length * sizeof(T));
            }
        }
    }
}

#define VARNEX_INSTANTIATE(T)                                                                         \
    template void check_spec<T>(const TableView<T>&, std::ptrdiff_t, std::size_t, const WindowSpec&); \
    template void gather<T>(const TableView<T>&, std::ptrdiff_t, std::size_t, const WindowSpec&, std::span<T>);

// The template bodies are in this source file, so other translation units can link only against
// the element types instantiated here.
VARNEX_INSTANTIATE(std::uint8_t)
VARNEX_INSTANTIATE(std::uint16_t)
VARNEX_INSTANTIATE(std::uint32_t)
VARNEX_INSTANTIATE(std::uint64_t)
VARNEX_INSTANTIATE(double)
VARNEX_INSTANTIATE(Bytes16)

#undef VARNEX_INSTANTIATE

}  // namespace varnex::tensor_windows
