// Forecasting models: optimiser, season selector, state round trips and refusal of bad texts.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "engine/forecasting/holt_winters_seed.hpp"
#include "engine/forecasting/optimize.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/bats.hpp"
#include "varnex/engine/forecasting/holt_winters.hpp"
#include "varnex/engine/forecasting/selection.hpp"

using namespace varnex::engine;
using namespace varnex::engine::forecasting;

namespace {

std::vector<double> seasonal(std::size_t n) {
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double x = static_cast<double>(t);
        y[t] = 20 + 0.1 * x + 4 * std::sin(2 * M_PI * x / 12) + 0.3 * std::sin(1.7 * x * x);
    }
    return y;
}

// Feeds the first n values of y at ticks 0..n-1 in one batch.
void feed(ForecastingModel& fm, const std::vector<double>& y, std::size_t n) {
    std::vector<std::int64_t> t(n);
    std::iota(t.begin(), t.end(), 0);
    fm.update(std::span<const std::int64_t>(t), std::span<const double>(y).subspan(0, n));
}

std::vector<AlgorithmPtr> models() {
    HWSettings hw;
    hw.samples_per_season = 12;
    hw.damped = true;
    ArimaSettings ar;
    ar.min_training_data = 48;
    ar.p_max = 1;
    ar.q_max = 1;
    BatsSettings bs;
    bs.training_sample_size = 48;
    return {std::make_shared<HWSAlgorithm>(hw), std::make_shared<ArimaAlgorithm>(ar),
            std::make_shared<BatsAlgorithm>(bs),
            std::make_shared<DynamicSelectionAlgorithm>(3, std::vector<AlgorithmPtr>{std::make_shared<HWSAlgorithm>(hw),
                                                                                     std::make_shared<ArimaAlgorithm>(
                                                                                         ar)})};
}

}  // namespace

TEST(NelderMead, FindsTheMinimumOfABoundedQuadratic) {
    auto f = [](const std::vector<double>& x) { return (x[0] - 0.3) * (x[0] - 0.3) + 2 * (x[1] + 0.5) * (x[1] + 0.5); };
    const auto r = nelder_mead(f, {0.9, 0.9}, {0, -1}, {1, 1}, 1e-12, 2000);
    EXPECT_NEAR(r.x[0], 0.3, 1e-4);
    EXPECT_NEAR(r.x[1], -0.5, 1e-4);
    EXPECT_TRUE(r.converged);
    // The bound holds when the minimum lies outside it.
    const auto b = nelder_mead(f, {0.5, 0.5}, {0.5, 0}, {1, 1}, 1e-12, 2000);
    EXPECT_DOUBLE_EQ(b.x[0], 0.5);
    EXPECT_DOUBLE_EQ(b.x[1], 0.0);
}

namespace {

// Period 12 shapes with their harmonics (period 12 / k with amplitude a_k), on a level of 10 with
// a chirp for noise.
std::vector<double> harmonics(std::size_t n, std::initializer_list<std::pair<int, double>> terms) {
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double x = static_cast<double>(t);
        y[t] = 10 + 0.2 * std::sin(1.7 * x * x);
        for (const auto& [k, a] : terms) {
            const double h = static_cast<double>(k);
            y[t] += a * std::sin(2 * M_PI * h * x / 12 + h);
        }
    }
    return y;
}

}  // namespace

TEST(SeasonSelector, PrefersTheFundamentalAndKeepsHarmonicsOutOfLaterSeasons) {
    const SeasonSelector s(0.0, 0);
    // A shape whose harmonics fade: the fundamental alone, though its halves and thirds are peaks.
    const auto fading = harmonics(480, {{1, 2.0}, {2, 1.0}, {3, 0.5}});
    EXPECT_EQ(s.season_length(fading), 12);
    EXPECT_EQ(s.seasons(3, fading), (std::vector<std::int64_t>{12}));
    // The third harmonic holding most of the power: the fundamental still comes first, and the
    // period 4, carrying power of its own, is a season inside it.
    const auto dominant = harmonics(480, {{1, 1.0}, {3, 3.0}});
    EXPECT_EQ(s.season_length(dominant), 12);
    EXPECT_EQ(s.seasons(3, dominant), (std::vector<std::int64_t>{12, 4}));
}

