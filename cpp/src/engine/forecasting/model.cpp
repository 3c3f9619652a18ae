/*
 * Feeds time-stamped values to forecasting algorithms, turns a requested time into whole steps
 * past the last tick, and answers with forecasts and confidence intervals. ForecastingAlgorithm
 * keeps the clock (first tick, last tick, count) and leaves learning and step forecasts to the
 * concrete kinds; ForecastingModel wraps one algorithm with a mutex and a revision number. An
 * update is checked, learned and then counted; a forecast goes from time check to step count, to
 * forecast and variance, then to bounds. State travels as JSON through state() and from_state(),
 * read by the checking helpers at the end. A process-wide gate holds forks back while gated calls
 * run.
 */
#include "varnex/engine/forecasting/model.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>

#include "builtin.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/fork_gate.hpp"
#include "varnex/foundation/number_text.hpp"
#include "varnex/foundation/ticks.hpp"

namespace varnex::engine::forecasting {

namespace {

// Forecasts further ahead than this many steps are refused (they would only loop).
constexpr double kMaxSteps = 1e7;
// Joined to forecasting_package() by both save and load, so the two must keep using the same name
// or saved texts are no longer recognised.
constexpr const char* kModelType = "ForecastingModel";

// The map is a function-local static, so it is built on first use and a kind can register during
// static initialisation, whatever the order of the source files.
std::map<std::string, ForecastingAlgorithm::Loader>& loaders() {
    static std::map<std::string, ForecastingAlgorithm::Loader> m;
    return m;
}

// 17 significant digits are enough to tell any two doubles apart.
std::string fmt(double x) { return varnex::general_text(x, 17); }

// The fork gate's counts (fork_gate.hpp).
std::atomic<std::size_t> g_calls{0};   // calls inside the gate (a nested call counts once)
std::atomic<std::size_t> g_forks{0};   // forks under way, which keep the gate closed
thread_local std::size_t t_depth = 0;  // the gate's calls that the calling thread is inside

void leave_gate() {
    if (g_calls.fetch_sub(1) == 1 && g_forks.load() != 0) g_calls.notify_all();
}

void close_gate_for_fork() {
    // Announced before the calls are counted, while InForkGate counts its call before it looks at
    // g_forks. With both orders kept, a call and a fork that race cannot both miss each other.
    g_forks.fetch_add(1);
    // A thread that forks from inside the gate is itself one of the counted calls, so its target
    // is 1; a target of 0 would have it wait for its own call.
    const std::size_t own = t_depth > 0 ? 1 : 0;
    for (std::size_t n = g_calls.load(); n != own; n = g_calls.load()) g_calls.wait(n);
}

void open_gate_in_parent() {
    g_forks.fetch_sub(1);
    // Woken callers go round the loop in InForkGate and look at the count again, so with two forks
    // under way the end of the first does not let them in.
    g_forks.notify_all();
}

// Only the forking thread exists in the child, so counts left by other threads would never be
// taken back. The calls are set to that thread's own share, 1 or 0, and the forks to none.
void open_gate_in_child() {
    g_calls.store(t_depth > 0 ? 1 : 0);
    g_forks.store(0);
}

// The initialiser runs for its side effect, installing the handlers when the library's statics are
// set up: the first before a fork, the others after it in the parent and in the child.
[[maybe_unused]] const int g_gate_registered =
    pthread_atfork(close_gate_for_fork, open_gate_in_parent, open_gate_in_child);

// A model's lock, held inside the fork gate (model calls never need the interpreter).
using ModelLock = GatedLock<std::mutex>;

}  // namespace

InForkGate::InForkGate() {
    // A nested call must not wait at a closed gate: the fork would be waiting for the outer call,
    // which could not end until the nested one did.
    if (t_depth++ > 0) return;  // inside already: a fork waits for the outer call
    for (;;) {
        g_calls.fetch_add(1);
        const std::size_t forks = g_forks.load();
        if (forks == 0) return;
        // The count just added has to be withdrawn before sleeping, or the fork would wait for a
        // call that is itself waiting for the fork.
        leave_gate();
        g_forks.wait(forks);
    }
}

InForkGate::~InForkGate() {
    if (--t_depth == 0) leave_gate();
}

std::string Prediction::to_string() const {
    return "Prediction(value=" + fmt(value) + ", lower=" + fmt(lower) + ", upper=" + fmt(upper) +
           ", error=" + fmt(error) + ")";
}

void ForecastingAlgorithm::register_kind(const std::string& kind, Loader loader) {
    loaders()[kind] = std::move(loader);
}

// Wraps the pair in one-element arrays so that a single observation passes the same checks as a
// batch.
void ForecastingAlgorithm::update(std::int64_t tick, double value) {
    const std::int64_t t[1] = {tick};
    const double v[1] = {value};
    update(std::span<const std::int64_t>(t, 1), std::span<const double>(v, 1));
}

// Checks the whole batch before learning any of it, so a bad value at the end leaves the model as
// it was. An empty batch changes nothing.
void ForecastingAlgorithm::update(std::span<const std::int64_t> ticks, std::span<const double> values) {
    if (ticks.size() != values.size())
        throw InvalidArgument("the time ticks and the values differ in length (" + std::to_string(ticks.size()) +
                              " and " + std::to_string(values.size()) + ")");
    if (ticks.empty()) return;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) throw InvalidArgument("value " + std::to_string(i) + " is not a finite number");
        // The first tick of a batch is compared with the last one learned, the others with their
        // neighbour. After last tick 10, the batch {10, 11} is refused at index 0, while {11, 13}
        // passes. An empty model takes any first tick.
        const bool increasing = i == 0 ? (count_ == 0 || ticks[0] > last_tick_) : ticks[i] > ticks[i - 1];
        if (!increasing)
            throw InvalidArgument("time ticks must increase strictly; tick " + std::to_string(ticks[i]) +
                                  " does not follow " + std::to_string(i == 0 ? last_tick_ : ticks[i - 1]));
    }
    // Learning comes before the clock moves: if it throws, the ticks and the count still describe
    // the data learned so far.
    learn(values);  // strongly exception-safe
    // Has to precede the change of count_, which is what tells the first batch from later ones.
    if (count_ == 0) first_tick_ = ticks.front();
    last_tick_ = ticks.back();
    count_ += static_cast<std::int64_t>(ticks.size());
}

