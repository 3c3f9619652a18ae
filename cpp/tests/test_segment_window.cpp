#include "varnex/kernels/windows/segment_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using varnex::window::segment_windows;

// Two segments of three rows and two columns; segment j, row q, column c holds 100 j + 10 q + c.
std::vector<double> two_segments() {
    std::vector<double> seg;
    for (int j = 0; j < 2; ++j)
        for (int q = 0; q < 3; ++q)
            for (int c = 0; c < 2; ++c) seg.push_back(100.0 * j + 10.0 * q + c);
    return seg;
}

TEST(SegmentWindows, LagBlocksStayInsideTheirSegment) {
    const auto seg = two_segments();
    const std::vector<std::ptrdiff_t> shifts{2, 1, 0};
    const std::vector<std::ptrdiff_t> ahead{1};
    std::vector<double> out(2 * 7);
    segment_windows(seg, 2, 3, 2, 1, shifts, ahead, out);
    // Row 1 of segment 0: the shift by 2 lies before the segment; then rows 0 and 1; then row 2, column 1.
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    EXPECT_EQ(std::vector<double>(out.begin() + 2, out.begin() + 7), (std::vector<double>{0, 1, 10, 11, 21}));
    // Segment 1 never reads segment 0.
    EXPECT_TRUE(std::isnan(out[7]) && std::isnan(out[8]));
    EXPECT_EQ(std::vector<double>(out.begin() + 9, out.end()), (std::vector<double>{100, 101, 110, 111, 121}));
}

TEST(SegmentWindows, LastRowHasNoLookAheadAndHugeShiftsAreOutside) {
    const auto seg = two_segments();
    const std::vector<std::ptrdiff_t> shifts{std::numeric_limits<std::ptrdiff_t>::min(), -1, 0,
                                             std::numeric_limits<std::ptrdiff_t>::max()};
    const std::vector<std::ptrdiff_t> ahead{0, 1};
    std::vector<double> out(2 * 10);
    segment_windows(seg, 2, 3, 2, 2, shifts, ahead, out);
    for (std::size_t i : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 9u}) EXPECT_TRUE(std::isnan(out[i])) << i;
    EXPECT_EQ(out[4], 20);
    EXPECT_EQ(out[15], 121);
}

TEST(SegmentWindows, ChecksSizesAndIndices) {
    const auto seg = two_segments();
    const std::vector<std::ptrdiff_t> shifts{0};
    const std::vector<std::ptrdiff_t> none;
    const std::vector<std::ptrdiff_t> bad_column{2};
    std::vector<double> out(4);
    EXPECT_NO_THROW(segment_windows(seg, 2, 3, 2, 0, shifts, none, out));
    EXPECT_THROW(segment_windows(seg, 2, 3, 2, 3, shifts, none, out), std::out_of_range);
    EXPECT_THROW(segment_windows(seg, 2, 3, 2, -1, shifts, none, out), std::out_of_range);
    EXPECT_THROW(segment_windows(seg, 2, 3, 2, 0, shifts, bad_column, out), std::out_of_range);
    EXPECT_THROW(segment_windows(seg, 3, 3, 2, 0, shifts, none, out), std::invalid_argument);
    std::vector<double> short_out(3);
    EXPECT_THROW(segment_windows(seg, 2, 3, 2, 0, shifts, none, short_out), std::invalid_argument);
    // No segments: nothing to write, but the origin row must still lie inside a segment.
    std::vector<double> empty;
    EXPECT_NO_THROW(segment_windows(empty, 0, 3, 2, 1, shifts, none, empty));
    EXPECT_THROW(segment_windows(empty, 0, 0, 2, 0, shifts, none, empty), std::out_of_range);
}

}  // namespace