namespace {

// A daily cycle of `day` values in a weekly one, with a chirp for noise.
std::vector<double> day_in_week(std::size_t day, std::size_t weeks, double weekly) {
    const double d = static_cast<double>(day), w = 7.0 * d;
    std::vector<double> y(7 * day * weeks);
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double x = static_cast<double>(t);
        y[t] = std::sin(2 * M_PI * x / d) + weekly * std::sin(2 * M_PI * x / w) + 0.1 * std::sin(1.7 * x * x);
    }
    return y;
}

}  // namespace

TEST(SeasonSelector, ADailyCycleInAWeeklyOneIsASeasonOfItsOwn) {
    const SeasonSelector s(0.0, 0);
    for (std::size_t day : {24u, 48u}) {
        for (double weekly : {0.8, 1.25}) {
            const auto y = day_in_week(day, 8, weekly);
            EXPECT_EQ(s.seasons(2, y),
                      (std::vector<std::int64_t>{static_cast<std::int64_t>(7 * day), static_cast<std::int64_t>(day)}))
                << day << " " << weekly;
            EXPECT_EQ(s.seasons(1, y), (std::vector<std::int64_t>{static_cast<std::int64_t>(7 * day)}));
        }
    }
}

TEST(HoltWinters, TrainsFromOneSeasonAndOneValue) {
    for (bool mult : {false, true}) {
        HWSettings hw;
        hw.samples_per_season = 12;
        hw.training_season_count = 1;
        hw.multiplicative = mult;
        HWSAlgorithm a(hw);
        EXPECT_EQ(a.training_size(), 13);
        ForecastingModel fm(a);
        feed(fm, seasonal(13), 13);
        ASSERT_TRUE(fm.initialized());
        for (int h = 1; h <= 24; ++h) EXPECT_TRUE(std::isfinite(fm.forecast_at(12 + h)));
        EXPECT_LT(std::abs(fm.forecast_at(15) - seasonal(16)[15]), 3.0);
    }
}

TEST(HoltWinters, LongSeasonSeedSolvedThroughItsShiftStructureAsDensely) {
    // The seed of a long season solved through the season's shift structure (normal equations
    // built from correlations, refined by the residual) against the dense solve: level, trend,
    // season and sum of squares alike to 1e-9, with and without values set aside, for calm, lively,
    // damped and near-degenerate smoothing parameters.
    struct Params {
        double alpha, beta, gamma, phi;
    };
    const Params params[] = {{0.3, 0.05, 0.1, 1.0},
                             {0.8, 0.3, 0.5, 0.9},
                             {0.05, 0.001, 0.01, 0.98},
                             {1e-4, 0.0, 0.0, 1.0},
                             {0.5, 0.9, 0.0, 0.995}};
    std::mt19937_64 gen(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    auto close = [](double a, double b, double scale) { return std::abs(a - b) <= 1e-9 * std::max(scale, 1.0); };
    for (const std::size_t m : {25, 48, 160}) {
        for (const std::size_t extra : {0, 7}) {
            const std::size_t n = 4 * m + extra;
            std::vector<double> y(n);
            for (std::size_t t = 0; t < n; ++t) {
                const double x = static_cast<double>(t);
                y[t] = 30 + 0.05 * x + 6 * std::sin(2 * M_PI * x / static_cast<double>(m)) +
                       2 * std::sin(2 * M_PI * x / 7) + noise(gen);
            }
            y[n / 3] += 40, y[n / 2] -= 25, y[n / 2 + 1] += 30;
            std::vector<std::vector<char>> asides{{}, std::vector<char>(n, 0), std::vector<char>(n, 0)};
            asides[1][n / 3] = 1;
            for (std::size_t t : {std::size_t{3}, n / 3, n / 2, n / 2 + 1}) asides[2][t] = 1;
            for (const auto& p : params) {
                for (const auto& aside : asides) {
                    const auto dense = detail::additive_seed(y, m, p.alpha, p.beta, p.gamma, p.phi, aside, false);
                    const auto fast = detail::additive_seed(y, m, p.alpha, p.beta, p.gamma, p.phi, aside, true);
                    SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n << " alpha=" << p.alpha
                                                    << " gamma=" << p.gamma << " aside=" << aside.size());
                    ASSERT_FALSE(dense.shifted);
                    ASSERT_TRUE(fast.shifted);
                    ASSERT_TRUE(std::isfinite(dense.sse));
                    double scale = std::abs(dense.level) + std::abs(dense.trend);
                    for (double v : dense.season) scale = std::max(scale, std::abs(v));
                    EXPECT_TRUE(close(fast.level, dense.level, scale)) << fast.level << " " << dense.level;
                    EXPECT_TRUE(close(fast.trend, dense.trend, scale)) << fast.trend << " " << dense.trend;
                    ASSERT_EQ(fast.season.size(), m);
                    for (std::size_t j = 0; j < m; ++j) EXPECT_TRUE(close(fast.season[j], dense.season[j], scale)) << j;
                    EXPECT_TRUE(close(fast.sse, dense.sse, dense.sse)) << fast.sse << " " << dense.sse;
                }
            }
        }
    }
    // A short season keeps the dense solve.
    const std::vector<double> y = seasonal(60);
    EXPECT_FALSE(detail::additive_seed(y, 12, 0.3, 0.1, 0.1, 1.0, {}, false).shifted);
}