namespace {
// Steps of `avg` from `last` to `t`, rounded (one step at least past the last tick when the spacing
// is unknown); the difference is exact in a long double.
long double steps_ahead(ForecastTime t, std::int64_t last, long double avg) {
    const long double ahead = t - static_cast<long double>(last);
    // With last tick 100 and an average of 10, time 126 is 2.6 intervals ahead and gives 3 steps,
    // 105 gives 1 (halves round away from zero) and 104 gives 0, the fitted value.
    return avg > 0 ? std::round(ahead / avg) : (ahead > 0 ? 1.0L : 0.0L);
}

using varnex::tick_span;

// The average interval in a long double, as the steps ahead are counted.
long double exact_interval(std::int64_t first, std::int64_t last, std::int64_t count) {
    // A single observation has no interval, and the 0 returned makes steps_ahead fall back to its
    // one-step rule.
    if (count < 2) return 0.0L;
    return static_cast<long double>(tick_span(first, last)) / static_cast<long double>(count - 1);
}
}  // namespace

// Only the end points and the count matter, not how evenly the ticks lie between them: ticks 0, 10
// and 30 give 30 / 2 = 15. With fewer than two observations the result is 0, meaning unknown.
double ForecastingAlgorithm::average_interval() const {
    if (count_ < 2) return 0.0;
    return static_cast<double>(tick_span(first_tick_, last_tick_)) / static_cast<double>(count_ - 1);
}

// The checks of a forecast time: finite, and not before the last tick.
void ForecastingAlgorithm::check_time(ForecastTime t) const {
    // Needed ahead of the comparison below, which a NaN would pass because it compares false. A
    // time equal to the last tick is allowed and means step 0.
    if (!std::isfinite(t)) throw InvalidArgument("the forecast time is not a finite number");
    if (count_ > 0 && t < static_cast<long double>(last_tick_))
        throw InvalidArgument("cannot forecast at " + fmt(static_cast<double>(t)) + ", before the last time updated (" +
                              std::to_string(last_tick_) + ")");
}

// The steps ahead of a checked time of a trained model; too many are refused.
std::size_t ForecastingAlgorithm::steps_to(ForecastTime t) const {
    // Counts with the long double interval rather than average_interval(), whose rounding to
    // double could tip a distant time into the neighbouring step.
    const long double steps = steps_ahead(t, last_tick_, exact_interval(first_tick_, last_tick_, count_));
    // Must come before the cast, since converting a floating value too large for size_t is
    // undefined. For ticks 60 apart the limit lies 600 million ticks ahead.
    if (steps > kMaxSteps) throw InvalidArgument("the forecast time lies too many steps ahead");
    return static_cast<std::size_t>(steps);
}

