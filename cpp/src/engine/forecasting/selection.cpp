#include "varnex/engine/forecasting/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/bats.hpp"
#include "varnex/foundation/interrupt.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int32_t>::max();
// The values a selection holds until its chosen member is refitted on them, at most.
constexpr std::int64_t kMaxHeld = std::int64_t{1} << 20;
constexpr std::size_t kDefaultMembers = 5;

HWSettings hw_settings(std::int64_t training, bool multiplicative, bool damped) {
    HWSettings s;
    s.multiplicative = multiplicative;
    s.damped = damped;
    s.training_sample_count = training;
    s.selector = std::make_shared<SeasonSelector>(0.0, 0);
    return s;
}

// The default members, each trained on its first `training` values. The damped-trend member comes
// last, so that the members of texts written before it keep their places.
std::vector<AlgorithmPtr> default_members(std::int64_t training) {
    std::vector<AlgorithmPtr> out;
    for (bool mult : {false, true}) out.push_back(std::make_shared<HWSAlgorithm>(hw_settings(training, mult, false)));
    ArimaSettings a;
    a.min_training_data = training;
    out.push_back(std::make_shared<ArimaAlgorithm>(a));
    BatsSettings b;
    b.training_sample_size = training;
    out.push_back(std::make_shared<BatsAlgorithm>(b));
    out.push_back(std::make_shared<HWSAlgorithm>(hw_settings(training, false, true)));
    return out;
}

}  // namespace

DynamicSelectionAlgorithm::DynamicSelectionAlgorithm(std::int64_t error_history_length, std::int64_t min_training_data)
    : DynamicSelectionAlgorithm(error_history_length, default_members(std::max<std::int64_t>(min_training_data, 8))) {
    min_training_ = std::max<std::int64_t>(min_training_data, 8);
    hold_ = refits();
    scaled_ = false;
}

bool DynamicSelectionAlgorithm::refits() const {
    return min_training_ > 0 && members_.size() == kDefaultMembers && min_training_ + history_ <= kMaxHeld;
}

DynamicSelectionAlgorithm::DynamicSelectionAlgorithm(std::int64_t error_history_length,
                                                     std::vector<AlgorithmPtr> members)
    : history_(std::max<std::int64_t>(error_history_length, 1)), min_training_(0), members_(std::move(members)) {
    if (history_ > kMaxCount) throw InvalidArgument("the error history length is too large");
    if (members_.empty()) throw InvalidArgument("a selection needs at least one model");
    errors_.assign(members_.size(), ErrorHistory(static_cast<std::size_t>(history_), false));
    dropped_.assign(members_.size(), false);
}

DynamicSelectionAlgorithm::DynamicSelectionAlgorithm(const DynamicSelectionAlgorithm& o)
    : ForecastingAlgorithm(o),
      history_(o.history_),
      min_training_(o.min_training_),
      errors_(o.errors_),
      dropped_(o.dropped_),
      fed_(o.fed_),
      hold_(o.hold_),
      held_(o.held_),
      scale_(o.scale_),
      scaled_(o.scaled_),
      pending_(o.pending_) {
    for (const auto& m : o.members_) members_.push_back(m->clone());
}

std::string DynamicSelectionAlgorithm::to_string() const {
    const auto s = selected();
    return "DynamicSelection(" +
           (s < 0 ? std::string("untrained") : members_[static_cast<std::size_t>(s)]->to_string()) + ")";
}

bool DynamicSelectionAlgorithm::trained() const { return selected() >= 0; }

std::int64_t DynamicSelectionAlgorithm::selected() const {
    std::int64_t best = -1;
    double best_err = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (dropped_[i] || !members_[i]->trained()) continue;
        const double e = errors_[i].mean_abs();
        const double key = std::isnan(e) ? std::numeric_limits<double>::max() : e;  // no errors yet: last resort
        if (best < 0 || key < best_err) best = static_cast<std::int64_t>(i), best_err = key;
    }
    return best;
}

void DynamicSelectionAlgorithm::feed(std::size_t i, double value, std::int64_t tick) {
    try {
        members_[i]->update(tick, value);
    } catch (const varnex::Error&) {
        // A member that cannot learn this value (multiplicative on non-positive data) leaves the
        // selection; its own state is unchanged by the failed update.
        dropped_[i] = true;
    }
}

bool DynamicSelectionAlgorithm::trains_on(std::size_t count) const {
    if (!scaled_) return count + pending_.size() >= static_cast<std::size_t>(min_training_);
    return hold_ &&
           fed_ + static_cast<std::int64_t>(std::min<std::size_t>(count, kMaxHeld)) >= min_training_ + history_;
}

