// Anomaly detectors: point-wise over forecast bounds, windowed by k nearest neighbours and over
// one-step residuals.
#include "varnex/engine/forecasting/detectors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::forecasting {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Upper limit of every count setting. The constructors (through positive) and deserialize_detector
// use the same bound.
constexpr std::int64_t kMaxCount = 1000000;
// The most (distance, window) pairs that the KNN detector carries from one value to the next,
// 16 bytes each: 256 MiB. Beyond (a k near the history length), it searches every window anew.
constexpr std::size_t kMaxCarriedNearest = std::size_t{1} << 24;
// Most residual detectors in one chain of judges. Each one's text holds the next one's as an escaped
// string, which doubles its escapes: a chain of 23 took some 1.3 GB to pickle, and one of 50000
// overflowed the stack in its text, its questions and its release.
constexpr std::size_t kMaxResidualChain = 16;

// The prefixes form the class names that saved texts carry, and deserialize_detector compares
// against them: a changed prefix makes earlier texts unreadable.
std::string pointwise_package() { return forecasting_package() + "anomaly.pointwise."; }
std::string windowed_package() { return forecasting_package() + "anomaly.windowed."; }

double checked_confidence(double c) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(c > 0.0 && c < 1.0)) throw InvalidArgument("the confidence must lie strictly between 0 and 1");
    return c;
}

std::size_t positive(std::int64_t v, const char* what) {
    if (v < 1 || v > kMaxCount) throw InvalidArgument(std::string(what) + " must lie between 1 and 1000000");
    return static_cast<std::size_t>(v);
}

// A null interpolator is stored as JSON null and comes back as null, for which RegularGrid then
// takes linear filling.
json interpolator_state(const InterpolatorPtr& p) { return p ? p->state() : json(nullptr); }
InterpolatorPtr interpolator_from(const json& j) { return j.is_null() ? nullptr : Interpolator::from_state(j); }

// Euclidean distance of the windows of w values starting at i and at j; both must end inside a,
// and they may overlap. For a = {1, 2, 4, 6}, i = 0, j = 2 and w = 2 the differences are -3 and
// -4, the distance 5.
double distance(const std::vector<double>& a, std::size_t i, std::size_t j, std::size_t w) {
    double s = 0;
    for (std::size_t k = 0; k < w; ++k) {
        const double d = a[i + k] - a[j + k];
        s += d * d;
    }
    return std::sqrt(s);
}

// k-th smallest of xs (1-based k <= size).
double kth(std::vector<double> xs, std::size_t k) {
    // xs is a copy because nth_element reorders it; the caller's distances keep their order. k = 1
    // gives the smallest value.
    std::nth_element(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(k - 1), xs.end());
    return xs[k - 1];
}