// The time is checked first, so a bad time throws even on an untrained model; a good time on an
// untrained model gives NaN.
double ForecastingAlgorithm::forecast_at(ForecastTime t) const {
    check_time(t);
    if (!trained()) return std::numeric_limits<double>::quiet_NaN();
    return forecast(steps_to(t));
}

namespace {
// The prediction of a forecast `v` with error variance `var` and the interval [lo, hi].
std::shared_ptr<Prediction> prediction_of(double v, double var, double lo, double hi) {
    // An unknown forecast makes all four fields NaN, so no caller sees a bound or an error beside
    // a missing value.
    if (std::isnan(v)) return std::make_shared<Prediction>(v, v, v, v);
    // A variance slightly below zero counts as zero instead of turning the error into NaN.
    return std::make_shared<Prediction>(v, lo, hi, std::sqrt(std::max(var, 0.0)));
}

void check_confidence(double confidence) {
    // Written as a negated condition so that NaN, for which both comparisons are false, is refused
    // too. At exactly 1 the tail would be 0 and the quantile infinite.
    if (!(confidence > 0.0 && confidence < 1.0))
        throw InvalidArgument("the confidence must lie strictly between 0 and 1");
}
}  // namespace

std::shared_ptr<Prediction> ForecastingAlgorithm::predict_at(ForecastTime t, double confidence) const {
    check_confidence(confidence);
    const double v = forecast_at(t);
    // Covers an untrained model as well as a forecast that is itself NaN. Past this line the model
    // is trained and the time checked, which steps_to relies on.
    if (std::isnan(v)) return prediction_of(v, v, v, v);
    const std::size_t steps = steps_to(t);
    const double var = variance(steps);
    double lo = 0, hi = 0;
    // Uses bounds_path with one-element spans, so a single prediction gets its interval from the
    // same method as a batch.
    bounds_path(std::span(&steps, 1), std::span(&v, 1), std::span(&var, 1), two_sided_z(confidence), std::span(&lo, 1),
                std::span(&hi, 1));
    return prediction_of(v, var, lo, hi);
}

// An empty variances span is accepted and left alone, in line with forecast_path, where it means
// that no variances are wanted.
void ForecastingAlgorithm::unknown_path(std::span<double> forecasts, std::span<double> variances) {
    std::fill(forecasts.begin(), forecasts.end(), std::numeric_limits<double>::quiet_NaN());
    std::fill(variances.begin(), variances.end(), std::numeric_limits<double>::quiet_NaN());
}

// Answers each step independently. walk_times hands over distinct steps in ascending order, all at
// least 1, and an empty variances span when only forecasts are wanted.
void ForecastingAlgorithm::forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                                         std::span<double> variances) const {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        forecasts[i] = forecast(steps[i]);
        if (!variances.empty()) variances[i] = variance(steps[i]);
    }
}

// The interval is symmetric about the forecast: forecast 100, variance 4 and z 1.96 give a
// half-width of 3.92, so 96.08 to 103.92. A negative variance gives zero width.
void ForecastingAlgorithm::bounds_path(std::span<const std::size_t> steps, std::span<const double> forecasts,
                                       std::span<const double> variances, double z, std::span<double> lower,
                                       std::span<double> upper) const {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const double half = z * std::sqrt(std::max(variances[i], 0.0));
        lower[i] = forecasts[i] - half;
        upper[i] = forecasts[i] + half;
    }
}

