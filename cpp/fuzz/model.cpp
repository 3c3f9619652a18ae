// Fuzz target of ForecastingModel::load: every model kind's engine text. A text that is read must
// save to a text that reads back to itself, and the model and its copy must answer a walk of
// forecasts, predictions and updates alike.
#include <cmath>
#include <vector>

#include "varnex/engine/forecasting/model.hpp"

#include "common.hpp"
#include "json_mutator.hpp"

JSON_MUTATOR(0)
using namespace varnex::engine::forecasting;

// The answers of a model to a fixed walk of calls: forecasts, predictions and updates.
static std::vector<std::string> walk(ForecastingModel& m) {
    std::vector<std::string> out;
    // Read before any update below, so that base, step and next all derive from the state as
    // loaded.
    const std::int64_t last = m.last_time_updated();
    const double avg = m.average_interval();
    const long double base = last < 0 ? 0.0L : static_cast<long double>(last);
    // A NaN, infinite, zero, negative or huge average (1e12 and up) falls back to a step of 1,
    // which keeps the asked times finite and increasing.
    const long double step = std::isfinite(avg) && avg > 0 && avg < 1e12 ? static_cast<long double>(avg) : 1.0L;
    auto pred = [](const std::shared_ptr<Prediction>& p) {
        return bits(p->value) + "," + bits(p->lower) + "," + bits(p->upper) + "," + bits(p->error);
    };
    // With a last tick of 10 and an average interval of 2 these are 10, 12 and 16.
    std::vector<ForecastTime> times{base, base + step, base + 3 * step};
    out.push_back(outcome([&] { return bits(m.forecast_at(base)); }));
    out.push_back(outcome([&] { return pred(m.predict_at(base + step, 0.9)); }));
    out.push_back(outcome([&] {
        std::string s;
        for (double v : m.forecasts_at(times)) s += bits(v) + ";";
        return s;
    }));
    out.push_back(outcome([&] {
        std::string s;
        for (const auto& p : m.predictions_at(times, 0.5)) s += pred(p) + ";";
        return s;
    }));
    // One past the last tick, or 0 when that is negative. At INT64_MAX it stays put, since adding
    // 1 would overflow.
    const std::int64_t next = last < 0 ? 0 : (last == INT64_MAX ? last : last + 1);
    out.push_back(outcome([&] {
        m.update(next, 1.5);
        return std::string("ok");
    }));
    // The cast comes before the addition, so that a tick near INT64_MAX does not overflow as an
    // integer.
    out.push_back(outcome([&] { return bits(m.forecast_at(static_cast<long double>(next) + step)); }));
    std::vector<std::int64_t> ticks;
    std::vector<double> vals;
    for (int i = 1; i <= 8; ++i) {
        // Near the end of the range next + 8 would overflow; both vectors then stay empty and the
        // batch update below is called with no observations.
        if (next > INT64_MAX - 8) break;
        ticks.push_back(next + i);
        vals.push_back(std::sin(i) * 3 + 2);
    }
    out.push_back(outcome([&] {
        m.update(ticks, vals);
        return std::string("ok");
    }));
    // The last tick is read again because the updates above may have moved it.
    out.push_back(
        outcome([&] { return pred(m.predict_at(static_cast<long double>(m.last_time_updated()) + step, 0.95)); }));
    out.push_back(outcome([&] { return std::to_string(m.initialized()) + std::to_string(m.last_time_updated()); }));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<ForecastingModel> m;
    if (!refused_or_ok([&] { m = ForecastingModel::load(text); }, "load")) return 0;
    const auto m2 = reread(
        m, [](const ForecastingModel& x) { return x.save(); },
        [](const std::string& t) { return ForecastingModel::load(t); });
    use([&] { (void)m->to_string(); }, "to_string");
    // The walk updates the model it is given, so each model is walked exactly once, and both start
    // from the same saved state.
    const auto a = walk(*m);
    const auto b = walk(*m2);
    same_answers(a, b);
    std::string after;
    use([&] { after = m->save(); }, "save after use");
    // The text stays empty when the save did not complete, and there is then nothing to reload.
    if (!after.empty())
        CHECK(refused_or_ok([&] { (void)ForecastingModel::load(after); }, "reload after use"),
              "a used model's text is refused");
    return 0;
}