void DynamicSelectionAlgorithm::learn(std::span<const double> values) {
    if (!trains_on(values.size())) {
        // The members step on, in place: cheap, and not to be stopped halfway.
        const HeldInterrupts held;
        return learn_values(values);
    }
    // The members train, or the chosen one is refitted: the costly work that a request to stop may
    // end. It runs on a copy, which becomes the selection once it is done.
    DynamicSelectionAlgorithm next(*this);
    next.learn_values(values);
    members_.swap(next.members_);
    errors_.swap(next.errors_);
    dropped_.swap(next.dropped_);
    fed_ = next.fed_;
    hold_ = next.hold_;
    held_.swap(next.held_);
    scale_ = next.scale_;
    scaled_ = next.scaled_;
    pending_.swap(next.pending_);
}

void DynamicSelectionAlgorithm::learn_values(std::span<const double> values) {
    if (scaled_) return take(values);
    // The values wait until the members' training values are all there: the members' unit is
    // that of these values, so a single update and a batch give the same unit.
    const auto want = static_cast<std::size_t>(min_training_) - pending_.size();
    if (values.size() < want) {
        pending_.insert(pending_.end(), values.begin(), values.end());
        return;
    }
    std::vector<double> all;
    all.reserve(pending_.size() + values.size());
    all.insert(all.end(), pending_.begin(), pending_.end());
    all.insert(all.end(), values.begin(), values.end());
    scale_ = value_scale(std::span<const double>(all).first(static_cast<std::size_t>(min_training_)));
    scaled_ = true;
    pending_.clear();
    take(all);
}

void DynamicSelectionAlgorithm::take(std::span<const double> values) {
    if (!hold_) return rate(values);
    // Up to the end of the first error history the values are held; there the chosen member is
    // refitted on all of them, and the values after it go to the refitted member.
    const auto until = static_cast<std::size_t>(std::max<std::int64_t>(min_training_ + history_ - fed_, 0));
    const auto first = values.first(std::min(until, values.size()));
    held_.insert(held_.end(), first.begin(), first.end());
    rate(first);
    if (first.size() == until) {
        refit();
        rate(values.subspan(first.size()));
    }
}

void DynamicSelectionAlgorithm::rate(std::span<const double> values) {
    // Value by value, as single updates go: a member trains on the values that single updates
    // would train it on, and every value after its training gives it a one-step error.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        for (std::size_t k = 0; k < values.size() && !dropped_[i]; ++k) {
            const double y = values[k] / scale_;  // in the members' unit
            if (members_[i]->trained()) errors_[i].add(std::abs(y - members_[i]->forecast(1)));
            feed(i, y, fed_ + static_cast<std::int64_t>(k));
        }
    }
    fed_ += static_cast<std::int64_t>(values.size());
}

void DynamicSelectionAlgorithm::refit() {
    const auto s = selected();
    std::vector<double> held;
    held.swap(held_);
    hold_ = false;
    if (s < 0 || static_cast<std::int64_t>(held.size()) != fed_) return;
    // The chosen member, rated on the values after its training, now trains on all of them: the
    // same kind and settings with a training size of every value seen. ARIMA keeps the orders it
    // was rated with (its search is the costly part of its fit; the coefficients and the constant
    // are estimated again).
    AlgorithmPtr fresh = default_members(fed_)[static_cast<std::size_t>(s)];
    if (const auto* arima = dynamic_cast<const ArimaAlgorithm*>(members_[static_cast<std::size_t>(s)].get())) {
        ArimaSettings a = arima->settings();
        const auto order = arima->order();
        a.min_training_data = fed_;
        a.p_min = a.p_max = order[0];
        a.d = order[1];
        a.q_min = a.q_max = order[2];
        fresh = std::make_shared<ArimaAlgorithm>(a);
    }
    std::vector<std::int64_t> ticks(held.size());
    for (std::size_t k = 0; k < ticks.size(); ++k) ticks[k] = static_cast<std::int64_t>(k);
    for (double& y : held) y /= scale_;
    try {
        fresh->update(ticks, held);
    } catch (const varnex::Error&) {
        return;  // it cannot train on them all: the member rated stays
    }
    if (fresh->trained()) members_[static_cast<std::size_t>(s)] = std::move(fresh);
}

double DynamicSelectionAlgorithm::forecast(std::size_t steps) const {
    const auto s = selected();
    return s < 0 ? std::numeric_limits<double>::quiet_NaN()
                 : scale_ * members_[static_cast<std::size_t>(s)]->forecast(steps);
}

double DynamicSelectionAlgorithm::variance(std::size_t steps) const {
    const auto s = selected();
    return s < 0 ? std::numeric_limits<double>::quiet_NaN()
                 : scale_ * (scale_ * members_[static_cast<std::size_t>(s)]->variance(steps));
}