// forecast(h) and, with `variances`, variance(h) for the steps of every time, in the order of the
// times: the steps are checked as forecast_at checks them, then walked once in ascending order.
// With `bounds` (and `variances`), the intervals of the distinct steps from one bounds_path.
void ForecastingAlgorithm::walk_times(std::span<const ForecastTime> times, std::vector<double>& forecasts,
                                      std::vector<double>* variances, Bounds* bounds) const {
    const std::size_t n = times.size();
    const bool ready = trained();
    // An untrained model has no steps to work out, but its times still go through check_time in
    // the loop below.
    std::vector<std::size_t> steps(ready ? n : 0);
    for (std::size_t i = 0; i < n; ++i) {
        check_time(times[i]);
        if (ready) steps[i] = steps_to(times[i]);
    }
    // The outputs are first touched here, after every time has passed its checks, so a refused
    // time leaves the caller's vectors alone. NaN is the answer that stands if the model is
    // untrained.
    forecasts.assign(n, std::numeric_limits<double>::quiet_NaN());
    if (variances) variances->assign(n, std::numeric_limits<double>::quiet_NaN());
    if (bounds) {
        bounds->lower.assign(n, std::numeric_limits<double>::quiet_NaN());
        bounds->upper.assign(n, std::numeric_limits<double>::quiet_NaN());
    }
    if (!ready) return;
    // Sorts indices rather than times, so results can be written back in the caller's order. Steps
    // {3, 0, 3, 1} give the order {1, 3, 0, 2}, and the loop below then collects {1, 3} as the
    // steps to walk.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return steps[a] < steps[b]; });
    // Step 0 (the fitted value) is answered on its own; the later steps are walked once each.
    std::vector<std::size_t> ahead;
    for (const std::size_t i : order) {
        if (steps[i] == 0) {
            forecasts[i] = forecast(0);
            if (variances) (*variances)[i] = variance(0);
        } else if (ahead.empty() || ahead.back() != steps[i]) {
            ahead.push_back(steps[i]);
        }
    }
    // Without variances v stays empty, which tells forecast_path to skip them.
    std::vector<double> f(ahead.size()), v(variances ? ahead.size() : 0);
    forecast_path(ahead, f, v);
    // Both order and ahead ascend by step, and ahead holds every nonzero step in use, so k only
    // moves forward and always finds its match. Times that share a step share one result.
    std::size_t k = 0;
    for (const std::size_t i : order) {
        if (steps[i] == 0) continue;
        while (ahead[k] != steps[i]) ++k;
        forecasts[i] = f[k];
        if (variances) (*variances)[i] = v[k];
    }
    if (!bounds || !variances) return;
    // The distinct steps in ascending order: 0 first when a time asks for it, then those walked.
    const bool zero = !order.empty() && steps[order.front()] == 0;
    // The three vectors run in parallel: entry k of each belongs to the same distinct step. In the
    // example above, the steps become {0, 1, 3}.
    std::vector<std::size_t> all;
    std::vector<double> af, av;
    if (zero) all.push_back(0), af.push_back(forecasts[order.front()]), av.push_back((*variances)[order.front()]);
    all.insert(all.end(), ahead.begin(), ahead.end());
    af.insert(af.end(), f.begin(), f.end());
    av.insert(av.end(), v.begin(), v.end());
    std::vector<double> lo(all.size()), hi(all.size());
    bounds_path(all, af, av, bounds->z, lo, hi);
    // Starts over because the bounds are indexed by the list that may begin with step 0, not by
    // the walked steps alone.
    k = 0;
    for (const std::size_t i : order) {
        while (all[k] != steps[i]) ++k;
        bounds->lower[i] = lo[k];
        bounds->upper[i] = hi[k];
    }
}

std::vector<double> ForecastingAlgorithm::forecasts_at(std::span<const ForecastTime> times) const {
    std::vector<double> forecasts;
    walk_times(times, forecasts, nullptr);
    return forecasts;
}

std::vector<std::shared_ptr<Prediction>> ForecastingAlgorithm::predictions_at(std::span<const ForecastTime> times,
                                                                              double confidence) const {
    check_confidence(confidence);
    std::vector<double> forecasts, variances;
    // The quantile is worked out once and serves the whole batch.
    Bounds bounds{two_sided_z(confidence), {}, {}};
    walk_times(times, forecasts, &variances, &bounds);
    std::vector<std::shared_ptr<Prediction>> out;
    out.reserve(times.size());
    for (std::size_t i = 0; i < times.size(); ++i)
        out.push_back(prediction_of(forecasts[i], variances[i], bounds.lower[i], bounds.upper[i]));
    return out;
}

void ForecastingAlgorithm::reset() {
    clear();
    // With the count at 0, the next update may start at any tick, even one earlier than those seen
    // before.
    first_tick_ = last_tick_ = count_ = 0;
}

// Writes exactly the fields that from_state accepts. The class name is the key under which
// from_state looks up the loader, so it has to equal the name the kind is registered with.
json ForecastingAlgorithm::state() const {
    return json{{"kind", class_name()},
                {"time", {{"first", first_tick_}, {"last", last_tick_}, {"count", count_}}},
                {"model", params_state()}};
}

