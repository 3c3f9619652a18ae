// Data curation: windows of keyed series cut around anchor observations, written as one JSON text
//   {"key_and_vector": [{"key": k, "label": ..., "feature": ...}, ...]}
// for the training and prediction windows of the library's models.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/core/callbacks.hpp"
#include "varnex/engine/core/series.hpp"

namespace varnex::engine::ml {

// A range of a segment: the observations whose offset from the segment start (anchor tick minus
// the left delta) lies in [first, last], inclusive. Offsets may be fractional.
struct OffsetRange {
    double first = 0.0;
    double last = 0.0;
};

// What one call cuts.
struct CurationRequest {
    std::shared_ptr<const MultiTimeSeries> data;
    std::shared_ptr<const MultiTimeSeries> labels;  // null: the data series serve as labels
    std::shared_ptr<const FilterFunction> anchor;   // null: every observation passes
    double left_delta = 0.0;
    double right_delta = 0.0;
    std::optional<OffsetRange> label_range;                       // none: a simple label (the segment's class)
    std::optional<OffsetRange> feature_range;                     // none: the whole segment
    std::shared_ptr<const collections::Reducer> label_reducer;    // null: the window itself
    std::shared_ptr<const collections::Reducer> feature_reducer;  // null: the window itself
};

// Sampling of labelled segments (`prepare*`).
struct Sampling {
    double pos_perc = 1.0;
    double neg_perc = 0.05;
    bool with_replacement = false;
};

// Prediction windows: the anchors are the observations of the label series (the data series when
// there is none) that the anchor filter accepts; every anchor gives one record, segments at the
// edges included. Requires a label range.
std::string prepare_predictions(const CurationRequest& request);

// Labelled training windows: every observation of the label series is an anchor, positive when the
// filter accepts it; the shares of positive and negative segments are drawn with a fixed seed, and
// without `with_replacement` no two taken segments of a key overlap.
std::string prepare(const CurationRequest& request, const Sampling& sampling);

// The JSON text of a value as data curation writes it: integers as integers, doubles in the
// shortest form that reads back to the same double with a decimal point kept ("1.0"), NaN and the
// infinities as NaN, Infinity, -Infinity; lists as arrays, maps as objects with text keys.
void append_json(std::string& out, const Value& v);

}  // namespace varnex::engine::ml