void DynamicSelectionAlgorithm::forecast_path(std::span<const std::size_t> steps, std::span<double> forecasts,
                                              std::span<double> variances) const {
    const auto s = selected();
    if (s < 0) {
        unknown_path(forecasts, variances);
        return;
    }
    members_[static_cast<std::size_t>(s)]->forecast_path(steps, forecasts, variances);
    for (double& f : forecasts) f = scale_ * f;
    for (double& v : variances) v = scale_ * (scale_ * v);  // the square of a huge unit overflows
}

void DynamicSelectionAlgorithm::bounds_path(std::span<const std::size_t> steps, std::span<const double> forecasts,
                                            std::span<const double> variances, double z, std::span<double> lower,
                                            std::span<double> upper) const {
    const auto s = selected();
    if (s < 0) {
        ForecastingAlgorithm::bounds_path(steps, forecasts, variances, z, lower, upper);
        return;
    }
    // Back in the member's unit (the unit is a power of two: the divisions are exact).
    std::vector<double> f(forecasts.begin(), forecasts.end()), v(variances.begin(), variances.end());
    for (double& x : f) x /= scale_;
    for (double& x : v) x = x / scale_ / scale_;
    members_[static_cast<std::size_t>(s)]->bounds_path(steps, f, v, z, lower, upper);
    for (double& x : lower) x = scale_ * x;
    for (double& x : upper) x = scale_ * x;
}

void DynamicSelectionAlgorithm::clear() {
    if (refits()) members_ = default_members(min_training_);  // a refitted member trains afresh
    for (auto& m : members_) m->reset();
    for (auto& e : errors_) e.clear();
    dropped_.assign(members_.size(), false);
    fed_ = 0;
    hold_ = refits();
    held_.clear();
    scale_ = 1.0;
    scaled_ = min_training_ <= 0;  // the default members take the unit of their next training values
    pending_.clear();
}

json DynamicSelectionAlgorithm::params_state() const {
    json members = json::array(), errors = json::array();
    for (const auto& m : members_) members.push_back(m->state());
    for (const auto& e : errors_) errors.push_back(e.to_json());
    std::vector<bool> dropped(dropped_.begin(), dropped_.end());
    json j{{"history", history_}, {"min_training", min_training_},
           {"members", members},  {"errors", errors},
           {"dropped", dropped},  {"fed", fed_}};
    if (hold_) j["held"] = held_;  // only until the chosen member is refitted
    if (scaled_)
        j["scale"] = scale_;
    else
        j["pending"] = pending_;  // only until the unit is fixed
    return j;
}

AlgorithmPtr DynamicSelectionAlgorithm::load(const json& j) {
    const json& members = state::field(j, "members");
    if (!members.is_array() || members.empty() || members.size() > 16) state::bad("'members' is not a list of models");
    std::vector<AlgorithmPtr> ms;
    for (const auto& m : members) ms.push_back(ForecastingAlgorithm::from_state(m));
    auto a = std::make_shared<DynamicSelectionAlgorithm>(state::integer(j, "history", 1, kMaxCount), std::move(ms));
    a->load_params_state(j);
    return a;
}

void DynamicSelectionAlgorithm::load_params_state(const json& j) {
    min_training_ = state::integer(j, "min_training", 0, kMaxCount);
    fed_ = state::integer(j, "fed", 0, std::numeric_limits<std::int64_t>::max() / 2);
    const json& errors = state::field(j, "errors");
    const json& dropped = state::field(j, "dropped");
    if (!errors.is_array() || errors.size() != members_.size() || !dropped.is_array() ||
        dropped.size() != members_.size())
        state::bad("one error history and one flag per member are needed");
    for (std::size_t i = 0; i < members_.size(); ++i) {
        errors_[i] = ErrorHistory::from_json(errors[i]);
        if (!dropped[i].is_boolean()) state::bad("a member flag is not a boolean");
        dropped_[i] = dropped[i].get<bool>();
    }
    // Texts written before the refit, or after it, hold no values: no refit is due.
    hold_ = j.contains("held");
    held_.clear();
    if (hold_) {
        held_ = state::numbers(j, "held", static_cast<std::size_t>(kMaxHeld));
        if (!refits() || static_cast<std::int64_t>(held_.size()) != fed_ || fed_ >= min_training_ + history_)
            state::bad("the held values do not match the values fed");
    }
    // Texts written before the unit hold neither field: their members work in the caller's unit.
    scale_ = 1.0;
    scaled_ = !j.contains("pending");
    pending_.clear();
    if (!scaled_) {
        if (min_training_ <= 0 || fed_ != 0 || j.contains("scale"))
            state::bad("values wait for the unit of a selection that has one");
        pending_ = state::numbers(j, "pending", static_cast<std::size_t>(min_training_ - 1));
    } else if (j.contains("scale")) {
        scale_ = state::number(j, "scale");
        int exponent = 0;
        if (!(scale_ > 0) || std::frexp(scale_, &exponent) != 0.5) state::bad("'scale' is not a power of two");
    }
}

}  // namespace varnex::engine::forecasting
