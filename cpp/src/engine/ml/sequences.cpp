/*
 * Holds the results of sequence mining and finds a sequence in a series. The statistics
 * constructors check their input and derive their figures once, and the to_string methods nest the
 * text of the inner objects in that of the outer ones. SequenceMatcher walks the series once,
 * asking an item matcher about each item, and returns the observations that matched.
 */
#include "varnex/engine/ml/sequences.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "varnex/engine/errors.hpp"
#include "varnex/foundation/moments.hpp"
#include "varnex/foundation/number_text.hpp"

namespace varnex::engine::ml {

namespace {

std::string pkg(const char* rest) { return std::string(kEnginePackage) + rest; }

std::string number(double v) { return varnex::general_text(v, 6); }

// Decides whether a matcher's answer means a match: null, false, zero and the empty string do not,
// and a value of any other kind does, whatever it holds.
bool truthy(const Value& v) {
    if (v.is_null()) return false;
    if (v.is_bool()) return v.as_bool();
    if (v.is_number()) return v.to_double() != 0.0;
    if (v.is_string()) return !v.as_string().empty();
    return true;
}

}  // namespace

std::string ItemSetSequence::class_name() const { return pkg(".ml.sequence_mining.containers.ItemSetSequence"); }

std::string ItemSetSequence::to_string() const {
    std::string out = "[";
    for (std::size_t s = 0; s < itemsets.size(); ++s) {
        out += s ? ", {" : "{";
        for (std::size_t i = 0; i < itemsets[s].size(); ++i) out += (i ? ", " : "") + itemsets[s][i].to_string();
        out += "}";
    }
    return out + "]";
}

DurationStatistics::DurationStatistics(const std::vector<double>& durations) {
    count = static_cast<std::int64_t>(durations.size());
    if (durations.empty()) {
        // Without durations there is no extreme or mean, so all four figures are NaN while count
        // stays 0.
        min = max = mean = sd = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // Starting from the two infinities lets the first duration replace both bounds.
    min = std::numeric_limits<double>::infinity();
    max = -min;
    for (double d : durations) {
        // NaN has to be refused explicitly: it compares false with everything, so std::min and
        // std::max would pass over it unnoticed.
        if (!std::isfinite(d)) throw InvalidArgument("durations must be finite numbers");
        min = std::min(min, d);
        max = std::max(max, d);
    }
    // At unit magnitude: the sums neither overflow (durations near 1e308 gave an infinite mean)
    // nor underflow (subnormal durations gave a deviation of 0).
    const Moments m = moments(durations, false);
    mean = m.mean();
    sd = m.sd();
}

std::string DurationStatistics::class_name() const { return pkg(".ml.itemset_mining.containers.DurationStatistics"); }

std::string DurationStatistics::to_string() const {
    return "DurationStatistics(count=" + std::to_string(count) + ", min=" + number(min) + ", max=" + number(max) +
           ", mean=" + number(mean) + ", sd=" + number(sd) + ")";
}

DiscriminatoryStatistics::DiscriminatoryStatistics(std::int64_t sl, std::int64_t sr, std::int64_t ml, std::int64_t mr,
                                                   std::shared_ptr<const DurationStatistics> d)
    : size_left(sl), size_right(sr), matches_left(ml), matches_right(mr), durations(std::move(d)) {
    if (sl < 0 || sr < 0 || ml < 0 || mr < 0) throw InvalidArgument("sizes and match frequencies must be >= 0");
    // Together with the sign check this keeps both coverages within 0 and 1.
    if (ml > sl || mr > sr) throw InvalidArgument("a match frequency cannot exceed the size of its set");
    if (!durations) throw TypeMismatch("expected engine duration statistics");
    // An empty set gets coverage 0 instead of a division by zero.
    coverage_left = sl > 0 ? static_cast<double>(ml) / static_cast<double>(sl) : 0.0;
    coverage_right = sr > 0 ? static_cast<double>(mr) / static_cast<double>(sr) : 0.0;
    // Lift is the ratio of the coverages: 30 matches in 40 on the left and 10 in 40 on the right
    // give 0.75 / 0.25 = 3. With no match on the right it is infinite if the left has one, and NaN
    // if neither side has.
    if (coverage_right > 0)
        lift = coverage_left / coverage_right;
    else
        lift = coverage_left > 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
}

std::string DiscriminatoryStatistics::class_name() const {
    return pkg(".ml.itemset_mining.containers.DiscriminatoryStatistics");
}

std::string DiscriminatoryStatistics::to_string() const {
    return "DiscriminatoryStatistics(size_left=" + std::to_string(size_left) +
           ", size_right=" + std::to_string(size_right) + ", matches_left=" + std::to_string(matches_left) +
           ", matches_right=" + std::to_string(matches_right) + ", coverage_left=" + number(coverage_left) +
           ", coverage_right=" + number(coverage_right) + ", lift=" + number(lift) +
           ", durations=" + durations->to_string() + ")";
}

std::string DiscriminatorySubSequence::class_name() const {
    return pkg(".ml.sequence_mining.containers.DiscriminatorySubSequence");
}

std::string DiscriminatorySubSequence::to_string() const {
    return "DiscriminatorySubSequence(id=" + std::to_string(sequence_id) + ", sequence=" + sequence->to_string() +
           ", statistics=" + statistics->to_string() + ")";
}

std::string EqualityMatcher::class_name() const { return pkg(".ml.sequence_mining.functions.EqualityMatcher"); }

std::string SequenceMatcher::class_name() const {
    return pkg(list_values_ ? ".ml.sequence_mining.functions.PythonListMatcher"
                            : ".ml.sequence_mining.functions.PythonSingletonMatcher");
}

// Greedy search: each item set takes the earliest observation that fits after the one taken by the
// set before it. With plain equality, the sets {a}, {b} on the values a, c, b take the first and
// third observations. Returns null as soon as one set finds no place.
CollectionPtr SequenceMatcher::matches(const ItemSetSequence& sequence) const {
    const ObservationCollection& s = *series_;
    std::vector<std::int64_t> ticks;
    std::vector<Value> values;
    std::size_t pos = 0;
    for (const auto& set : sequence.itemsets) {
        bool found = false;
        // The increment also runs after a hit, before found ends the loop, so the next set starts
        // one observation later and two sets never share one.
        for (; pos < s.size() && !found; ++pos) {
            const Value v = s.value(pos);
            const auto list = list_values_ ? v.object_as<List>() : nullptr;
            auto has = [&](const Value& item) {
                // Without a list, in singleton mode or when the value is not a List, the item is
                // tested against the value itself.
                if (!list) return truthy(item_matcher_->apply(item, v));
                const std::vector<Value> xs = list->values();  // a Python matcher may change the list
                for (const auto& x : xs)
                    if (truthy(item_matcher_->apply(item, x))) return true;
                return false;
            };
            // All items of the set must match within this one observation; an empty set therefore
            // accepts the next observation, whatever its value.
            bool all = true;
            for (const auto& item : set)
                if (!has(item)) {
                    all = false;
                    break;
                }
            if (all) {
                found = true;
                ticks.push_back(s.tick(pos));
                values.push_back(v);
            }
        }
        if (!found) return nullptr;
    }
    return ObservationCollection::from_values(std::move(ticks), std::move(values), s.trs());
}

}  // namespace varnex::engine::ml