TEST(HoltWinters, LongSeasonSeedWithStatesLeftFreeBySetAsideValuesAsDensely) {
    // Values set aside can leave season phases of a short history unobserved (each step of the
    // phase set aside) or keep fewer steps than the seed has states: the seed is not unique. The
    // structured solve let such normal equations through and set the free states at random (off by
    // the size of the series), where the dense solve gives the least-norm seed; it now leaves them
    // to the dense solve, and still solves those with a unique seed.
    const std::size_t m = 25;
    std::mt19937_64 gen(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    struct Case {
        std::size_t n;
        std::vector<std::size_t> aside;
        bool unique;
    };
    const Case cases[] = {{m + 1, {13, m}, false},     {m + 3, {14, m + 2}, false}, {2 * m - 1, {24, 48}, false},
                          {2 * m - 1, {3, 28}, false}, {m + 3, {1}, true},          {3 * m + 1, {37, 75}, true}};
    for (const auto& c : cases) {
        std::vector<double> y(c.n);
        for (std::size_t t = 0; t < c.n; ++t) {
            const double x = static_cast<double>(t);
            y[t] = 100 + 0.3 * x + 10 * std::sin(2 * M_PI * x / static_cast<double>(m)) + noise(gen);
        }
        std::vector<char> aside(c.n, 0);
        for (std::size_t t : c.aside) aside[t] = 1;
        for (const double alpha : {0.2, 0.7}) {
            const auto dense = detail::additive_seed(y, m, alpha, 0.1, 0.2, 0.95, aside, false);
            const auto fast = detail::additive_seed(y, m, alpha, 0.1, 0.2, 0.95, aside, true);
            SCOPED_TRACE(testing::Message() << "n=" << c.n << " alpha=" << alpha);
            EXPECT_EQ(fast.shifted, c.unique);
            double scale = std::max(1.0, std::abs(dense.level) + std::abs(dense.trend));
            for (double v : dense.season) scale = std::max(scale, std::abs(v));
            EXPECT_NEAR(fast.level, dense.level, 1e-9 * scale);
            EXPECT_NEAR(fast.trend, dense.trend, 1e-9 * scale);
            ASSERT_EQ(fast.season.size(), m);
            for (std::size_t j = 0; j < m; ++j) EXPECT_NEAR(fast.season[j], dense.season[j], 1e-9 * scale) << j;
        }
    }
}

TEST(Bats, ArmaErrorsReachTheWholeStationaryRegion) {
    // AR(2) errors of a pseudo-cycle, φ = (1.3, −0.6): stationary, though the sum of the absolute
    // coefficients is 1.9. The fit reaches them and its one-step variance that of the noise.
    std::mt19937_64 gen(7);
    auto uniform = [&] { return (static_cast<double>(gen() >> 11) + 0.5) / 9007199254740992.0; };
    std::vector<double> y(400);
    double x1 = 0, x2 = 0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double e = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
        const double x = 1.3 * x1 - 0.6 * x2 + e;
        x2 = x1, x1 = x;
        y[t] = 50 + x;
    }
    BatsSettings bs;
    bs.training_sample_size = static_cast<std::int64_t>(y.size());
    ForecastingModel fm(BatsAlgorithm{bs});
    feed(fm, y, y.size());
    ASSERT_TRUE(fm.initialized());
    const auto algo = fm.algorithm();
    const auto& st = dynamic_cast<const BatsAlgorithm&>(*algo).model();
    ASSERT_GE(st.ar.size(), 2u);
    EXPECT_GT(st.ar[0], 1.0);
    EXPECT_LT(algo->variance(1), 1.02);
}

