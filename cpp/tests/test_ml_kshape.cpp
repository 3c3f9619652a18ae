/*
 * Tests clustering of equal-length series by shape: the distance sbd, training with k_shape and
 * k_shape_explore, the measures of a trained model, and its text form. Generated input comes from
 * fixed seeds, and where families builds it, a series' index decides its true family, which the
 * labels are then held against. One further test matches item-set sequences against timed
 * observations and checks the statistics that go with them. Silhouettes are recomputed by hand and
 * compared exactly; most clustering results are held to bounds that leave room for noise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/k_shape.hpp"
#include "varnex/engine/ml/output_stream.hpp"
#include "varnex/engine/ml/sequences.hpp"

using namespace varnex::engine;
namespace ml = varnex::engine::ml;

namespace {

// Three shape families, shifted, scaled, offset and noisy; series i belongs to family i % 3.
std::vector<std::vector<double>> families(std::size_t n, std::size_t m, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::uniform_int_distribution<int> shift(-3, 3);
    std::vector<std::vector<double>> out(n, std::vector<double>(m));
    for (std::size_t i = 0; i < n; ++i) {
        const int s = shift(g);
        for (std::size_t t = 0; t < m; ++t) {
            // The shift may be negative, so t goes to int before the sum; in std::size_t, t = 0
            // with s = -3 would wrap to a huge value.
            const double u = static_cast<double>(static_cast<int>(t) + s) / static_cast<double>(m);
            const double base = i % 3 == 0 ? std::sin(2 * M_PI * u) : i % 3 == 1 ? (u < 0.5 ? 1.0 : -1.0) : u * u;
            // Scale and offset follow i, not the family: series 5 is the parabola times 2 plus 5.
            // Finding the families therefore needs level and size normalised away.
            out[i][t] = (1.0 + static_cast<double>(i % 4)) * base + static_cast<double>(i) + noise(g);
        }
    }
    return out;
}

std::vector<Value> keys(std::size_t n) {
    std::vector<Value> k;
    for (std::size_t i = 0; i < n; ++i) k.emplace_back(static_cast<std::int64_t>(i));
    return k;
}

}  // namespace

TEST(KShape, ShapeBasedDistance) {
    const std::vector<double> x{0, 1, 2, 1, 0, -1, 0, 0};
    std::vector<double> y(x.size(), 0.0);
    // The two values that fall off the end are zeros, so y keeps the whole shape of x.
    for (std::size_t t = 2; t < x.size(); ++t) y[t] = x[t - 2];  // x moved right by 2
    const auto [d, shift] = ml::sbd(x, y);
    EXPECT_EQ(shift, -2);  // y moves back onto x
    EXPECT_LT(d, 0.2);
    EXPECT_NEAR(ml::sbd(x, x).first, 0.0, 1e-12);
    EXPECT_NEAR(ml::sbd(x, y).first, ml::sbd(y, x).first, 1e-12);
    const std::vector<double> zero(8, 0.0);
    // An all-zero series has no norm to divide by, so the distance is set by rule: 1 against a
    // series with values, 0 between two zero series.
    EXPECT_EQ(ml::sbd(x, zero).first, 1.0);
    EXPECT_EQ(ml::sbd(zero, zero).first, 0.0);
    // A constant series has a standard deviation of 0; it becomes zeros instead of the NaN that 0
    // / 0 would give.
    const auto z = ml::z_normalise(std::vector<double>{5, 5, 5});
    EXPECT_EQ(z, (std::vector<double>{0, 0, 0}));
}

TEST(KShape, RecoversShapeFamiliesWithEveryStrategy) {
    const auto data = families(36, 40, 4);
    for (auto strategy : {ml::SeedStrategy::PlusPlus, ml::SeedStrategy::Random, ml::SeedStrategy::Zero}) {
        for (bool eigen : {true, false}) {
            const auto model = ml::k_shape(keys(36), data, 3, 4, eigen, strategy);
            // Cluster numbers may vary with the seeding, so the test asks whether a family carries
            // one label, not which. Two families sharing a cluster would pass that check; the
            // bounds on the sum of squares and the silhouettes guard against it.
            std::set<std::int64_t> per_family[3];
            for (std::size_t i = 0; i < 36; ++i) per_family[i % 3].insert(model->labels()[i]);
            for (const auto& f : per_family) EXPECT_EQ(f.size(), 1u) << "strategy " << static_cast<int>(strategy);
            EXPECT_LT(model->sum_squares(), 0.2);
            for (double s : model->silhouette_coefficients()) EXPECT_GT(s, 0.2);
        }
    }
    const auto best = ml::k_shape_explore(keys(36), data, 2, 4, 2, true, ml::SeedStrategy::PlusPlus);
    EXPECT_GE(best->clusters(), 3u);
}

TEST(KShape, CentroidSitsAmongItsShiftedMembers) {
    // One bump at places spread over 30 points: the centroid takes the members' middle place, whichever
    // member seeded it, so that the members lose few values to the zeros of the alignment.
    std::mt19937_64 g(7);
    // The bump has a standard deviation of 3 points: at 17 or 47 of 64 it is still over five
    // deviations from either end, so no row holds a cut bump.
    std::uniform_int_distribution<int> place(17, 47);
    std::normal_distribution<double> noise(0.0, 0.02);
    const std::size_t n = 41, m = 64;
    std::vector<std::vector<double>> data(n, std::vector<double>(m));
    for (auto& row : data) {
        const int at = place(g);
        for (std::size_t t = 0; t < m; ++t)
            row[t] = std::exp(-0.5 * std::pow((static_cast<double>(t) - at) / 3.0, 2)) + noise(g);
    }
    for (auto strategy : {ml::SeedStrategy::PlusPlus, ml::SeedStrategy::Random}) {
        const auto model = ml::k_shape(keys(n), data, 1, 3, true, strategy);
        std::vector<std::int64_t> shifts;
        for (std::size_t i = 0; i < n; ++i) shifts.push_back(ml::sbd(model->centroid(0), model->row(i)).second);
        // n is 41, so position 20 is the exact median. A median shift near 0 means that about as
        // many members lie to one side of the centroid as to the other.
        std::nth_element(shifts.begin(), shifts.begin() + n / 2, shifts.end());
        EXPECT_LE(std::abs(shifts[n / 2]), 1) << "strategy " << static_cast<int>(strategy);
        EXPECT_LT(model->sum_squares(), 0.05 * static_cast<double>(n));
    }
}

TEST(KShape, ScoresAndMeasures) {
    const auto data = families(30, 32, 8);
    const auto model = ml::k_shape(keys(30), data, 3, 2, true, ml::SeedStrategy::PlusPlus);
    // score takes the raw series and gives one value per cluster in label order, smaller meaning
    // nearer.
    const auto s = model->score(data[0]);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(std::min_element(s.begin(), s.end()) - s.begin(), model->labels()[0]);
    const auto [again, sil] = model->score_with_silhouette(data[0]);
    EXPECT_EQ(again, s);
    EXPECT_GT(sil, 0.5);
    const auto inter = model->inter_cluster_distances();
    EXPECT_EQ(inter[0][0], 0.0);
    EXPECT_EQ(inter[0][1], inter[1][0]);
    EXPECT_EQ(model->intra_cluster_distances().size(), 3u);
    EXPECT_THROW(model->score(std::vector<double>{}), InvalidArgument);
    EXPECT_THROW(model->score(std::vector<double>{1, NAN}), InvalidArgument);
}

TEST(KShape, RefusesBadInput) {
    auto data = families(6, 10, 1);
    EXPECT_THROW(ml::k_shape(keys(6), data, 7, 1, true, ml::SeedStrategy::PlusPlus), InvalidArgument);
    EXPECT_THROW(ml::k_shape(keys(6), data, 0, 1, true, ml::SeedStrategy::PlusPlus), InvalidArgument);
    EXPECT_THROW(ml::k_shape(keys(6), data, 2, 0, true, ml::SeedStrategy::PlusPlus), InvalidArgument);
    data[2].pop_back();
    EXPECT_THROW(ml::k_shape(keys(6), data, 2, 1, true, ml::SeedStrategy::PlusPlus), InvalidArgument);
    // The row is back to 10 values, so the NaN is what gets it refused.
    data[2].push_back(NAN);
    EXPECT_THROW(ml::k_shape(keys(6), data, 2, 1, true, ml::SeedStrategy::PlusPlus), InvalidArgument);
}

TEST(KShape, TextRoundTripAndMalformedTexts) {
    const auto data = families(12, 16, 2);
    const auto model = ml::k_shape(keys(12), data, 3, 2, false, ml::SeedStrategy::Random);
    const std::string text = model->serialize();
    const auto back = ml::KShapeModel::deserialize(text);
    EXPECT_EQ(back->labels(), model->labels());
    // Equal text after a second pass shows that no digit is lost on the way, which the exact
    // comparison of the sum of squares relies on too.
    EXPECT_EQ(back->serialize(), text);
    EXPECT_EQ(back->sum_squares(), model->sum_squares());
    for (std::size_t cut = 0; cut < text.size(); cut += 37)
        EXPECT_THROW(ml::KShapeModel::deserialize(text.substr(0, cut)), InvalidArgument);
    // Swaps the first occurrence of a fragment. A lambda that returns a value cannot use
    // ASSERT_NE; if the fragment is gone, replace at npos throws std::out_of_range, so unedited
    // text does not reach the parser.
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        t.replace(at, from.size(), to);
        return t;
    };
    EXPECT_THROW(ml::KShapeModel::deserialize(edit("\"length\":16", "\"length\":15")), InvalidArgument);
    // The extra label makes 13 for 12 series, and 7 is no cluster of a model with 3.
    EXPECT_THROW(ml::KShapeModel::deserialize(edit("\"labels\":[", "\"labels\":[7,")), InvalidArgument);
    EXPECT_THROW(ml::KShapeModel::deserialize(edit("\"use_eigen\":false", "\"use_eigen\":1")), InvalidArgument);
}

TEST(KShape, SavesToAStreamThatStaysOpen) {
    const auto path = std::filesystem::temp_directory_path() / "varnex_kshape_save_test.json";
    const auto model = ml::k_shape(keys(6), families(6, 12, 3), 2, 1, true, ml::SeedStrategy::PlusPlus);
    ml::FileOutputStream out(path.string());
    // save leaves the stream to the caller, who closes it. The second close does nothing, while a
    // write after closing is a StateError.
    model->save(out);
    EXPECT_FALSE(out.closed());
    out.close();
    out.close();
    EXPECT_THROW(out.write("x"), StateError);
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, model->serialize());
    std::filesystem::remove(path);
    EXPECT_THROW(ml::FileOutputStream("/nonexistent-dir/x/y.json"), std::system_error);
}

TEST(Sequences, MatchersAndStatistics) {
    auto list = [](std::vector<Value> v) { return Value(std::make_shared<List>(std::move(v))); };
    auto obs = ObservationCollection::from_values({1, 2, 3, 4},
                                                  {list({Value("a"), Value("b")}), list({Value("c")}),
                                                   list({Value("a")}), list({Value("b"), Value("c")})},
                                                  nullptr);
    // With true, an observation's list is the set of items at that tick, and an item set matches a
    // list that holds all its items. {a} takes tick 1, the earliest, and {b, c} has to wait for
    // tick 4, since ticks 1 and 2 hold b and c apart.
    const ml::SequenceMatcher lists(std::make_shared<ml::EqualityMatcher>(), obs, true);
    const ml::ItemSetSequence seq({{Value("a")}, {Value("b"), Value("c")}});
    auto m = lists.matches(seq);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tick(0), 1);
    EXPECT_EQ(m->tick(1), 4);
    // c occurs at ticks 2 and 4; the third {c} finds no tick left, as one tick serves one item
    // set.
    EXPECT_FALSE(lists.matches(ml::ItemSetSequence({{Value("c")}, {Value("c")}, {Value("c")}})));
    EXPECT_EQ(seq.to_string(), "[{a}, {b, c}]");

    auto singles =
        ObservationCollection::from_values({1, 2, 3}, {Value(1.0), Value(std::int64_t{2}), Value(3.0)}, nullptr);
    // With false, the value itself is the item. The integer 1 matches the observed 1.0 by number,
    // and 3 before 1 fails because matches follow the order of time.
    const ml::SequenceMatcher single(std::make_shared<ml::EqualityMatcher>(), singles, false);
    EXPECT_TRUE(single.matches(ml::ItemSetSequence({{Value(std::int64_t{1})}, {Value(3.0)}})));
    EXPECT_FALSE(single.matches(ml::ItemSetSequence({{Value(3.0)}, {Value(1.0)}})));

    // The deviation divides by n: sqrt((1 + 1) / 2) = 1, where n - 1 would give 1.41.
    auto durations = std::make_shared<ml::DurationStatistics>(std::vector<double>{2, 4});
    EXPECT_EQ(durations->mean, 3.0);
    EXPECT_EQ(durations->sd, 1.0);
    // 5 of 10 on the left and 2 of 20 on the right give a lift of 0.5 / 0.1 = 5. With no match on
    // the right the lift is infinite; more matches than observations are refused.
    const ml::DiscriminatoryStatistics st(10, 20, 5, 2, durations);
    EXPECT_EQ(st.coverage_left, 0.5);
    EXPECT_EQ(st.coverage_right, 0.1);
    EXPECT_DOUBLE_EQ(st.lift, 5.0);
    EXPECT_TRUE(std::isinf(ml::DiscriminatoryStatistics(1, 1, 1, 0, durations).lift));
    EXPECT_THROW(ml::DiscriminatoryStatistics(1, 1, 2, 0, durations), InvalidArgument);
}

TEST(KShape, SilhouettesOfManySeriesEqualThoseOfTheDistanceMatrix) {
    // More series than one block of rows of distances holds, so that the sums span several blocks;
    // every sum adds the same distances in the same order as a sum over a row of the SBD matrix.
    const std::size_t n = 2600, m = 6, k = 3;
    std::mt19937_64 g(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> data(n * m);
    for (double& v : data) v = noise(g);
    std::vector<std::int64_t> labels(n);
    // (i * 7) % 5 runs 0, 2, 4, 1, 3, so the labels run 0, 2, 1, 1, 0: uneven clusters of 1040,
    // 1040 and 520 members.
    for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>((i * 7) % 5 % k);
    // The model is built from given labels instead of trained. Its centroids may all be zero
    // because silhouettes come from distances between series.
    const ml::KShapeModel model(keys(n), m, data, labels, std::vector<double>(k * m, 0.0), true);
    std::vector<double> d(n * n, 0.0);
    // Distances come from model.row, the series as the model gives them out, and not from data.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) d[i * n + j] = d[j * n + i] = ml::sbd(model.row(i), model.row(j)).first;
    std::vector<std::size_t> count(k, 0);
    for (auto l : labels) ++count[static_cast<std::size_t>(l)];
    const auto& got = model.silhouette_coefficients();
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> sum(k, 0.0);
        for (std::size_t j = 0; j < n; ++j) sum[static_cast<std::size_t>(labels[j])] += d[i * n + j];
        const auto own = static_cast<std::size_t>(labels[i]);
        // The sum includes the series' distance to itself, which is 0, so the mean within its own
        // cluster divides by one member less.
        const double a = sum[own] / static_cast<double>(count[own] - 1);
        double b = std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < k; ++c)
            if (c != own) b = std::min(b, sum[c] / static_cast<double>(count[c]));
        ASSERT_EQ(got[i], (b - a) / std::max(a, b)) << "series " << i;
    }
    EXPECT_EQ(&model.silhouette_coefficients(), &got);  // computed once
}
