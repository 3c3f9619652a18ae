// The engine's serialised text: a versioned JSON envelope around an object's state.
//   {"format": "varnex-engine", "version": 1, "type": "<class>", "state": {...}}
// Readers check every field and throw InvalidArgument naming what is wrong.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine::serial {

inline constexpr int kVersion = 1;
inline constexpr const char* kFormat = "varnex-engine";

std::string write(const std::string& type, const nlohmann::json& state);
// The JSON document of `text`, or a discarded value when it is no JSON (comments are skipped
// when `ignore_comments`). Numbers are read as the C locale writes them, whatever the locale
// of the process or thread.
nlohmann::json parse(const std::string& text, bool ignore_comments = false);
// The state of a text written for `expected_type`. The envelope may hold only its four fields,
// and the document no deeper nesting than the engine writes.
nlohmann::json read(const std::string& text, const std::string& expected_type);
// Refuses (InvalidArgument naming `where`) an object holding a field not in `known`.
void only_fields(const nlohmann::json& obj, std::initializer_list<const char*> known, const std::string& where);

// Values: null, booleans, integers, doubles (non-finite as {"double": "NaN"|"Infinity"|"-Infinity"}),
// strings, lists (arrays) and maps ({"map": [[key, value], ...]}). Other objects are refused.
nlohmann::json value_to_json(const Value& v);
Value value_from_json(const nlohmann::json& j);
// A double as values hold it (a number, or the object above when it is not finite), and back: the
// double such a JSON value holds, or nothing for any other JSON value.
nlohmann::json double_to_json(double d);
std::optional<double> double_of_json(const nlohmann::json& j);

std::string write_collection(const ObservationCollection& c);
CollectionPtr read_collection(const std::string& text);

}  // namespace varnex::engine::serial