// Linear-interpolation quantile (numpy's default) of xs at q.
double quantile(std::vector<double> xs, double q) {
    std::sort(xs.begin(), xs.end());
    // xs must not be empty, or size() - 1 wraps round. For {1, 2, 3, 10} and q = 0.9, pos is 2.7,
    // so the result lies 0.7 of the way from 3 to 10: 7.9.
    const double pos = q * static_cast<double>(xs.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, xs.size() - 1);
    return xs[lo] + (xs[hi] - xs[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

// ---------------------------------------------------------------- point-wise

BoundForecastingDetector::BoundForecastingDetector(double confidence) : confidence_(checked_confidence(confidence)) {}

std::string BoundForecastingDetector::class_name() const { return pointwise_package() + "BoundForecastingDetector"; }

std::string BoundForecastingDetector::to_string() const {
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << "BoundForecastingDetector(confidence=" << confidence_ << ")";
    return os.str();
}

// Judges without touching the model. NaN is an anomaly even before the model is initialized; any
// other value passes until then. A value exactly on a bound is normal.
bool BoundForecastingDetector::is_anomaly(const ForecastingModel& model, std::int64_t tick, double value) const {
    if (std::isnan(value)) return true;
    if (!model.initialized()) return false;
    const auto p = model.predict_at(static_cast<ForecastTime>(tick), confidence_);
    if (std::isnan(p->lower) || std::isnan(p->upper)) return false;
    return value < p->lower || value > p->upper;
}

BoundedPelquine::BoundedPelquine(std::shared_ptr<ForecastingModel> model, double confidence, bool update_anomalies)
    : model_(std::move(model)), bound_(confidence), update_anomalies_(update_anomalies) {
    if (!model_) throw InvalidArgument("the detector needs a forecasting model");
}

std::string BoundedPelquine::class_name() const { return pointwise_package() + "BoundedPelquine"; }

std::string BoundedPelquine::to_string() const {
    const GatedObjectLock lock(mu_);
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << "BoundedPelquine(confidence=" << bound_.confidence()
       << ", update_anomalies=" << (update_anomalies_ ? "true" : "false") << ", model=" << model_->to_string() << ")";
    return os.str();
}

// The value is judged before the model learns it, so it cannot shift the bounds it is compared
// with. Both steps run under one lock, which keeps another call from updating the model between
// them.
bool BoundedPelquine::is_anomaly(std::int64_t tick, double value) {
    const GatedObjectLock lock(mu_);
    const bool anomalous = bound_.is_anomaly(*model_, tick, value);
    // A value that is not finite is not learnt, nor is an anomaly unless update_anomalies_ is set,
    // so that outliers don't move later bounds. A tick not after the model's last one is still
    // judged but skipped here: with the last update at 10, a value at tick 10 gets a verdict and
    // changes nothing.
    if (!std::isnan(value) && std::isfinite(value) && (!anomalous || update_anomalies_) &&
        (model_->observations() == 0 || model_->last_time_updated() < tick))
        model_->update(tick, value);
    return anomalous;
}

json BoundedPelquine::state() const {
    const GatedObjectLock lock(mu_);
    return json{{"confidence", bound_.confidence()},
                {"update_anomalies", update_anomalies_},
                {"model", model_->save()}};
}

std::shared_ptr<BoundedPelquine> BoundedPelquine::from_state(const json& j) {
    if (!j.is_object()) state::bad("the detector state must be an object");
    const json& text = state::field(j, "model");
    if (!text.is_string()) state::bad("the detector's model must be a text");
    const double c = state::number(j, "confidence");
    // Checked before the constructor would do it, so that a bad text is reported as a malformed
    // state and not as an invalid argument.
    if (!(c > 0 && c < 1)) state::bad("the confidence lies outside (0, 1)");
    return std::make_shared<BoundedPelquine>(ForecastingModel::load(text.get<std::string>()), c,
                                             state::flag(j, "update_anomalies"));
}

// ---------------------------------------------------------------- regular grid

RegularGrid::RegularGrid(std::int64_t interval, std::size_t keep, InterpolatorPtr interpolator)
    : interval_(interval), keep_(keep), interp_(std::move(interpolator)) {
    if (interval < 1) throw InvalidArgument("the regular interval must be at least 1");
    if (!interp_) interp_ = std::make_shared<GapInterpolator>(GapRule::Linear, 0.0);
}

// Places the value in the slot (tick - first_tick_) / interval_, rounded down: with a first tick
// of 100 and an interval of 10, tick 137 goes to slot 3. Returns false, with the grid unchanged,
// for a tick before the first one or in a slot not after the last one filled.
bool RegularGrid::add(std::int64_t tick, double value) {
    if (!started_) {
        started_ = true;
        first_tick_ = tick;
        last_index_ = 0;
        values_.push_back(value);
        return true;
    }
    std::int64_t offset = 0;
    // Even with tick at or above first_tick_ the difference can overflow, when first_tick_ is far
    // below zero; such a tick is refused.
    if (tick < first_tick_ || __builtin_sub_overflow(tick, first_tick_, &offset)) return false;
    const std::int64_t index = offset / interval_;
    if (index <= last_index_) return false;
    const std::int64_t gap = index - last_index_ - 1;
    // first_tick_ and last_index_ keep their meaning across this restart, so the slots stay
    // aligned with the original first tick.
    if (gap > static_cast<std::int64_t>(keep_)) {
        // The whole kept history is gap: start again at this value.
        restart();
        values_.clear();
    } else if (gap > 0) {
        // Grid points skipped: filled from the kept values and the new one.
        std::vector<double> v(values_.begin(), values_.end());
        // v is laid out as the known values, then one NaN per skipped slot, then the new value, so
        // that the interpolator sees both sides of the gap.
        const std::size_t known = v.size();
        v.resize(known + static_cast<std::size_t>(gap), kNaN);
        v.push_back(value);
        std::vector<std::int64_t> ticks(v.size());
        // The last known value sits in slot last_index_, so v[0] is in slot last_index_ - known +
        // 1. With a first tick of 100, an interval of 10, last_index_ 4 and 3 known values, v[0]
        // is in slot 2, at tick 120.
        for (std::size_t i = 0; i < v.size(); ++i)
            ticks[i] = first_tick_ +
                       (last_index_ - static_cast<std::int64_t>(known) + 1 + static_cast<std::int64_t>(i)) * interval_;
        interp_->fill(ticks, v);
        // Copies just the filled slots: the loop stops short of the new value, which is pushed
        // below for every path.
        for (std::size_t i = known; i + 1 < v.size(); ++i) values_.push_back(v[i]);
    }
    values_.push_back(value);
    // After this, front_ grows by one for each value dropped at the old end, so front_ plus a
    // position in values_ names the same value for as long as the run lasts.
    last_index_ = index;
    while (values_.size() > keep_) values_.pop_front(), ++front_;
    return true;
}

// Begins a new numbering of the values. Rows carried by score_windows name windows by front_-based
// numbers, and the changed run_ tells it that those numbers are stale. The values themselves are
// left to the caller to clear or replace.
void RegularGrid::restart() {
    ++run_;
    front_ = 0;
}

void RegularGrid::clear() {
    restart();
    started_ = false;
    first_tick_ = 0;
    last_index_ = -1;
    values_.clear();
}

// run_ and front_ are left out: they serve the numbering within one object, and load starts a new
// run.
json RegularGrid::state() const {
    json vs = json::array();
    for (double v : values_) vs.push_back(state::nan_or(v));
    return json{{"interval", interval_},
                {"keep", static_cast<std::int64_t>(keep_)},
                {"interpolator", interpolator_state(interp_)},
                {"started", started_},
                {"first_tick", first_tick_},
                {"last_index", last_index_},
                {"values", vs}};
}

// Restores the contents of a grid already built with its interval, capacity and interpolator;
// those three are not read here. The capacity limits how many values are accepted.
void RegularGrid::load(const json& j) {
    if (!j.is_object()) state::bad("the grid must be an object");
    started_ = state::flag(j, "started");
    first_tick_ = state::integer(j, "first_tick", std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max());
    last_index_ = state::integer(j, "last_index", -1, std::numeric_limits<std::int64_t>::max());
    const json& vs = state::field(j, "values");
    if (!vs.is_array() || vs.size() > keep_) state::bad("malformed grid values");
    // A grid holds values only once started (its first value starts it on an empty grid).
    if (!started_ && !vs.empty()) state::bad("values in a grid that has not started");
    restart();
    values_.clear();
    for (const json& v : vs) {
        if (v.is_null())
            values_.push_back(kNaN);
        else if (v.is_number() && std::isfinite(v.get<double>()))
            values_.push_back(v.get<double>());
        else
            state::bad("malformed grid value");
    }
}

// ---------------------------------------------------------------- windowed KNN

WindowedKNNPelquine::WindowedKNNPelquine(double confidence, std::int64_t k, std::int64_t min_windows,
                                         std::int64_t regular_interval, std::int64_t window_size,
                                         std::int64_t history_length, InterpolatorPtr interpolator)
    : confidence_(checked_confidence(confidence)),
      k_(positive(k, "k")),
      min_windows_(positive(min_windows, "the minimum number of windows")),
      window_(positive(window_size, "the window size")),
      history_(positive(history_length, "the history length")),
      grid_(regular_interval, positive(history_length, "the history length") + positive(window_size, "the window size"),
            std::move(interpolator)) {
    // Each earlier window needs k_ others to have a k-th nearest one, hence at least k_ + 1
    // windows. The grid's capacity, history plus window size, leaves room for history_ earlier
    // windows and the current one.
    if (min_windows_ <= k_) throw InvalidArgument("the minimum number of windows must exceed k");
}

std::string WindowedKNNPelquine::class_name() const { return windowed_package() + "WindowedKNNPelquine"; }

std::string WindowedKNNPelquine::to_string() const {
    const GatedObjectLock lock(mu_);
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << "WindowedKNNPelquine(confidence=" << confidence_ << ", k=" << k_ << ", min_windows=" << min_windows_
       << ", regular_interval=" << grid_.interval() << ", window_size=" << window_ << ", history_length=" << history_
       << ")";
    return os.str();
}

// Scores the newest window by its distance to its k-th nearest earlier window, and calls it
// anomalous when that score exceeds the confidence quantile of the scores the earlier windows have
// among themselves. Until enough windows exist the answer is false.
bool WindowedKNNPelquine::is_anomaly(std::int64_t tick, double value) {
    const GatedObjectLock lock(mu_);
    // Cleared first, so that a call which returns early does not leave the score of a previous
    // value behind.
    last_score_ = kNaN;
    // Flagged without entering the grid, where the value would spoil the distances of every window
    // holding it.
    if (std::isnan(value) || !std::isfinite(value)) return true;
    if (!grid_.add(tick, value)) throw InvalidArgument("the ticks must increase along the regular grid");
    const std::vector<double> v(grid_.values().begin(), grid_.values().end());
    if (v.size() < window_) return false;
    const std::size_t last = v.size() - window_;  // start of the current window
    // With a history of 100 and a window of 5, a full grid holds 105 values: the current window
    // starts at 100 and the 100 earlier ones at 0 to 99. Neighbouring windows overlap, the latest
    // earlier one sharing 4 values with the current.
    const std::size_t earliest = last > history_ ? last - history_ : 0;
    const std::size_t count = last - earliest;  // earlier windows
    if (count < min_windows_ || count <= k_) return false;
    std::vector<double> d;
    d.reserve(count);
    for (std::size_t s = earliest; s < last; ++s) d.push_back(distance(v, last, s, window_));
    last_score_ = kth(d, k_);
    return last_score_ > quantile(score_windows(v, earliest, last), confidence_);
}

WindowedKNNPelquine::Nearest WindowedKNNPelquine::nearest_of(const std::vector<double>& v, std::uint64_t a,
                                                             std::uint64_t from, std::uint64_t to) const {
    // Windows are named by their number within the run, while v is indexed from the grid's present
    // front; the difference must be taken off before each read.
    const std::uint64_t front = grid_.front();
    Nearest row;
    row.reserve(static_cast<std::size_t>(to - from));
    for (std::uint64_t b = from; b < to; ++b)
        if (b != a) row.emplace_back(distance(v, a - front, b - front, window_), b);
    const auto kept = row.begin() + static_cast<std::ptrdiff_t>(std::min(k_, row.size()));
    // Of windows at equal distance the later one comes first. It leaves the history later, so
    // keeping it puts off the renewed search that a dropped neighbour causes, and the insertion in
    // score_windows relies on this same order.
    std::partial_sort(row.begin(), kept, row.end(), [](const auto& x, const auto& y) {
        return x.first < y.first || (x.first == y.first && x.second > y.second);
    });
    row.erase(kept, row.end());
    return row;
}

// The k-th nearest-neighbour distance of each earlier window (those starting at [earliest, last)
// of `v`) among the others. Each window's k nearest are kept from one value to the next: the
// windows move on by one, so a new window's distance to each is added, and only the windows that
// had the dropped one among their nearest are searched again.
std::vector<double> WindowedKNNPelquine::score_windows(const std::vector<double>& v, std::size_t earliest,
                                                       std::size_t last) {
    // Converts positions in v to run numbers. With front 7 and 100 earlier windows they are 7 to
    // 106; once one more value has pushed out the oldest, they are 8 to 107, and a window present
    // both times keeps its number.
    const std::uint64_t front = grid_.front(), from = front + earliest, to = front + last;
    std::vector<double> own;
    own.reserve(last - earliest);
    // Distances of values that are not finite may not compare: those windows are searched in full.
    // So are windows whose k nearest would take more memory to carry than kMaxCarriedNearest
    // pairs (a full search keeps one row of distances at a time).
    const std::size_t count = last - earliest;
    // Dividing the limit avoids forming count * k_. For k = 500 the limit is 33554 windows; beyond
    // that the rows are not carried.
    if (count > kMaxCarriedNearest / k_ || !std::all_of(v.begin() + static_cast<std::ptrdiff_t>(earliest), v.end(),
                                                        [](double x) { return std::isfinite(x); })) {
        // Emptied so that the next call cannot take rows from before this one as its predecessor.
        near_.clear();
        std::vector<double> row(last - earliest - 1);
        for (std::size_t a = earliest; a < last; ++a) {
            std::size_t r = 0;
            for (std::size_t b = earliest; b < last; ++b)
                if (b != a) row[r++] = distance(v, a, b, window_);
            own.push_back(kth(row, k_));
        }
        return own;
    }
    // Rows can be carried over if the grid is in the same run, exactly one window was added at the
    // end, and at most one was dropped at the start. A filled gap adds several values at once and
    // so leads to a full rebuild.
    const bool follows = !near_.empty() && near_run_ == grid_.run() && to == near_to_ + 1 &&
                         (from == near_from_ || from == near_from_ + 1);
    if (!follows) {
        near_.clear();
        for (std::uint64_t a = from; a < to; ++a) near_.push_back(nearest_of(v, a, from, to));
    } else {
        const bool dropped = from != near_from_;
        if (dropped) near_.pop_front();
        const std::uint64_t added = to - 1;
        for (std::uint64_t a = from; a < added; ++a) {
            Nearest& row = near_[static_cast<std::size_t>(a - from)];
            // A row knows its k_ nearest but not the next one after them, so a row that loses a
            // member cannot be repaired and is searched again. That search already covers the
            // added window, hence the continue.
            const bool lost =
                dropped && std::any_of(row.begin(), row.end(), [&](const auto& p) { return p.second == near_from_; });
            if (lost) {
                row = nearest_of(v, a, from, to);
                continue;
            }
            const double dist = distance(v, a - front, added - front, window_);
            // A full row changes only if the new distance is no greater than its last; an equal
            // one enters because the later window wins ties. With k = 2 and a row of (1.0, window
            // 4), (3.0, window 2), window 9 at distance 3.0 is inserted second and window 2 falls
            // off.
            if (row.size() == k_ && !(dist <= row.back().first)) continue;
            // The added window is the latest: it goes before the windows at its distance.
            const auto at =
                std::lower_bound(row.begin(), row.end(), dist, [](const auto& p, double x) { return p.first < x; });
            row.insert(at, {dist, added});
            if (row.size() > k_) row.pop_back();
        }
        // Appended last, so that near_[i] again belongs to window from + i, which the lookup above
        // depends on.
        near_.push_back(nearest_of(v, added, from, to));
    }
    // Records which windows the rows cover, for the test of the next call.
    near_run_ = grid_.run(), near_from_ = from, near_to_ = to;
    for (const Nearest& row : near_) own.push_back(row[k_ - 1].first);
    return own;
}

// The regular interval and the interpolator are stored inside the grid's state. The carried rows
// are not saved, as they can be computed again from the values.
json WindowedKNNPelquine::state() const {
    const GatedObjectLock lock(mu_);
    return json{{"kind", "knn"},
                {"confidence", confidence_},
                {"k", static_cast<std::int64_t>(k_)},
                {"min_windows", static_cast<std::int64_t>(min_windows_)},
                {"window_size", static_cast<std::int64_t>(window_)},
                {"history_length", static_cast<std::int64_t>(history_)},
                {"grid", grid_.state()}};
}

// ---------------------------------------------------------------- windowed residual

WindowedResidualPelquine::WindowedResidualPelquine(std::int64_t regular_interval, std::int64_t window_size,
                                                   InterpolatorPtr interpolator,
                                                   std::shared_ptr<ForecastingModel> model,
                                                   std::shared_ptr<Object> detector)
    : window_(positive(window_size, "the window size")),
      grid_(regular_interval, positive(window_size, "the window size"), std::move(interpolator)),
      model_(std::move(model)),
      detector_(std::move(detector)) {
    if (!model_) throw InvalidArgument("the detector needs a forecasting model");
    // is_anomaly casts the judge to one of these two types and calls through the second without a
    // further test, so nothing else may pass here.
    if (!std::dynamic_pointer_cast<BoundForecastingDetector>(detector_) &&
        !std::dynamic_pointer_cast<UpdatableDetector>(detector_))
        throw TypeMismatch("the residuals must be judged by an anomaly detector");
    // The judges are fixed at construction, so the chain below this detector is final (and has no cycle).
    std::size_t chain = 1;
    for (auto judge = std::dynamic_pointer_cast<WindowedResidualPelquine>(detector_); judge;
         judge = std::dynamic_pointer_cast<WindowedResidualPelquine>(judge->detector_))
        if (++chain > kMaxResidualChain)
            throw InvalidArgument("at most " + std::to_string(kMaxResidualChain) +
                                  " residual detectors can judge one another in a chain");
}

std::string WindowedResidualPelquine::class_name() const { return windowed_package() + "WindowedResidualPelquine"; }

std::string WindowedResidualPelquine::to_string() const {
    const GatedObjectLock lock(mu_);
    std::ostringstream os;
    os.imbue(std::locale::classic());  // not the global locale's digit grouping or decimal point
    os << "WindowedResidualPelquine(regular_interval=" << grid_.interval() << ", window_size=" << window_
       << ", model=" << model_->to_string() << ", detector=" << detector_->to_string() << ")";
    return os.str();
}

// Turns the series into one-step forecast errors, averages the last window_ of them on the grid
// and has the judge decide on that mean. A lasting small bias can thus show even where no single
// error stands out.
bool WindowedResidualPelquine::is_anomaly(std::int64_t tick, double value) {
    const GatedObjectLock lock(mu_);
    if (std::isnan(value) || !std::isfinite(value)) return true;
    // Tested before anything is changed, so a refused tick leaves the model, the grid and the
    // judge as they were.
    if (model_->observations() > 0 && tick <= model_->last_time_updated())
        throw InvalidArgument("the ticks must increase");
    if (!model_->initialized()) {
        model_->update(tick, value);
        return false;
    }
    // The forecast must precede the update, otherwise the model would already know the value and
    // the error would not be a one-step error. Of the result just the value and the error are
    // used, not the bounds.
    const auto p = model_->predict_at(static_cast<ForecastTime>(tick), 0.5);
    const double residual = value - p->value;
    // The model learns every finite value, also one whose window is then found anomalous.
    model_->update(tick, value);
    if (!std::isfinite(residual)) return false;
    // A residual whose slot is already filled is not kept, and skipped slots are filled by
    // interpolation. After a gap longer than the window the grid starts again, and the answer is
    // false until it is full.
    grid_.add(tick, residual);
    if (grid_.values().size() < window_) return false;
    double mean = 0;
    for (double r : grid_.values()) mean += r;
    // The grid keeps at most window_ values and fewer have returned above, so window_ is their
    // exact number.
    mean /= static_cast<double>(window_);
    if (auto bound = std::dynamic_pointer_cast<BoundForecastingDetector>(detector_)) {
        const double z = two_sided_z(bound->confidence());
        // The mean of n independent errors spreads 1 / sqrt(n) as widely as one error. At
        // confidence 0.95 z is about 1.96; with an error of 2 and a window of 4 the limit is 1.96
        // * 2 / 2 = 1.96.
        const double limit = z * p->error / std::sqrt(static_cast<double>(window_));
        return std::isfinite(limit) && std::abs(mean) > limit;
    }
    // The judge receives the means as a series of its own, under the same ticks, and may learn
    // from them.
    return std::dynamic_pointer_cast<UpdatableDetector>(detector_)->is_anomaly(tick, mean);
}

void WindowedResidualPelquine::reset() {
    const GatedObjectLock lock(mu_);
    model_->reset();
    grid_.clear();
    // A plain bound judge is passed over: is_anomaly takes nothing from it but its confidence.
    if (auto d = std::dynamic_pointer_cast<UpdatableDetector>(detector_)) d->reset();
}

json WindowedResidualPelquine::state() const {
    const GatedObjectLock lock(mu_);
    // The judge is written in one of two forms: a bare confidence under "bound", or the full text
    // of an updatable detector with a flag for its family, which deserialize_detector needs as its
    // point_wise argument.
    json det;
    if (auto bound = std::dynamic_pointer_cast<BoundForecastingDetector>(detector_))
        det = json{{"bound", bound->confidence()}};
    else
        det = json{{"detector", serialize_detector(*std::dynamic_pointer_cast<UpdatableDetector>(detector_))},
                   {"point_wise", std::dynamic_pointer_cast<BoundedPelquine>(detector_) != nullptr}};
    return json{{"kind", "residual"},
                {"window_size", static_cast<std::int64_t>(window_)},
                {"grid", grid_.state()},
                {"model", model_->save()},
                {"judge", det}};
}

// ---------------------------------------------------------------- texts

namespace {
// The state of a windowed detector names its kind as well as the envelope does: the two must agree.
void expect_kind(const json& j, const char* kind) {
    const json& k = state::field(j, "kind");
    if (!k.is_string() || k.get<std::string>() != kind) state::bad("the type and the state differ");
}
}  // namespace

std::string serialize_detector(const UpdatableDetector& d) { return serial::write(d.class_name(), d.state()); }

// Rebuilds a detector from its text. The point-wise family has one class, so its name is demanded
// outright; for the windowed family the type is read from the envelope first and then decides
// which constructor is used.
std::shared_ptr<UpdatableDetector> deserialize_detector(const std::string& text, bool point_wise) {
    if (point_wise) return BoundedPelquine::from_state(serial::read(text, pointwise_package() + "BoundedPelquine"));
    // Windowed: either class; the envelope names which.
    const json doc = serial::parse(text);
    if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string())
        throw FormatError("malformed engine text: no detector type");
    const std::string type = doc["type"].get<std::string>();
    if (type == windowed_package() + "WindowedKNNPelquine") {
        const json j = serial::read(text, type);
        expect_kind(j, "knn");
        const json& g = state::field(j, "grid");
        if (!g.is_object()) state::bad("the grid must be an object");
        // The ranges match those of the constructor, which is left to check that min_windows
        // exceeds k. Interval and interpolator come from the grid's state because that is where
        // they were written.
        auto d =
            std::make_shared<WindowedKNNPelquine>(state::number(j, "confidence"), state::integer(j, "k", 1, kMaxCount),
                                                  state::integer(j, "min_windows", 1, kMaxCount),
                                                  state::integer(g, "interval", 1,
                                                                 std::numeric_limits<std::int64_t>::max()),
                                                  state::integer(j, "window_size", 1, kMaxCount),
                                                  state::integer(j, "history_length", 1, kMaxCount),
                                                  interpolator_from(state::field(g, "interpolator")));
        // The values follow after construction, since the grid's capacity, which limits them,
        // comes from the history length and the window size.
        d->load_grid(g);
        return d;
    }
    if (type == windowed_package() + "WindowedResidualPelquine") {
        const json j = serial::read(text, type);
        expect_kind(j, "residual");
        const json& g = state::field(j, "grid");
        const json& model = state::field(j, "model");
        const json& judge = state::field(j, "judge");
        if (!g.is_object() || !model.is_string() || !judge.is_object()) state::bad("malformed residual detector");
        std::shared_ptr<Object> det;
        if (judge.contains("bound"))
            det = std::make_shared<BoundForecastingDetector>(state::number(judge, "bound"));
        else {
            const json& inner = state::field(judge, "detector");
            if (!inner.is_string()) state::bad("malformed inner detector");
            // An inner detector is built completely before the one around it, so each constructor
            // on the way out counts the finished chain below it and applies the limit to loaded
            // texts too.
            det = deserialize_detector(inner.get<std::string>(), state::flag(judge, "point_wise"));
        }
        auto d = std::make_shared<WindowedResidualPelquine>(state::integer(g, "interval", 1,
                                                                           std::numeric_limits<std::int64_t>::max()),
                                                            state::integer(j, "window_size", 1, kMaxCount),
                                                            interpolator_from(state::field(g, "interpolator")),
                                                            ForecastingModel::load(model.get<std::string>()), det);
        d->load_grid(g);
        return d;
    }
    throw FormatError("malformed engine text: not a windowed detector");
}

}  // namespace varnex::engine::forecasting