TEST(Arima, StationarityAndInvertibilityAgreeWithTheCompanionEigenvalues) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> coef(-2.0, 2.0);
    int agreed = 0, stable = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t k = 1 + static_cast<std::size_t>(trial % 5);
        std::vector<double> c(k);
        for (auto& v : c) v = coef(gen) / static_cast<double>(k);
        Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
        for (std::size_t i = 0; i < k; ++i) m(0, static_cast<Eigen::Index>(i)) = c[i];
        for (std::size_t i = 1; i < k; ++i) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i - 1)) = 1.0;
        const double largest = m.eigenvalues().cwiseAbs().maxCoeff();
        if (std::abs(largest - (1 - 1e-4)) < 1e-9) continue;  // on the boundary
        const bool expected = largest < 1 - 1e-4;
        std::vector<double> neg(k);
        for (std::size_t i = 0; i < k; ++i) neg[i] = -c[i];
        EXPECT_EQ(stationary(c), expected) << "largest inverse root " << largest;
        EXPECT_EQ(invertible(neg), expected) << "largest inverse root " << largest;
        agreed += 1, stable += expected ? 1 : 0;
    }
    EXPECT_GT(stable, 200);
    EXPECT_GT(agreed - stable, 200);
    EXPECT_TRUE(stationary({1.3, -0.6}));
    EXPECT_FALSE(stationary({0.5, 0.5}));  // a unit root
    EXPECT_TRUE(stationary({}));
}

TEST(SeasonSelector, FindsTheSeasonAndRefusesTooFewValues) {
    const SeasonSelector s(0.0, 0);
    EXPECT_EQ(s.season_length(seasonal(120)), 12);
    EXPECT_EQ(s.season_length(std::vector<double>(7, 1.0)), -1);
    EXPECT_TRUE(s.seasons(2, std::vector<double>(50, 3.0)).empty());
    EXPECT_EQ(SeasonSelector(0.0, 10).season_length(seasonal(120)), -1);
}

TEST(Models, StateRoundTripsGiveTheSameForecasts) {
    const auto y = seasonal(72);
    for (const auto& m : models()) {
        ForecastingModel fm(*m);
        feed(fm, y, 60);
        ASSERT_TRUE(fm.initialized()) << m->class_name();
        const auto copy = ForecastingModel::load(fm.save());
        for (double t : {59.0, 60.0, 65.0}) EXPECT_EQ(copy->forecast_at(t), fm.forecast_at(t)) << m->class_name();
        for (std::int64_t t = 60; t < 72; ++t) {
            fm.update(t, y[static_cast<std::size_t>(t)]);
            copy->update(t, y[static_cast<std::size_t>(t)]);
        }
        EXPECT_EQ(copy->forecast_at(80), fm.forecast_at(80)) << m->class_name();
        EXPECT_LT(std::abs(fm.forecast_at(72) - seasonal(73)[72]), 3.0) << m->class_name();
        const auto p = fm.predict_at(75, 0.9);
        EXPECT_LT(p->lower, p->value);
        EXPECT_GT(p->upper, p->value);
    }
}

