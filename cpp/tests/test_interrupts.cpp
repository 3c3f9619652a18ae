// Requests to stop long work: the loops that poll end early, throw Interrupted, and leave what they
// change as it was; without a request they give what they gave before, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/bats.hpp"
#include "varnex/engine/forecasting/holt_winters.hpp"
#include "varnex/engine/forecasting/model.hpp"
#include "varnex/engine/forecasting/selection.hpp"
#include "varnex/engine/ml/k_shape.hpp"
#include "varnex/engine/ml/matrix_profile.hpp"
#include "varnex/foundation/interrupt.hpp"
#include "varnex/foundation/parallel.hpp"

namespace {

using namespace varnex;
using namespace varnex::engine;
using namespace varnex::engine::forecasting;

// Installs a check that asks to stop at its `after`-th call and at every call after it (0: never), and
// counts its calls. A thread that polls after the stop was asked for stops at that poll, however the
// threads of a loop are scheduled.
class StopAfter {
public:
    explicit StopAfter(long after) {
        after_ = after;
        calls_ = 0;
        set_interrupt_check(&check);
    }
    ~StopAfter() { set_interrupt_check(nullptr); }
    static long calls() { return calls_; }

private:
    static void check() {
        const long call = ++calls_;
        if (after_ > 0 && call >= after_) throw Interrupted();
    }
    static inline std::atomic<long> calls_{0};
    static inline long after_ = 0;
};

std::vector<double> walk(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step;
    std::vector<double> x(n);
    double v = 0;
    for (double& y : x) y = v += step(rng);
    return x;
}

std::vector<double> seasonal(std::size_t n) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise;
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t)
        y[t] = 50 + 0.02 * static_cast<double>(t) + 8 * std::sin(2 * M_PI * static_cast<double>(t) / 12) + noise(rng);
    return y;
}

struct Work {
    const char* name;
    std::function<std::string()> run;  // the work, and a text of all that it gave
};

std::string profile_text(const ml::MatrixProfile& p) {
    std::string s;
    for (std::size_t i = 0; i < p.profile.size(); ++i)
        s += std::to_string(std::bit_cast<std::uint64_t>(p.profile[i])) + ":" + std::to_string(p.index[i]) + " ";
    return s;
}

std::vector<Work> pure_work() {
    static const auto x = walk(3000, 1);
    return {
        {"stomp", [] { return profile_text(ml::stomp(x, 32, 4)); }},
        {"stamp", [] { return profile_text(ml::stamp(x, 32, 1.0, 4)); }},
        {"scrimp", [] { return profile_text(ml::scrimp_plus_plus(x, 32, 0.25, -1, 4)); }},
        {"kshape",
         [] {
             std::vector<std::vector<double>> rows;
             std::vector<Value> keys;
             for (unsigned i = 0; i < 40; ++i) rows.push_back(walk(48, 10 + i)), keys.emplace_back(std::int64_t(i));
             return ml::k_shape(keys, rows, 4, 6, true, ml::SeedStrategy::PlusPlus)->serialize();
         }},
    };
}

TEST(Interrupts, LongLoopsEndAtTheirNextPollAndGiveTheSameResultsWithoutARequest) {
    for (const auto& w : pure_work()) {
        SCOPED_TRACE(w.name);
        const std::string plain = w.run();
        long polls = 0;
        {
            const StopAfter never(0);
            EXPECT_EQ(w.run(), plain);
            polls = StopAfter::calls();
        }
        ASSERT_GT(polls, 2);
        {
            const StopAfter stop(2);
            EXPECT_THROW(w.run(), Interrupted);
            // the loop's other threads stop at their next poll too, each having polled once more at most
            EXPECT_LE(StopAfter::calls(), 2 + static_cast<long>(std::max<std::size_t>(thread_count(), 16)));
        }
        EXPECT_EQ(w.run(), plain);
    }
}

std::vector<std::pair<const char*, std::function<AlgorithmPtr()>>> models() {
    return {
        {"selection", [] { return std::make_shared<DynamicSelectionAlgorithm>(3, 120); }},
        {"arima",
         [] {
             ArimaSettings a;
             a.min_training_data = 120;
             return std::make_shared<ArimaAlgorithm>(a);
         }},
        {"bats",
         [] {
             BatsSettings b;
             b.training_sample_size = 120;
             return std::make_shared<BatsAlgorithm>(b);
         }},
        {"holt-winters",
         [] {
             HWSettings h;
             h.samples_per_season = 12;
             h.training_sample_count = 120;
             return std::make_shared<HWSAlgorithm>(h);
         }},
    };
}

// A fit stopped at its first, a middle or its last poll leaves the model as it was: its saved text,
// and its forecasts once it learns the same values again, are those of a model that never saw the
// stopped batch.
TEST(Interrupts, AStoppedFitLeavesTheModelAsItWas) {
    const auto y = seasonal(240);
    std::vector<std::int64_t> ticks(y.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) ticks[i] = static_cast<std::int64_t>(i);
    const std::span<const std::int64_t> t(ticks);
    const std::span<const double> v(y);
    for (const auto& [name, make] : models()) {
        SCOPED_TRACE(name);
        for (std::size_t first : {std::size_t{0}, std::size_t{60}}) {  // a fresh model; one holding values
            ForecastingModel reference(make());
            reference.update(t.first(first), v.first(first));
            const std::string before = reference.save();
            long polls = 0;
            {
                const StopAfter never(0);
                reference.update(t.subspan(first), v.subspan(first));
                polls = StopAfter::calls();
            }
            ASSERT_GT(polls, 2);
            for (long at : {1L, polls / 2, polls}) {
                SCOPED_TRACE(at);
                ForecastingModel model(make());
                model.update(t.first(first), v.first(first));
                {
                    const StopAfter stop(at);
                    EXPECT_THROW(model.update(t.subspan(first), v.subspan(first)), Interrupted);
                }
                EXPECT_EQ(model.save(), before);
                model.update(t.subspan(first), v.subspan(first));
                EXPECT_EQ(model.save(), reference.save());
                EXPECT_EQ(std::bit_cast<std::uint64_t>(model.forecast_at(250)),
                          std::bit_cast<std::uint64_t>(reference.forecast_at(250)));
            }
        }
    }
}

TEST(Interrupts, ItemsOnOtherThreadsEndAtTheirPollOnceALoopFailed) {
    std::atomic<int> ended{0};
    auto body = [&](unsigned, std::size_t i) {
        if (i == 0) throw std::runtime_error("first");
        try {
            for (;;) poll_interrupt();  // ends only through the failure of item 0
        } catch (const Interrupted&) {
            ++ended;
            throw;
        }
    };
    try {
        parallel_for(8, 4, body);
        FAIL() << "the loop did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_LE(ended.load(), 3);  // the items under way on the other threads; none started after
}

TEST(Interrupts, HeldInterruptsMakePollsDoNothing) {
    const StopAfter stop(1);
    {
        const HeldInterrupts held;
        poll_interrupt();
    }
    EXPECT_EQ(StopAfter::calls(), 0);
    EXPECT_THROW(poll_interrupt(), Interrupted);
}

}  // namespace
