// Engine objects that Python threads share: two updaters and two readers on one object at once
// (run under ThreadSanitizer by ./dev.sh test). Every update lands and every read sees a whole state.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arimax.hpp"
#include "varnex/engine/forecasting/detectors.hpp"
#include "varnex/engine/forecasting/var.hpp"
#include "varnex/engine/streaming/writer.hpp"

using namespace varnex::engine;
using namespace varnex::engine::forecasting;

namespace {

constexpr int kRounds = 60;

// Runs two `update(thread, round)` threads and two `read()` threads side by side until the
// updaters are done with their rounds.
void two_updaters_two_readers(const std::function<void(int, int)>& update, const std::function<void()>& read,
                              int rounds = kRounds) {
    std::atomic<int> updaters{2};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) update(t, r);
            --updaters;
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (updaters.load() > 0) read();
        });
    for (auto& th : threads) th.join();
}

double wave(std::int64_t i) { return std::sin(0.3 * static_cast<double>(i)) + 0.01 * static_cast<double>(i % 7); }

}  // namespace

TEST(SharedEngineObjectsThreads, VarUpdatesAndForecasts) {
    VarForecaster var(50);
    std::atomic<std::int64_t> next_tick{0};
    std::atomic<int> refused{0};
    two_updaters_two_readers(
        [&](int, int) {
            // Ticks are taken in order but may reach the model out of order: those are refused whole.
            const std::int64_t t = next_tick++;
            const std::vector<double> row{wave(t), wave(t + 3)};
            try {
                var.update(std::vector<std::int64_t>{t}, row, 2);
            } catch (const InvalidArgument&) {
                ++refused;
            }
        },
        [&] {
            // A model once initialized stays so: read the flag first, then the forecast must be whole.
            const bool initialized = var.initialized();
            const auto f = var.forecast(3);
            if (initialized) {
                EXPECT_EQ(f.size(), 2u);
            }
            (void)var.to_string();
            (void)var.fit();
        });
    EXPECT_TRUE(var.initialized());
    EXPECT_LT(refused.load(), 2 * kRounds);
}

TEST(SharedEngineObjectsThreads, VarLagOrderWhileFittedAndReset) {
    // Rows of a VAR whose fit is of a positive order, fed whole and reset over and over.
    std::vector<std::int64_t> ticks;
    std::vector<double> rows;
    for (std::int64_t t = 0; t < 60; ++t) {
        ticks.push_back(t);
        rows.insert(rows.end(), {wave(t), wave(t + 3)});
    }
    VarForecaster once;
    once.update(ticks, rows, 2);
    const auto order = once.lag_order();
    ASSERT_TRUE(order.has_value());
    ASSERT_GT(*order, 0u);
    VarForecaster var;
    std::atomic<int> other{0};
    two_updaters_two_readers(
        [&](int t, int) {
            if (t == 0) {
                var.reset();
                return;
            }
            try {
                var.update(ticks, rows, 2);
            } catch (const InvalidArgument&) {
                // fed again before a reset: its ticks do not follow the last one
            }
        },
        [&] {
            const auto p = var.lag_order();
            if (p && *p != *order) ++other;
        });
    EXPECT_EQ(other.load(), 0);
}

TEST(SharedEngineObjectsThreads, ExogenousUpdatesAndForecasts) {
    ExogenousAlgorithm algo(ExogenousSettings{});
    two_updaters_two_readers(
        [&](int t, int r) {
            const std::int64_t i = 2 * r + t;
            const double x = wave(i + 1);
            algo.update(std::vector<double>{wave(i) + 0.5 * x}, std::vector<double>{x}, 1);
        },
        [&] {
            (void)algo.forecast(2, std::vector<double>{0.5});
            (void)algo.to_string();
            (void)algo.state();
            (void)algo.fit();
        },
        12);  // every update refits on the whole history
    EXPECT_TRUE(algo.initialized());
    EXPECT_EQ(algo.state().dump().empty(), false);
}

TEST(SharedEngineObjectsThreads, WindowedDetectorJudgesAndResets) {
    WindowedKNNPelquine knn(0.9, 2, 4, 1, 3, 40, nullptr);
    std::atomic<std::int64_t> next_tick{0};
    two_updaters_two_readers(
        [&](int t, int r) {
            const std::int64_t tick = next_tick++;
            try {
                (void)knn.is_anomaly(tick, wave(tick));
            } catch (const InvalidArgument&) {
                // a tick that reached the detector after a later one
            }
            if (t == 0 && r == kRounds / 2) knn.reset();
        },
        [&] {
            (void)knn.state();
            (void)knn.last_score();
            (void)knn.to_string();
        });
    EXPECT_NO_THROW((void)knn.state());
}

TEST(SharedEngineObjectsThreads, WriterOptionsChangeWhileItsTextIsWritten) {
    Map series;
    series.put("a", Value(TimeSeries::from_observations(
                        ObservationCollection::from_values({1, 2}, {Value(1.0), Value(2.0)}, nullptr), nullptr)));
    streaming::MultiTimeSeriesWriter writer(MultiTimeSeries::from_map(series));
    two_updaters_two_readers([&](int t, int r) { writer.option(Value("k" + std::to_string(t * 1000 + r)), Value(r)); },
                             [&] { (void)writer.object_text(); });
    EXPECT_EQ(writer.options().size(), 2u * kRounds);
}

TEST(SharedEngineObjectsThreads, ContainersGrowWhileTheyAreRead) {
    auto list = std::make_shared<List>();
    auto map = std::make_shared<Map>();
    auto set = std::make_shared<Set>();
    const Value held(std::make_shared<List>(std::vector<Value>{Value(list), Value(map), Value(set)}));
    two_updaters_two_readers(
        [&](int t, int r) {
            const Value v(t * 1000 + r);
            list->add(v);
            map->put(v, Value(r));
            set->add(v);
        },
        [&] {
            (void)held.to_string();
            (void)held.hash();
            (void)list->item(0);
            (void)map->find(Value(0));
            (void)set->contains(Value(0));
        });
    EXPECT_EQ(list->size(), 2u * kRounds);
    EXPECT_EQ(map->size(), 2u * kRounds);
    EXPECT_EQ(set->size(), 2u * kRounds);
}