TEST(Models, TicksBeyondADoublesIntegersKeepTheirSpacing) {
    // Nanoseconds since 1970 lie beyond 2^53, where doubles one apart are one and the same number:
    // a model there forecasts as the same model on ticks from 0.
    const auto y = seasonal(72);
    for (const auto& m : models()) {
        ForecastingModel near(*m), far(*m);
        constexpr std::int64_t kStart = 1'700'000'000'000'000'000;
        for (std::int64_t i = 0; i < 60; ++i) {
            near.update(i, y[static_cast<std::size_t>(i)]);
            far.update(kStart + i, y[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(far.average_interval(), 1.0) << m->class_name();
        for (const std::int64_t ahead : {0, 1, 7, 50}) {
            EXPECT_EQ(far.forecast_at(static_cast<ForecastTime>(kStart + 59 + ahead)),
                      near.forecast_at(static_cast<ForecastTime>(59 + ahead)))
                << m->class_name() << " " << ahead;
            EXPECT_EQ(far.predict_at(static_cast<ForecastTime>(kStart + 59 + ahead), 0.9)->upper,
                      near.predict_at(static_cast<ForecastTime>(59 + ahead), 0.9)->upper);
        }
    }
}

TEST(Models, BatchedForecastsAndPredictionsAreTheSingleOnes) {
    const auto y = seasonal(72);
    // Times in no order, twice over, and far enough ahead that the sums of the damped trend and of
    // Holt-Winters' variance reach their last term: the batch walks the steps once, in order.
    const std::vector<ForecastTime> times = {75.0L,          59.0L, 60.0L,          60.4L,          61.0L,        75.0L,
                                             59.0L + 150000, 61.0L, 59.0L + 100001, 59.0L + 100000, 59.0L + 99999};
    auto kinds = models();
    HWSettings mult;
    mult.samples_per_season = 12;
    mult.multiplicative = true;
    BatsSettings box_cox;
    box_cox.training_sample_size = 48;
    box_cox.box_cox = true;
    kinds.push_back(std::make_shared<HWSAlgorithm>(mult));
    kinds.push_back(std::make_shared<BatsAlgorithm>(box_cox));
    for (const auto& m : kinds) {
        ForecastingModel untrained(*m);
        for (const double f : untrained.forecasts_at(times)) EXPECT_TRUE(std::isnan(f)) << m->class_name();
        ForecastingModel fm(*m);
        feed(fm, y, 60);
        const auto forecasts = fm.forecasts_at(times);
        const auto predictions = fm.predictions_at(times, 0.9);
        ASSERT_EQ(forecasts.size(), times.size());
        ASSERT_EQ(predictions.size(), times.size());
        for (std::size_t i = 0; i < times.size(); ++i) {
            const auto p = fm.predict_at(times[i], 0.9);
            EXPECT_EQ(forecasts[i], fm.forecast_at(times[i])) << m->class_name();
            EXPECT_EQ(predictions[i]->value, p->value) << m->class_name();
            EXPECT_EQ(predictions[i]->lower, p->lower) << m->class_name();
            EXPECT_EQ(predictions[i]->upper, p->upper) << m->class_name();
        }
        // The first time refused stops the batch with the exception of the single call.
        EXPECT_THROW(fm.forecasts_at(std::vector<ForecastTime>{60.0L, 58.0L}), InvalidArgument);
        EXPECT_THROW(fm.predictions_at(std::vector<ForecastTime>{60.0L}, 1.5), InvalidArgument);
        EXPECT_TRUE(fm.forecasts_at(std::vector<ForecastTime>{}).empty());
    }
}

TEST(Models, ASelectionGivesTheIntervalOfItsMember) {
    // A Box-Cox BATS member's interval is skewed (its transformed interval back-transformed): a
    // selection forecasting with it gives that interval, not one symmetric about the forecast.
    const auto y = seasonal(72);
    BatsSettings box_cox;
    box_cox.training_sample_size = 48;
    box_cox.box_cox = true;
    const auto member = std::make_shared<BatsAlgorithm>(box_cox);
    ForecastingModel alone(*member);
    ForecastingModel chosen(DynamicSelectionAlgorithm(5, std::vector<AlgorithmPtr>{member->clone()}));
    feed(alone, y, 60);
    feed(chosen, y, 60);
    const std::vector<ForecastTime> times = {59.0L, 60.0L, 66.0L, 83.0L};
    const auto batch = chosen.predictions_at(times, 0.95);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const auto want = alone.predict_at(times[i], 0.95);
        for (const auto& got : {chosen.predict_at(times[i], 0.95), batch[i]}) {
            EXPECT_EQ(got->value, want->value);
            EXPECT_EQ(got->lower, want->lower);
            EXPECT_EQ(got->upper, want->upper);
        }
    }
    const auto ahead = alone.predict_at(83.0L, 0.95);
    EXPECT_NE(ahead->upper - ahead->value, ahead->value - ahead->lower);
}

TEST(Models, BatchesGiveTheModelThatSingleUpdatesGive) {
    const auto y = seasonal(120);
    HWSettings hw;
    hw.samples_per_season = 12;
    hw.training_season_count = 3;
    HWSettings mult = hw;
    mult.multiplicative = true;
    mult.damped = true;
    mult.training_season_count = 2;
    HWSettings selected;
    selected.selector = std::make_shared<SeasonSelector>(0.0, 0);
    selected.training_sample_count = 40;
    ArimaSettings ar;
    ar.min_training_data = 40;
    ar.p_max = 2;
    ar.q_max = 1;
    ArimaSettings arma = ar;
    arma.arma = true;
    BatsSettings bs;
    bs.training_sample_size = 48;
    const std::vector<AlgorithmPtr> kinds{std::make_shared<HWSAlgorithm>(hw),
                                          std::make_shared<HWSAlgorithm>(mult),
                                          std::make_shared<HWSAlgorithm>(selected),
                                          std::make_shared<ArimaAlgorithm>(ar),
                                          std::make_shared<ArimaAlgorithm>(ArimaSettings{}),
                                          std::make_shared<ArimaAlgorithm>(arma),
                                          std::make_shared<BatsAlgorithm>(bs),
                                          std::make_shared<DynamicSelectionAlgorithm>(3, 40)};
    for (const auto& kind : kinds) {
        ForecastingModel singles(*kind);
        for (std::int64_t t = 0; t < 120; ++t) singles.update(t, y[static_cast<std::size_t>(t)]);
        ASSERT_TRUE(singles.initialized()) << kind->class_name();
        for (std::size_t batch : {120, 7}) {
            ForecastingModel batches(*kind);
            for (std::size_t start = 0; start < 120; start += batch) {
                const std::size_t n = std::min<std::size_t>(batch, 120 - start);
                std::vector<std::int64_t> t(n);
                std::iota(t.begin(), t.end(), static_cast<std::int64_t>(start));
                batches.update(std::span<const std::int64_t>(t), std::span<const double>(y).subspan(start, n));
            }
            EXPECT_EQ(batches.save(), singles.save()) << kind->class_name() << ", batches of " << batch;
            for (double t : {119.0, 120.0, 131.0}) {
                const auto got = batches.predict_at(t, 0.9), want = singles.predict_at(t, 0.9);
                EXPECT_EQ(got->value, want->value) << kind->class_name();
                EXPECT_EQ(got->lower, want->lower) << kind->class_name();
                EXPECT_EQ(got->upper, want->upper) << kind->class_name();
            }
        }
    }
}

TEST(Models, ABatchWhoseTrainingFailsChangesNothing) {
    // A multiplicative season refuses a non-positive value among its training values (the 21st of
    // 24); the values after the training size would only have been stepped through.
    HWSettings mult;
    mult.samples_per_season = 12;
    mult.multiplicative = true;
    auto y = seasonal(60);
    y[20] = -1.0;
    ForecastingModel fm((HWSAlgorithm(mult)));
    feed(fm, y, 10);
    const std::string before = fm.save();
    std::vector<std::int64_t> t(50);
    std::iota(t.begin(), t.end(), 10);
    EXPECT_THROW(fm.update(std::span<const std::int64_t>(t), std::span<const double>(y).subspan(10, 50)),
                 InvalidArgument);
    EXPECT_EQ(fm.save(), before);
    EXPECT_FALSE(fm.initialized());
}

TEST(Models, ACopySharesTheRevisionAndEveryChangeMakesANewOne) {
    for (const auto& m : models()) {
        ForecastingModel fm(*m);
        feed(fm, seasonal(60), 48);
        const auto copy = fm.copy();
        EXPECT_EQ(copy->revision(), fm.revision());
        EXPECT_EQ(copy->save(), fm.save());
        const auto fitted = fm.revision();
        fm.update(48, 30.0);
        EXPECT_NE(fm.revision(), fitted);
        EXPECT_EQ(copy->revision(), fitted);  // the copy is independent and unchanged
        copy->reset();
        EXPECT_NE(copy->revision(), fitted);
        EXPECT_NE(copy->revision(), fm.revision());
        const auto updated = fm.revision();
        EXPECT_THROW(fm.update(10, 1.0), InvalidArgument);  // a refused update counts as a change too
        EXPECT_NE(fm.revision(), updated);
        EXPECT_NE(ForecastingModel(*m).revision(), ForecastingModel(*m).revision());
    }
}

TEST(Models, EveryTruncatedOrAlteredTextIsRefused) {
    const auto y = seasonal(60);
    for (const auto& m : models()) {
        ForecastingModel fm(*m);
        feed(fm, y, 60);
        const std::string text = fm.save();
        for (std::size_t cut = 0; cut < text.size(); cut += std::max<std::size_t>(1, text.size() / 97))
            EXPECT_THROW(ForecastingModel::load(text.substr(0, cut)), InvalidArgument);
        // Each number in turn replaced by a huge one or a text: refused or read, never a crash.
        for (std::size_t i = 0; i < text.size(); i += 13) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
            for (const char* repl : {"1e308", "\"x\"", "-99999999999999999999", "[]"}) {
                std::string t = text;
                t.replace(i, 1, repl);
                try {
                    auto loaded = ForecastingModel::load(t);
                    (void)loaded->forecast_at(70);
                    (void)loaded->predict_at(70, 0.5);
                } catch (const InvalidArgument&) {
                }
            }
        }
    }
}

TEST(Models, AStoredCountOfMoreObservationsThanTicksIsRefused) {
    ForecastingModel fm(*models()[0]);
    feed(fm, seasonal(60), 60);
    std::string text = fm.save();
    const std::string count = R"("time":{"count":60,)";
    const auto at = text.find(count);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NO_THROW(ForecastingModel::load(text));
    text.replace(at, count.size(), R"("time":{"count":9223372036854775807,)");  // the next update overflowed
    EXPECT_THROW(ForecastingModel::load(text), InvalidArgument);
}

TEST(Models, BadInputChangesNothing) {
    const auto y = seasonal(40);
    ForecastingModel fm(*models()[0]);
    feed(fm, y, 40);
    const std::string before = fm.save();
    const std::vector<std::int64_t> t{50, 49};
    const std::vector<double> v{1.0, 2.0};
    EXPECT_THROW(fm.update(std::span<const std::int64_t>(t), std::span<const double>(v)), InvalidArgument);
    EXPECT_THROW(fm.update(60, std::nan("")), InvalidArgument);
    EXPECT_THROW(fm.update(39, 1.0), InvalidArgument);
    EXPECT_THROW((void)fm.forecast_at(10), InvalidArgument);
    EXPECT_EQ(fm.save(), before);
}

TEST(Models, DeeplyNestedSelectionsAreRefused) {
    // A selection whose member is a selection, a thousand levels deep.
    std::string state = R"({"kind":"x","time":{"first":0,"last":0,"count":0},"model":{}})";
    const std::string kind = forecasting_package() + "algorithms.selecting.RegularDynamicSelectionAlgorithm";
    for (int i = 0; i < 1000; ++i)
        state = R"({"kind":")" + kind + R"(","time":{"first":0,"last":0,"count":0},"model":{"history":1,"members":[)" +
                state + R"(],"errors":[],"dropped":[],"fed":0,"min_training":0}})";
    const std::string text = R"({"format":"varnex-engine","version":1,"type":")" + forecasting_package() +
                             R"(ForecastingModel","state":)" + state + "}";
    EXPECT_THROW(ForecastingModel::load(text), InvalidArgument);
}