AlgorithmPtr ForecastingAlgorithm::from_state(const json& j) {
    const InForkGate gate;  // a fork waits for the kinds' registration below
    static std::once_flag once;
    // The first load in the process runs the registration and concurrent loads wait for it; if it
    // throws, a later load tries again.
    std::call_once(once, register_builtin_kinds);
    NestingGuard guard;  // models holding models (a selection's members) nest boundedly
    serial::only_fields(j, {"kind", "time", "model"}, "a model's state");
    const json& kind = state::field(j, "kind");
    if (!kind.is_string()) state::bad("'kind' is not a text");
    auto it = loaders().find(kind.get<std::string>());
    if (it == loaders().end()) state::bad("unknown model kind '" + kind.get<std::string>() + "'");
    // The loader sees only the kind's own part of the state; the clock is filled in below, once
    // the object exists.
    AlgorithmPtr a = it->second(state::field(j, "model"));
    const json& time = state::field(j, "time");
    serial::only_fields(time, {"first", "last", "count"}, "a model's time");
    const auto lo = std::numeric_limits<std::int64_t>::min();
    const auto hi = std::numeric_limits<std::int64_t>::max();
    a->count_ = state::integer(time, "count", 0, hi);
    a->first_tick_ = state::integer(time, "first", lo, hi);
    a->last_tick_ = state::integer(time, "last", lo, hi);
    if (a->count_ > 0 && a->last_tick_ < a->first_tick_) state::bad("the last tick precedes the first");
    if (a->count_ == 1 && a->last_tick_ != a->first_tick_) state::bad("one observation with two ticks");
    // Strictly increasing ticks: at most one observation per tick from the first to the last.
    const std::uint64_t span = tick_span(a->first_tick_, a->last_tick_);
    // From tick 10 to tick 13 the span is 3, which leaves room for 4 observations; a count of 5
    // gives 4 > 3 and is refused. The cast is sound because the count is above 1 here.
    if (a->count_ > 1 && static_cast<std::uint64_t>(a->count_ - 1) > span)
        state::bad("more observations than ticks between the first and the last");
    return a;
}

// --- ForecastingModel ---

