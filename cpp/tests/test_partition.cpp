#include "varnex/engine/partition.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "varnex/engine/errors.hpp"

namespace {

using varnex::engine::group_order;

TEST(GroupOrder, StableGroupsSkippingMissingKeys) {
    const std::vector<std::int64_t> codes{2, 0, -1, 2, 1, 0, 2, -1};
    std::vector<std::int64_t> order(codes.size(), -7), offsets(4);
    const std::size_t grouped = group_order(codes, 3, order, offsets);
    EXPECT_EQ(grouped, 6u);
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2, 3, 6}));
    order.resize(grouped);
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 5, 4, 0, 3, 6}));
}

TEST(GroupOrder, EmptyGroupsAndEmptyTables) {
    std::vector<std::int64_t> order, offsets(3);
    EXPECT_EQ(group_order({}, 2, order, offsets), 0u);
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 0, 0}));
    const std::vector<std::int64_t> codes{1, 1};
    order.assign(2, 0);
    EXPECT_EQ(group_order(codes, 2, order, offsets), 2u);
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 0, 2}));
}

TEST(GroupOrder, RefusesCodesOutsideTheGroupsAndShortBuffers) {
    const std::vector<std::int64_t> codes{0, 3};
    std::vector<std::int64_t> order(2), offsets(4);
    EXPECT_THROW(group_order(codes, 3, order, offsets), varnex::engine::InvalidArgument);
    // Only -1 means "no key": any other negative code is as wrong as one too large.
    for (const std::int64_t bad : {std::int64_t{-2}, INT64_MIN}) {
        const std::vector<std::int64_t> negative{0, bad};
        EXPECT_THROW(group_order(negative, 3, order, offsets), varnex::engine::InvalidArgument) << bad;
    }
    std::vector<std::int64_t> wrong_offsets(3);
    EXPECT_THROW(group_order(codes, 3, order, wrong_offsets), varnex::engine::InvalidArgument);
    const std::vector<std::int64_t> fine{0, 1};
    std::vector<std::int64_t> short_order(1);
    EXPECT_THROW(group_order(fine, 3, short_order, offsets), varnex::engine::InvalidArgument);
}

}  // namespace