TEST(Models, UnknownFieldsAndDeepNestingAnywhereAreRefused) {
    const auto y = seasonal(60);
    for (const auto& m : models()) {
        ForecastingModel fm(*m);
        feed(fm, y, 60);
        const std::string text = fm.save();
        ASSERT_NO_THROW(ForecastingModel::load(text));
        const auto with = [&](const std::string& anchor, const std::string& field) {
            std::string t = text;
            const auto at = t.find(anchor);
            EXPECT_NE(at, std::string::npos) << anchor;
            t.insert(at + anchor.size(), field + ",");
            return t;
        };
        // An unknown field of the envelope, of the state every model kind shares, or of its time.
        for (const auto& [anchor, field] : std::vector<std::pair<std::string, std::string>>{
                 {"{", R"("extra":1)"}, {R"("state":{)", R"("extra":[])"}, {R"("time":{)", R"("extra":0)"}})
            EXPECT_THROW(ForecastingModel::load(with(anchor, field)), InvalidArgument) << anchor;
        // Nesting far beyond what the engine writes, in a field no reader looks at.
        const std::string deep = std::string(100000, '[') + std::string(100000, ']');
        EXPECT_THROW(ForecastingModel::load(with(R"("model":{)", R"("extra":)" + deep)), InvalidArgument);
    }
}