namespace {
// The revision a model takes when it is built or changes: one number per change, across all models.
std::uint64_t next_revision() {
    static std::atomic<std::uint64_t> last{0};
    // Relaxed order is enough, as only the uniqueness of the number matters and no other data is
    // published through it. The first number handed out is 1.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

// Clones the caller's algorithm, so later changes to the original do not reach this model; the
// constructor below takes over the one it is given.
ForecastingModel::ForecastingModel(const ForecastingAlgorithm& algorithm)
    : algo_(algorithm.clone()), revision_(next_revision()) {}
ForecastingModel::ForecastingModel(AlgorithmPtr owned) : algo_(std::move(owned)), revision_(next_revision()) {}

std::string ForecastingModel::to_string() const {
    const ModelLock lock(mu_);
    return "ForecastingModel(" + algo_->to_string() + ")";
}
void ForecastingModel::update(std::int64_t tick, double value) {
    const ModelLock lock(mu_);
    revision_ = next_revision();  // before the change: a failed update counts as one
    algo_->update(tick, value);
}
void ForecastingModel::update(std::span<const std::int64_t> ticks, std::span<const double> values) {
    const ModelLock lock(mu_);
    revision_ = next_revision();  // before the change: a failed update counts as one
    algo_->update(ticks, values);
}
bool ForecastingModel::initialized() const {
    const ModelLock lock(mu_);
    return algo_->initialized();
}
double ForecastingModel::forecast_at(ForecastTime t) const {
    const ModelLock lock(mu_);
    return algo_->forecast_at(t);
}
std::shared_ptr<Prediction> ForecastingModel::predict_at(ForecastTime t, double confidence) const {
    const ModelLock lock(mu_);
    return algo_->predict_at(t, confidence);
}
std::vector<double> ForecastingModel::forecasts_at(std::span<const ForecastTime> times) const {
    const ModelLock lock(mu_);
    return algo_->forecasts_at(times);
}
std::vector<std::shared_ptr<Prediction>> ForecastingModel::predictions_at(std::span<const ForecastTime> times,
                                                                          double confidence) const {
    const ModelLock lock(mu_);
    return algo_->predictions_at(times, confidence);
}
void ForecastingModel::reset() {
    const ModelLock lock(mu_);
    // A reset counts as a change even if the model was already empty.
    revision_ = next_revision();
    algo_->reset();
}
std::int64_t ForecastingModel::last_time_updated() const {
    const ModelLock lock(mu_);
    return algo_->last_time_updated();
}
std::int64_t ForecastingModel::observations() const {
    const ModelLock lock(mu_);
    return algo_->observations();
}
double ForecastingModel::average_interval() const {
    const ModelLock lock(mu_);
    return algo_->average_interval();
}
std::string ForecastingModel::save() const {
    const ModelLock lock(mu_);
    return serial::write(forecasting_package() + kModelType, algo_->state());
}
// The loaded model gets a fresh revision, since the revision is not part of the saved text.
std::shared_ptr<ForecastingModel> ForecastingModel::load(const std::string& text) {
    const json j = serial::read(text, forecasting_package() + kModelType);
    return std::make_shared<ForecastingModel>(ForecastingAlgorithm::from_state(j));
}
// Hands out a clone, so the caller can use it without the lock and cannot alter this model through
// it.
AlgorithmPtr ForecastingModel::algorithm() const {
    const ModelLock lock(mu_);
    return algo_->clone();
}
std::shared_ptr<ForecastingModel> ForecastingModel::copy() const {
    const ModelLock lock(mu_);
    auto out = std::make_shared<ForecastingModel>(algo_->clone());
    // The copy holds the same state, so it keeps the same revision instead of the new one its
    // constructor took. Its own lock is not needed, as no other thread can reach it yet.
    out->revision_ = revision_;
    return out;
}
// Takes over the state and the revision of the saved model. If a model at revision 5 is copied,
// updated to 6 and restored, it is at 5 again, so revisions can be compared for equality but not
// for age.
void ForecastingModel::restore(const ForecastingModel& saved) {
    // Restoring a model from itself would change nothing.
    if (&saved == this) return;
    AlgorithmPtr algo;
    std::uint64_t revision = 0;
    {
        // The saved model's lock is released before this one's is taken, so two models restored
        // from each other at the same time cannot deadlock. A clone that throws leaves this model
        // untouched.
        const ModelLock lock(saved.mu_);
        algo = saved.algo_->clone();
        revision = saved.revision_;
    }
    const ModelLock lock(mu_);
    algo_ = std::move(algo);
    revision_ = revision;
}
std::uint64_t ForecastingModel::revision() const {
    const ModelLock lock(mu_);
    return revision_;
}

// --- Error metrics ---

const char* metric_name(ErrorMetric m) {
    switch (m) {
        case ErrorMetric::MAE: return "MAE";
        case ErrorMetric::MAPE: return "MAPE";
        case ErrorMetric::MAPES: return "MAPES";
        case ErrorMetric::MASE: return "MASE";
        case ErrorMetric::MSE: return "MSE";
        case ErrorMetric::NRMSE: return "NRMSE";
        case ErrorMetric::RMSE: return "RMSE";
        case ErrorMetric::SMAPE: return "SMAPE";
    }
    // Reached only for a value outside the enumeration.
    return "MSE";
}

// Compares with the texts of metric_name, so case matters and "mse" is refused. A new metric has
// to be added to this list as well as to the switch above, or its name cannot be read back.
ErrorMetric metric_from_name(const std::string& name) {
    for (auto m : {ErrorMetric::MAE, ErrorMetric::MAPE, ErrorMetric::MAPES, ErrorMetric::MASE, ErrorMetric::MSE,
                   ErrorMetric::NRMSE, ErrorMetric::RMSE, ErrorMetric::SMAPE})
        if (name == metric_name(m)) return m;
    throw InvalidArgument("unknown error metric '" + name + "'");
}

double metric_value(ErrorMetric m, std::span<const double> a, std::span<const double> p) {
    // Values beyond the shorter of the two series are ignored, and with nothing to compare the
    // result is 0.
    const std::size_t n = std::min(a.size(), p.size());
    if (n == 0) return 0.0;
    if (m == ErrorMetric::MSE || m == ErrorMetric::RMSE) {  // the searches' usual metric, without the rest
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = a[i] - p[i];
            s += e * e;
        }
        const double mean = s / static_cast<double>(n);
        return m == ErrorMetric::MSE ? mean : std::sqrt(mean);
    }
    double s = 0.0, sa = 0.0, lo = a[0], hi = a[0];
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = a[i] - p[i];
        switch (m) {
            case ErrorMetric::MAE:
            case ErrorMetric::MAPES:
            case ErrorMetric::MASE:
                s += std::abs(e);
                ++used;
                break;
            case ErrorMetric::MAPE:
                // A zero actual value has no percentage error and is left out of the mean: actuals
                // {0, 10} against {1, 9} use only the second pair, giving 10.
                if (a[i] != 0.0) {
                    s += std::abs(e / a[i]);
                    ++used;
                }
                break;
            case ErrorMetric::SMAPE: {
                const double d = std::abs(a[i]) + std::abs(p[i]);
                // When both values are 0 the pair is a perfect hit: it adds no error but still
                // counts in the mean.
                if (d > 0) s += 2.0 * std::abs(e) / d;
                ++used;
                break;
            }
            // Only NRMSE gets here, since MSE and RMSE have returned already.
            default:
                s += e * e;
                ++used;
                break;
        }
        sa += std::abs(a[i]);
        lo = std::min(lo, a[i]);
        hi = std::max(hi, a[i]);
    }
    // No pair is used only when MAPE meets nothing but zero actuals, and the result is then 0.
    const double mean = used ? s / static_cast<double>(used) : 0.0;
    switch (m) {
        case ErrorMetric::MAE:
        case ErrorMetric::MSE: return mean;
        case ErrorMetric::MAPE:
        case ErrorMetric::SMAPE: return 100.0 * mean;
        // Total error over total magnitude, so single zeros do no harm: actuals {10, 30} against
        // {12, 28} give 100 * 4 / 40 = 10. If all actuals are 0, the plain mean absolute error is
        // returned.
        case ErrorMetric::MAPES: return sa > 0 ? 100.0 * s / sa : mean;
        case ErrorMetric::RMSE: return std::sqrt(mean);
        // Divides by the range of the actual values; a constant series has none and gets the plain
        // root mean square error.
        case ErrorMetric::NRMSE: return hi > lo ? std::sqrt(mean) / (hi - lo) : std::sqrt(mean);
        case ErrorMetric::MASE: {
            // The yardstick is the mean change from one actual value to the next, the error of
            // always repeating the previous one. Actuals {1, 3, 5} with errors of 1 give 1 / 2 =
            // 0.5. Without any change, the mean absolute error is returned unscaled.
            double naive = 0.0;
            for (std::size_t i = 1; i < n; ++i) naive += std::abs(a[i] - a[i - 1]);
            naive = n > 1 ? naive / static_cast<double>(n - 1) : 0.0;
            return naive > 0 ? mean / naive : mean;
        }
    }
    return mean;
}

