// The writer of keyed series.
#include "varnex/engine/streaming/writer.hpp"

#include <utility>

#include "varnex/engine/core/files.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"

namespace varnex::engine::streaming {

std::string MultiTimeSeriesWriter::class_name() const {
    return std::string(kEnginePackage) + ".streaming.io.MultiTimeSeriesWriter";
}

void MultiTimeSeriesWriter::encode_value(collections::UnaryFn f) {
    const ObjectLock lock(mu_);
    value_encoder_ = std::move(f);
}

void MultiTimeSeriesWriter::encode_key(collections::UnaryFn f) {
    const ObjectLock lock(mu_);
    key_encoder_ = std::move(f);
}

std::vector<std::pair<Value, Value>> MultiTimeSeriesWriter::options() const {
    const ObjectLock lock(mu_);
    return options_;
}

void MultiTimeSeriesWriter::option(const Value& key, Value value) {
    // Comparing keys that are Python objects runs their __eq__, which may set options of this
    // writer on the same thread (the lock is recursive): the walk holds a copy of the key it
    // compares and finds the entry by its position (options are only appended), and the value
    // replaced is released without the lock (its __del__ is a caller's code too).
    Value replaced;  // released after the lock
    const ObjectLock lock(mu_);
    for (std::size_t i = 0; i < options_.size(); ++i) {
        const Value k = options_[i].first;
        if (k == key) {
            replaced = std::exchange(options_[i].second, std::move(value));
            return;
        }
    }
    options_.emplace_back(key, std::move(value));
}

std::string MultiTimeSeriesWriter::object_text() const {
    using nlohmann::json;
    collections::UnaryFn value_encoder, key_encoder;
    std::vector<std::pair<Value, Value>> opts;
    {
        const ObjectLock lock(mu_);
        value_encoder = value_encoder_, key_encoder = key_encoder_, opts = options_;
    }
    json series = json::array();
    auto body = [&] {
        for (const auto& [key, ts] : series_->entries()) {
            CollectionPtr c = ts->materialize();
            json ticks = json::array(), values = json::array();
            for (std::size_t i = 0; i < c->size(); ++i) {
                ticks.push_back(c->tick(i));
                const Value v = c->value(i);
                values.push_back(serial::value_to_json(value_encoder.f ? value_encoder.f->apply(v) : v));
            }
            series.push_back(json{{"key", serial::value_to_json(key_encoder.f ? key_encoder.f->apply(key) : key)},
                                  {"ticks", std::move(ticks)},
                                  {"values", std::move(values)}});
        }
    };
    const collections::GatePtr& gate = value_encoder.gate ? value_encoder.gate : key_encoder.gate;
    collections::gated(gate, body);
    json options = json::array();
    for (const auto& [k, v] : opts)
        options.push_back(json::array({serial::value_to_json(k), serial::value_to_json(v)}));
    return serial::write(class_name(), json{{"options", std::move(options)}, {"series", std::move(series)}});
}

void MultiTimeSeriesWriter::object_file(const std::string& path) const {
    check_path(path);
    replace_file(path, object_text(), "the object file");
}

}  // namespace varnex::engine::streaming