TEST(ValueScale, NearestPowerOfTwoOfTheMeanAbsoluteFiniteValue) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> values;
        double scale;
    };
    const std::vector<Case> cases = {
        {{}, 1.0},
        {{0.0, 0.0}, 1.0},
        {{nan, inf}, 1.0},
        {{3.0, -3.0}, 4.0},  // mean 3: nearer 4 than 2 in ratio
        {{1.4, 1.4}, 1.0},   // 1.4 < sqrt(2)
        {{1.5, nan}, 2.0},   // non-finite values are left out
        {{1e-12, 3e-12}, std::ldexp(1.0, -39)},
        {{1e308, 1e308}, std::ldexp(1.0, 1023)},  // no overflow on the way
    };
    for (const auto& c : cases) EXPECT_EQ(value_scale(c.values), c.scale);
    // Scaling by a power of two scales the unit by the same power.
    const std::vector<double> y = {2.5, -7.0, 11.0, 0.25};
    std::vector<double> z;
    for (double v : y) z.push_back(std::ldexp(v, -50));
    EXPECT_EQ(value_scale(z), std::ldexp(value_scale(y), -50));
}

TEST(TwoSidedZ, IsTheNormalQuantileToTheLastDigitsNearZeroAndOne) {
    // sqrt(2) erfinv(c) to 20 digits. At 0.5 + c / 2 the quantile rounded to 1 for c = 1 - 2^-53
    // (a NaN z), and lost the tail's digits just below 1 and the centre's near 0.
    const std::vector<std::pair<double, double>> cases = {
        {1e-300, 1.2533141373155002826e-300},
        {1e-9, 1.2533141373155003296e-9},
        {0.5, 0.6744897501960817432},
        {0.95, 1.9599639845400538556},
        {0.99, 2.5758293035489004539},
        {1 - 1e-9, 6.1094102093834491114},
        {1 - 3 * 0x1p-53, 8.1607078408585831755},
        {1 - 0x1p-53, 8.2923610758135955382},
    };
    for (const auto& [c, z] : cases) EXPECT_NEAR(two_sided_z(c), z, 1e-14 * z) << c;
}
