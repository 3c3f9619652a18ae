// The writer of keyed series: encoders, options, an object file in the engine text, or a caller's
// keyed write format.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/core/object_lock.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine::streaming {

class MultiTimeSeriesWriter : public Object {
public:
    explicit MultiTimeSeriesWriter(std::shared_ptr<const MultiTimeSeries> series) : series_(std::move(series)) {}
    std::string class_name() const override;
    std::string to_string() const override { return class_name(); }

    // The encoders and options may be set from one thread while another writes the text (Python
    // hands the writer to any thread, and writing lets go of the GIL): they are held under the
    // writer's lock, and the text is written from a copy of them.
    void encode_value(collections::UnaryFn f);
    void encode_key(collections::UnaryFn f);
    // Sets an option (a later value of a key replaces the earlier one; keys keep their first order).
    void option(const Value& key, Value value);

    std::vector<std::pair<Value, Value>> options() const;
    const std::shared_ptr<const MultiTimeSeries>& series() const { return series_; }

    // The engine text of the observations: keys and values through the encoders when set, plain
    // values otherwise (TypeMismatch for a value that is no plain data).
    std::string object_text() const;
    // Writes object_text() to `path`, replacing a file there only once the whole text is written
    // (replace_file; StateError when the file cannot be written).
    void object_file(const std::string& path) const;

private:
    std::shared_ptr<const MultiTimeSeries> series_;
    mutable ObjectMutex mu_;
    collections::UnaryFn value_encoder_, key_encoder_;
    std::vector<std::pair<Value, Value>> options_;
};

}  // namespace varnex::engine::streaming
