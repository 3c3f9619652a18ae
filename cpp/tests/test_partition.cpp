/*
 * Checks the grouping of table rows by code or by integer key. In all three functions offsets[g]
 * to offsets[g + 1] bounds the rows of group g, and rows keep their order within a group.
 * group_order gives row numbers, partition_rows moves whole columns into that same order, and
 * partition_by_integer_keys first finds the groups from the keys. Large inputs are compared with
 * std::stable_sort or between the functions, to cover work split over threads.
 */
#include "varnex/engine/core/partition.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/parallel.hpp"

namespace {

using varnex::engine::group_order;

TEST(GroupOrder, StableGroupsSkippingMissingKeys) {
    const std::vector<std::int64_t> codes{2, 0, -1, 2, 1, 0, 2, -1};
    // -7 can be no row number. order has room for all rows, but two of them have code -1, so just
    // the first 6 entries count and the rest are cut off before comparing. Group 2 owns entries 3
    // to 5: rows 0, 3 and 6.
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
    // Group 0 is empty, so its start and end are both 0.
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
    // The codes are valid and offsets has its groups + 1 entries, so the one-entry order buffer is
    // what gets refused.
    const std::vector<std::int64_t> fine{0, 1};
    std::vector<std::int64_t> short_order(1);
    EXPECT_THROW(group_order(fine, 3, short_order, offsets), varnex::engine::InvalidArgument);
}

TEST(GroupOrder, RowRangesOnThreadsKeepTheStableOrder) {
    std::mt19937_64 rng(5);
    // Neither 3 nor 8 divides this count, so the rows cannot fall into equal pieces.
    std::vector<std::int64_t> codes(1'000'003);
    // % 1001 gives 0 to 1000, so codes run from -1 to 999; the cast comes before the subtraction
    // to keep it signed.
    for (auto& c : codes) c = static_cast<std::int64_t>(rng() % 1001) - 1;  // -1: no key
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] >= 0) want.push_back(static_cast<std::int64_t>(i));
    std::stable_sort(want.begin(), want.end(), [&](std::int64_t a, std::int64_t b) { return codes[a] < codes[b]; });
    // The thread count set in the loop outlasts it, so the old one is kept here and put back
    // afterwards.
    const std::size_t before = varnex::engine::thread_count();
    for (const std::size_t threads : {1, 3, 8}) {
        varnex::engine::set_thread_count(threads);
        std::vector<std::int64_t> order(codes.size()), offsets(1001);
        ASSERT_EQ(group_order(codes, 1000, order, offsets), want.size());
        order.resize(want.size());
        EXPECT_EQ(order, want) << threads;
        EXPECT_EQ(offsets[1000], static_cast<std::int64_t>(want.size()));
    }
    varnex::engine::set_thread_count(before);
}

TEST(PartitionByIntegerKeys, SortedUnsortedAndTooWide) {
    using varnex::engine::ColumnPair;
    using varnex::engine::partition_by_integer_keys;
    const std::vector<std::int64_t> keys{7, -3, 7, 1000000, -3, 2};
    // values holds row numbers, so out shows where the rows went. offsets starts empty: this
    // function sizes it, while group_order expects it at full length.
    std::vector<std::int64_t> values{0, 1, 2, 3, 4, 5}, out(6, -1), offsets;
    // Columns travel as 64-bit words, source first, whatever 8-byte type they hold.
    const ColumnPair pair{reinterpret_cast<const std::uint64_t*>(values.data()),
                          reinterpret_cast<std::uint64_t*>(out.data())};
    auto uniques = partition_by_integer_keys(keys, 1u << 21, offsets, {&pair, 1});
    ASSERT_TRUE(uniques.has_value());
    EXPECT_EQ(*uniques, (std::vector<std::int64_t>{-3, 2, 7, 1000000}));
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2, 3, 5, 6}));
    EXPECT_EQ(out, (std::vector<std::int64_t>{1, 4, 5, 0, 2, 3}));
    // The keys span -3 to 1000000, which is 1000004 values: within 1 << 21 = 2097152, but too wide
    // for 1000.
    EXPECT_FALSE(partition_by_integer_keys(keys, 1000, offsets, {&pair, 1}).has_value());
    // The difference of these keys does not fit in a signed 64-bit integer; the range must be
    // refused, not wrapped to something small. The keys descend, so they do not count as sorted
    // input.
    const std::vector<std::int64_t> extremes{INT64_MAX, INT64_MIN};
    EXPECT_FALSE(partition_by_integer_keys(extremes, 1u << 21, offsets, {}).has_value());

    // Sorted keys, however wide, are grouped where they change (across pieces of work too).
    std::vector<std::int64_t> sorted(200'000), column(sorted.size()), copied(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        sorted[i] = i < 65'536 ? INT64_MIN : (i < 65'537 ? 0 : INT64_MAX);
        column[i] = static_cast<std::int64_t>(i);
    }
    const ColumnPair whole{reinterpret_cast<const std::uint64_t*>(column.data()),
                           reinterpret_cast<std::uint64_t*>(copied.data())};
    // The limit of 1 does not bind for sorted keys. The single row with key 0 puts two changes of
    // key side by side, at 65536 and 65537.
    uniques = partition_by_integer_keys(sorted, 1, offsets, {&whole, 1});
    ASSERT_TRUE(uniques.has_value());
    EXPECT_EQ(*uniques, (std::vector<std::int64_t>{INT64_MIN, 0, INT64_MAX}));
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 65'536, 65'537, 200'000}));
    EXPECT_EQ(copied, column);
    uniques = partition_by_integer_keys({}, 1, offsets, {});
    // No keys is valid input with no groups, not a refusal; offsets still gets its leading 0.
    EXPECT_TRUE(uniques->empty());
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0}));
}

TEST(PartitionRows, ColumnsWrittenInGroupOrder) {
    std::mt19937_64 rng(9);
    std::vector<std::int64_t> codes(300'001);
    for (auto& c : codes) c = static_cast<std::int64_t>(rng() % 51) - 1;
    std::vector<double> a(codes.size());
    std::vector<std::int64_t> b(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Values differ from row to row in both columns, so a row moved to the wrong place shows.
        a[i] = static_cast<double>(i) * 0.5;
        b[i] = -static_cast<std::int64_t>(i);
    }
    std::vector<std::int64_t> order(codes.size()), offsets(51), offsets2(51);
    const std::size_t grouped = group_order(codes, 50, order, offsets);
    std::vector<double> a_out(codes.size());
    std::vector<std::int64_t> b_out(codes.size());
    const std::vector<varnex::engine::ColumnPair> pairs{{reinterpret_cast<const std::uint64_t*>(a.data()),
                                                         reinterpret_cast<std::uint64_t*>(a_out.data())},
                                                        {reinterpret_cast<const std::uint64_t*>(b.data()),
                                                         reinterpret_cast<std::uint64_t*>(b_out.data())}};
    ASSERT_EQ(varnex::engine::partition_rows(codes, 50, offsets2, pairs), grouped);
    EXPECT_EQ(offsets2, offsets);
    for (std::size_t k = 0; k < grouped; ++k) {
        EXPECT_EQ(a_out[k], a[static_cast<std::size_t>(order[k])]);
        EXPECT_EQ(b_out[k], b[static_cast<std::size_t>(order[k])]);
    }
    // With 50 groups the largest code is 49.
    const std::vector<std::int64_t> bad{0, 50};
    EXPECT_THROW(varnex::engine::partition_rows(bad, 50, offsets2, pairs), varnex::engine::InvalidArgument);
}

}  // namespace
