// Holders of sequence- and item-set-mining results (item-set sequences, duration statistics,
// discriminatory statistics and sub-sequences) and the matchers of an item-set sequence against a
// series. Nothing here mines: the holders are built from given values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varnex/engine/core/callbacks.hpp"
#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine::ml {

// An ordered sequence of item sets, each an ordered collection of items.
class ItemSetSequence : public Object {
public:
    explicit ItemSetSequence(std::vector<std::vector<Value>> sets) : itemsets(std::move(sets)) {}
    std::string class_name() const override;
    std::string to_string() const override;  // [{a, b}, {}, {c}]
    std::vector<std::vector<Value>> itemsets;
};

// Count, least, greatest, mean and population standard deviation of match durations.
class DurationStatistics : public Object {
public:
    explicit DurationStatistics(const std::vector<double>& durations);
    std::string class_name() const override;
    std::string to_string() const override;
    std::int64_t count = 0;
    double min = 0.0, max = 0.0, mean = 0.0, sd = 0.0;  // NaN without durations
};

// Statistics of a discriminatory item set or sub-sequence between a left and a right set of
// sequences: coverage = binary-match frequency / size per side (0 for an empty side), lift =
// coverage left / coverage right (infinite when only the right coverage is 0, NaN when both are).
class DiscriminatoryStatistics : public Object {
public:
    DiscriminatoryStatistics(std::int64_t size_left, std::int64_t size_right, std::int64_t matches_left,
                             std::int64_t matches_right, std::shared_ptr<const DurationStatistics> durations);
    std::string class_name() const override;
    std::string to_string() const override;
    std::int64_t size_left, size_right, matches_left, matches_right;
    double coverage_left, coverage_right, lift;
    std::shared_ptr<const DurationStatistics> durations;
};

class DiscriminatorySubSequence : public Object {
public:
    DiscriminatorySubSequence(std::int64_t id, std::shared_ptr<const ItemSetSequence> seq,
                              std::shared_ptr<const DiscriminatoryStatistics> stats)
        : sequence_id(id), sequence(std::move(seq)), statistics(std::move(stats)) {}
    std::string class_name() const override;
    std::string to_string() const override;
    std::int64_t sequence_id;
    std::shared_ptr<const ItemSetSequence> sequence;
    std::shared_ptr<const DiscriminatoryStatistics> statistics;
};

// Items are equal by value (numbers across kinds, lists structurally).
class EqualityMatcher : public Object, public BinaryFunction {
public:
    std::string class_name() const override;
    std::string to_string() const override { return "EqualityMatcher"; }
    Value apply(const Value& a, const Value& b) const override { return Value(a == b); }
};

// Matches item-set sequences against a series. An item set matches an observation when each of its
// items matches (by the item matcher, called (set item, value item)) one of the observation's items:
// the elements of a list value for the list matcher, the value itself for the singleton matcher.
// The sequence matches when its item sets match observations at increasing positions; the earliest
// such observations are the match.
class SequenceMatcher : public Object {
public:
    SequenceMatcher(std::shared_ptr<const BinaryFunction> item_matcher, CollectionPtr series, bool list_values)
        : item_matcher_(std::move(item_matcher)), series_(std::move(series)), list_values_(list_values) {}
    std::string class_name() const override;
    // The matched observations, or null when the sequence does not match.
    CollectionPtr matches(const ItemSetSequence& sequence) const;

private:
    std::shared_ptr<const BinaryFunction> item_matcher_;
    CollectionPtr series_;
    bool list_values_;
};

}  // namespace varnex::engine::ml
