/*
 * Checks how keyed time series are turned into training records and into a TF-IDF model. Small
 * helpers build the series and keyed tables; a request then combines data, optional labels, an
 * anchor filter and window sizes, and the JSON answer is parsed or compared as text. A window
 * opens left_delta before its anchor, and the label and feature ranges are inclusive offsets from
 * that opening, not from the anchor. The TF-IDF test uses windows in the same way, collecting the
 * words around each label into that label's document.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/data_curation.hpp"
#include "varnex/engine/ml/tfidf.hpp"

using namespace varnex::engine;
namespace ml = varnex::engine::ml;

namespace {

std::shared_ptr<const TimeSeries> series(std::vector<std::int64_t> ticks, std::vector<Value> values) {
    return TimeSeries::from_observations(ObservationCollection::from_values(std::move(ticks), std::move(values),
                                                                            nullptr),
                                         nullptr);
}

std::shared_ptr<const TimeSeries> numbers(std::vector<std::int64_t> ticks, const std::vector<double>& values) {
    return series(std::move(ticks), std::vector<Value>(values.begin(), values.end()));
}

std::shared_ptr<const MultiTimeSeries> keyed(std::vector<std::pair<Value, std::shared_ptr<const TimeSeries>>> members) {
    KeyedTable<SeriesPtr> t;
    for (auto& [k, s] : members) t.put(k, s);
    return std::make_shared<MultiTimeSeries>(std::move(t));
}

std::vector<std::int64_t> grid(std::int64_t n, std::int64_t step) {
    std::vector<std::int64_t> t;
    for (std::int64_t i = 0; i < n; ++i) t.push_back(i * step);
    return t;
}

// The comparison is strict, so an observation equal to the limit is not an anchor.
struct Above : FilterFunction {
    double limit;
    explicit Above(double l) : limit(l) {}
    bool test(const Value& v) const override { return v.to_double() > limit; }
};

// JSON has no NaN and this parser throws on it, so tests whose answer contains NaN must search or
// compare the raw text.
nlohmann::json records(const std::string& text) { return nlohmann::json::parse(text)["key_and_vector"]; }

}  // namespace

TEST(DataCuration, GridWindowsHoldLFeaturesAndOneLabel) {
    // Period s = 5, L = 4: ld = 15, rd = 5, features (0, 15), label (16, 20).
    std::vector<double> x;
    for (int i = 0; i < 10; ++i) x.push_back(i + 0.5);
    ml::CurationRequest r;
    r.data = keyed({{Value("a"), numbers(grid(10, 5), x)}});
    r.left_delta = 15;
    r.right_delta = 5;
    r.label_range = ml::OffsetRange{16, 20};
    r.feature_range = ml::OffsetRange{0, 15};
    const auto recs = records(ml::prepare_predictions(r));
    ASSERT_EQ(recs.size(), 10u);  // one per observation, edge windows included
    EXPECT_EQ(recs[3]["key"], "a");
    // Record 3 is anchored at tick 15 and its window opens at 0. Offsets 0 to 15 cover ticks 0, 5,
    // 10 and 15, and offsets 16 to 20 reach tick 20, whose value is 4.5.
    EXPECT_EQ(recs[3]["feature"], nlohmann::json({0.5, 1.5, 2.5, 3.5}));
    EXPECT_EQ(recs[3]["label"], nlohmann::json({4.5}));
    // The window of the first anchor opens at -15, where nothing exists before tick 0, so one
    // feature is left. The last anchor, at 45, would need a label from ticks 46 to 50 and gets an
    // empty list.
    EXPECT_EQ(recs[0]["feature"].size(), 1u);
    EXPECT_EQ(recs[9]["label"].size(), 0u);
}

TEST(DataCuration, FractionalDeltasAndShortestDoubles) {
    ml::CurationRequest r;
    r.data = keyed({{Value(std::int64_t{7}), numbers({0, 1, 2, 3}, {1.0, 0.1, std::nan(""), 2.5e300})}});
    r.left_delta = 1.5;
    r.right_delta = 0.5;
    // Offset 2.0 falls half a tick after the anchor, where there is no observation, so the labels
    // here are empty and the searched numbers come from the features.
    r.label_range = ml::OffsetRange{2.0, 2.0};
    r.feature_range = ml::OffsetRange{0.0, 1.5};
    const std::string text = ml::prepare_predictions(r);
    // This is the record anchored at tick 1: its features run from -0.5 to 1 and pick up ticks 0
    // and 1.
    EXPECT_NE(text.find("[1.0,0.1]"), std::string::npos) << text;  // 1.0 keeps its point, 0.1 its digits
    EXPECT_NE(text.find("NaN"), std::string::npos);
    EXPECT_NE(text.find("2.5e+300"), std::string::npos);
    EXPECT_NE(text.find("\"key\":7"), std::string::npos);
}

TEST(DataCuration, AnchorsComeFromTheLabelSeries) {
    ml::CurationRequest r;
    r.data = keyed({{Value("k"), numbers(grid(6, 1), {0, 1, 2, 3, 4, 5})}});
    r.labels = keyed({{Value("only"), numbers({2, 4}, {10, 20})}});  // one label series serves every key
    // Of the labels 10 and 20, just the one at tick 4 exceeds 15, so a single record results even
    // though the data has six observations.
    r.anchor = std::make_shared<Above>(15);
    r.left_delta = 1;
    r.right_delta = 0;
    r.label_range = ml::OffsetRange{1, 1};
    r.feature_range = ml::OffsetRange{0, 1};
    const auto recs = records(ml::prepare_predictions(r));
    ASSERT_EQ(recs.size(), 1u);
    // The window opens at tick 3, so offsets 0 and 1 read data at ticks 3 and 4, while offset 1
    // reads the label series at tick 4.
    EXPECT_EQ(recs[0]["feature"], nlohmann::json({3, 4}));
    EXPECT_EQ(recs[0]["label"], nlohmann::json({20}));

    // With two label series the shared fallback no longer applies, and neither key equals "k".
    r.labels = keyed({{Value("x"), numbers({1}, {1})}, {Value("y"), numbers({1}, {1})}});
    EXPECT_THROW(ml::prepare_predictions(r), NotFound);
}

TEST(DataCuration, LabelSeriesAreFoundByKeyEquality) {
    // Data keys find their label series as the keyed tables compare keys: 1 and 1.0 are one key,
    // and so is every NaN, whatever its sign.
    ml::CurationRequest r;
    r.data = keyed({{Value(std::nan("")), numbers({0}, {1})},
                    {Value("b"), numbers({0}, {2})},
                    {Value(std::int64_t{1}), numbers({0}, {3})}});
    // The labels are listed in another order than the data, so matching by position would pair
    // them wrongly. The answer follows the order of the data keys.
    r.labels = keyed({{Value(1.0), numbers({0}, {30})},
                      {Value(-std::nan("")), numbers({0}, {10})},
                      {Value("b"), numbers({0}, {20})}});
    r.label_range = ml::OffsetRange{0, 0};
    r.feature_range = ml::OffsetRange{0, 0};
    // The answer writes a NaN key as the bare NaN that Python's json reads.
    EXPECT_EQ(ml::prepare_predictions(r),
              "{\"key_and_vector\":[{\"key\":NaN,\"label\":[10.0],\"feature\":[1.0]},"
              "{\"key\":\"b\",\"label\":[20.0],\"feature\":[2.0]},"
              "{\"key\":1,\"label\":[30.0],\"feature\":[3.0]}]}");
}

TEST(DataCuration, SamplingIsRepeatableAndKeepsSegmentsApart) {
    std::vector<double> x(200);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i % 10);
    ml::CurationRequest r;
    r.data = keyed({{Value("a"), numbers(grid(200, 1), x)}});
    r.labels = r.data;
    r.anchor = std::make_shared<Above>(7.5);  // 40 positives, 160 negatives
    r.left_delta = 2;
    r.right_delta = 2;
    // Keep all positives and half of the negatives, with overlapping segments not allowed.
    const ml::Sampling apart{1.0, 0.5, false};
    const std::string once = ml::prepare(r, apart);
    // A second call with the same request must repeat the same draw, so sampling may not depend on
    // state left by an earlier call.
    EXPECT_EQ(once, ml::prepare(r, apart));
    auto recs = records(once);
    std::vector<std::int64_t> anchors;
    for (const auto& rec : recs) anchors.push_back(rec["feature"][2].get<std::int64_t>() + 0);
    for (std::size_t i = 1; i < recs.size(); ++i) EXPECT_NE(recs[i]["feature"], recs[i - 1]["feature"]);
    // Segments of 5 ticks that do not overlap: at most 40 of them over 200 ticks.
    EXPECT_LE(recs.size(), 40u);

    const ml::Sampling all{1.0, 0.25, true};
    recs = records(ml::prepare(r, all));
    std::size_t pos = 0;
    // No label range is set, so the label is a plain number rather than a list: 1 for a positive
    // and 0 for a negative. The sum therefore counts the positives.
    for (const auto& rec : recs) pos += rec["label"].get<int>();
    EXPECT_EQ(pos, 40u);
    EXPECT_EQ(recs.size() - pos, 40u);  // a quarter of 160
    EXPECT_THROW(ml::prepare(r, ml::Sampling{1.5, 0.1, true}), InvalidArgument);
}

TEST(DataCuration, ReducersAndChecks) {
    ml::CurationRequest r;
    r.data = keyed({{Value("a"), numbers(grid(5, 1), {1, 2, 3, 4, 5})}});
    r.labels = r.data;
    r.left_delta = 1;
    r.right_delta = 1;
    r.label_range = ml::OffsetRange{2, 2};
    r.feature_range = ml::OffsetRange{0, 1};
    r.feature_reducer = std::make_shared<collections::NumericReducer>(collections::ReducerKind::Average);
    const auto recs = records(ml::prepare(r, ml::Sampling{1.0, 1.0, true}));
    ASSERT_EQ(recs.size(), 5u);
    // Record 2 is anchored at tick 2 and opens at 1: the features 2 and 3 average to 2.5. The
    // reducer leaves a single number in place of a list, while the unreduced label at offset 2
    // stays a list.
    EXPECT_DOUBLE_EQ(recs[2]["feature"].get<double>(), 2.5);
    EXPECT_EQ(recs[2]["label"], nlohmann::json({4}));
    r.left_delta = -1;
    EXPECT_THROW(ml::prepare_predictions(r), InvalidArgument);
    // The valid delta is put back first, so the next refusal is due to the range whose start lies
    // after its end.
    r.left_delta = 1;
    r.label_range = ml::OffsetRange{3, 2};
    EXPECT_THROW(ml::prepare_predictions(r), InvalidArgument);
}

TEST(TfIdf, WeightsFollowSmoothedIdfAndL2Norm) {
    auto data = keyed({{Value("ev"), series({0, 1, 2, 3}, {Value("a"), Value("b"), Value("a"), Value("c")})}});
    auto labels = keyed({{Value("l"), series({0, 2, 3}, {Value("d1"), Value("d2"), Value("d1")})}});
    // Each label's window runs from its tick to one tick later, and the final flag lets windows
    // overlap.
    auto m = ml::fit_tfidf(*data, *labels, nullptr, 0, 1, {"ev"}, true);
    // d1: a, b (tick 0-1) and c (tick 3); d2: a, c (ticks 2-3).
    const double idf_a = std::log(3.0 / 3.0) + 1, idf_b = std::log(3.0 / 2.0) + 1, idf_c = idf_a;
    const double n1 = std::sqrt(idf_a * idf_a + idf_b * idf_b + idf_c * idf_c);
    // idf is ln((1 + documents) / (1 + documents with the word)) + 1: 1 for a and c, and about
    // 1.405 for b. With each word counted once in d1, the weight of b is 1.405 / sqrt(1 + 1.975 +
    // 1), about 0.705.
    EXPECT_NEAR(m->weight(Value("d1"), Value("b")), idf_b / n1, 1e-15);
    EXPECT_EQ(m->weight(Value("d2"), Value("b")), 0.0);
    EXPECT_EQ(m->term_frequency(Value("d1"), Value("a")), 1);
    EXPECT_EQ(m->document_frequency(Value("c")), 2);
    // Of the two documents, d1 alone contains b, so it wins. A word known to neither yields null,
    // and a negative input weight is refused.
    EXPECT_EQ(m->predict({{Value("b"), 2.0}}, Value()), Value("d1"));
    EXPECT_TRUE(m->predict({{Value("zz"), 1.0}}, Value()).is_null());
    EXPECT_THROW(m->predict({{Value("a"), -1.0}}, Value()), InvalidArgument);
    // Without replacement the anchor at 3 overlaps the window [2, 3] taken before it.
    auto apart = ml::fit_tfidf(*data, *labels, nullptr, 0, 1, {"ev"}, false);
    // The windows at 0 and 2 are kept and the one at 3 is dropped, so d1 never receives c.
    EXPECT_EQ(apart->term_frequency(Value("d1"), Value("c")), 0);
    EXPECT_THROW(ml::fit_tfidf(*data, *labels, nullptr, 0, 1, {"missing"}, true), NotFound);
}