// Returns a power of two near the mean magnitude of the finite values; scaling by one leaves a
// double's digits unchanged, short of overflow or underflow. With no finite values, or a mean of
// 0, the scale is 1.
double value_scale(std::span<const double> values) {
    // Sum of |v| / count so that a sum of huge values cannot overflow.
    std::size_t n = 0;
    for (double v : values) n += std::isfinite(v) ? 1 : 0;
    if (n == 0) return 1.0;
    double mean = 0.0;
    for (double v : values)
        if (std::isfinite(v)) mean += std::abs(v) / static_cast<double>(n);
    if (!(mean > 0) || !std::isfinite(mean)) return 1.0;
    int e = 0;
    const double m = std::frexp(mean, &e);  // mean = m * 2^e, 0.5 <= m < 1
    // Picks the nearer power of two by ratio, with sqrt(0.5) as the dividing line: 12 = 0.75 * 2^4
    // gives 16, while 11 = 0.6875 * 2^4 gives 8.
    return std::ldexp(1.0, m >= std::sqrt(0.5) ? e : e - 1);
}

double two_sided_z(double confidence) {
    // Acklam's rational approximation of the normal quantile, refined by one Newton step. The
    // upper tail (1 - c) / 2 and the half-centre c / 2 are taken from the confidence itself, never
    // from p = 0.5 + c / 2: that sum rounds to 1 for a confidence within 1.2e-16 of 1 (whose z,
    // some 8.3, came out NaN) and loses the digits of the tail near 1 and of the centre near 0.
    const double tail = (1.0 - confidence) / 2.0, centre = confidence / 2.0;
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                               1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    double x;
    if (tail < 0.02425) {
        const double q = std::sqrt(-2 * std::log(tail));
        // The quotient is the quantile of the lower tail, which is negative; by symmetry its
        // negation is the upper one.
        x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else {
        const double q = centre, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    }
    // The Newton step on the probability that the approximation is off by, measured on the side
    // where it is small: the tail beyond x, or the mass between 0 and x.
    const double err =
        tail < 0.02425 ? tail - 0.5 * std::erfc(x / std::sqrt(2.0)) : 0.5 * std::erf(x / std::sqrt(2.0)) - centre;
    // Dividing by the normal density is the same as multiplying by sqrt(2 pi) * exp(x^2 / 2). Both
    // forms of err are positive when x is too large, so one subtraction serves both branches.
    x -= err * std::sqrt(2 * M_PI) * std::exp(x * x / 2);
    return x;
}

// --- State readers ---

namespace state {

// Does not return, so the readers below go straight on as if their check had held.
void bad(const std::string& what) { throw FormatError("malformed engine text: " + what); }

// The reference points into j, which must outlive it. A j that is not an object is reported as a
// missing field.
const json& field(const json& j, const char* name) {
    if (!j.is_object() || !j.contains(name)) bad(std::string("missing field '") + name + "'");
    return j.at(name);
}

double number(const json& j, const char* name) {
    const json& f = field(j, name);
    if (!f.is_number() || !std::isfinite(f.get<double>()))
        bad(std::string("field '") + name + "' is not a finite number");
    return f.get<double>();
}

// Only an explicit null means NaN; a field that is absent is still an error.
double number_or_nan(const json& j, const char* name) {
    if (field(j, name).is_null()) return std::numeric_limits<double>::quiet_NaN();
    return number(j, name);
}

double number_or_infinity(const json& j, const char* name) {
    if (field(j, name).is_null()) return std::numeric_limits<double>::infinity();
    return number(j, name);
}

// Writes every non-finite value as null, so its meaning lies with the reader: number_or_nan makes
// it NaN, number_or_infinity positive infinity. Where the exact value matters, exact() is the one
// to use.
json nan_or(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

namespace {
// One value of a running state: a number, or a non-finite double as exact() writes it.
double running_value(const json& x, const char* name) {
    if (const auto d = serial::double_of_json(x)) return *d;
    bad(std::string("field '") + name + "' holds a value that is not a number");
}

// The array under `name`, of at most max_size elements.
const json& array_field(const json& j, const char* name, std::size_t max_size) {
    const json& f = field(j, name);
    if (!f.is_array()) bad(std::string("field '") + name + "' is not an array");
    // Checked before the callers reserve memory for the elements.
    if (f.size() > max_size) bad(std::string("field '") + name + "' is too long");
    return f;
}
}  // namespace

double any_number(const json& j, const char* name) { return running_value(field(j, name), name); }

// Unlike numbers(), accepts the non-finite values that exact() writes, as a running state may hold
// them.
std::vector<double> any_numbers(const json& j, const char* name, std::size_t max_size) {
    const json& f = array_field(j, name, max_size);
    std::vector<double> out;
    out.reserve(f.size());
    for (const auto& x : f) out.push_back(running_value(x, name));
    return out;
}

json exact(double x) { return serial::double_to_json(x); }

json exact(const std::vector<double>& xs) {
    json out = json::array();
    for (double x : xs) out.push_back(exact(x));
    return out;
}

std::int64_t integer(const json& j, const char* name, std::int64_t lo, std::int64_t hi) {
    const json& f = field(j, name);
    bool ok = f.is_number_integer();
    // An unsigned value also counts as an integer in the JSON library, but from 2^63 up it would
    // wrap to a negative number when read as int64, so it is refused here. A number written as 1.0
    // is a float and is refused too.
    if (f.is_number_unsigned()) ok = f.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    if (!ok) bad(std::string("field '") + name + "' is not a 64-bit integer");
    const auto v = f.get<std::int64_t>();
    if (v < lo || v > hi) bad(std::string("field '") + name + "' is out of range");
    return v;
}

bool flag(const json& j, const char* name) {
    const json& f = field(j, name);
    if (!f.is_boolean()) bad(std::string("field '") + name + "' is not a boolean");
    return f.get<bool>();
}

std::vector<double> numbers(const json& j, const char* name, std::size_t max_size) {
    const json& f = array_field(j, name, max_size);
    std::vector<double> out;
    out.reserve(f.size());
    for (const auto& x : f) {
        if (!x.is_number() || !std::isfinite(x.get<double>()))
            bad(std::string("field '") + name + "' holds a non-finite number");
        out.push_back(x.get<double>());
    }
    return out;
}

// Reads the two fields shared by the kinds that buffer values until they are trained. Returns null
// for an untrained model, else a pointer into j, valid only as long as j is.
const json* trained_fit(const json& j, bool& trained, std::vector<double>& buffer, std::size_t max_buffer) {
    trained = flag(j, "trained");
    buffer = numbers(j, "buffer", max_buffer);
    if (!trained) return nullptr;
    // A model is either still collecting or already fitted, so a state that claims both is
    // refused.
    if (!buffer.empty()) bad("a trained model holds a training buffer");
    return &field(j, "fit");
}

}  // namespace state

}  // namespace varnex::engine::forecasting
