/*
 * Turns values and observation collections into JSON text and back. Writers build a state tree
 * that write() wraps in an envelope with format, version and type; read() parses the text, checks
 * nesting depth and envelope, and hands back the state. The readers then check kinds and ranges
 * before building objects, and report malformed text as FormatError through bad(). Values recurse
 * through value_to_json and value_from_json, which must stay mirror images of each other.
 */
#include "varnex/engine/core/serial.hpp"

#include <clocale>
#include <cmath>
#include <utility>
#include <vector>

#include "varnex/engine/errors.hpp"

namespace varnex::engine::serial {

using nlohmann::json;

// JSON numbers cannot express NaN or infinity, so these become a small object such as {"double":
// "NaN"}, which double_of_json recognises.
json double_to_json(double d) {
    if (std::isnan(d)) return json{{"double", "NaN"}};
    if (std::isinf(d)) return json{{"double", d > 0 ? "Infinity" : "-Infinity"}};
    return json(d);
}

// Accepts integers as well, so 3 reads as 3.0. The object form must hold the one field "double"
// with one of the three known words; anything else gives nullopt and leaves the error to the
// caller.
std::optional<double> double_of_json(const json& j) {
    if (j.is_number()) return j.get<double>();
    if (j.is_object() && j.size() == 1 && j.contains("double") && j["double"].is_string()) {
        const auto& s = j["double"].get_ref<const std::string&>();
        if (s == "NaN") return std::nan("");
        if (s == "Infinity") return INFINITY;
        if (s == "-Infinity") return -INFINITY;
    }
    return std::nullopt;
}

namespace {

[[noreturn]] void bad(const std::string& what) { throw FormatError("malformed engine text: " + what); }

// The result refers into `obj`, so it must not outlive that tree.
const json& field(const json& obj, const char* name) {
    if (!obj.is_object() || !obj.contains(name)) bad(std::string("missing field '") + name + "'");
    return obj.at(name);
}

// A JSON integer within the 64-bit signed range.
bool is_int64(const json& j) {
    // The parser stores non-negative integers as unsigned, so they can exceed INT64_MAX. Testing
    // that first keeps a later get<std::int64_t>() from wrapping to a negative number.
    if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    return j.is_number_integer();
}

std::int64_t int_field(const json& obj, const char* name) {
    const json& f = field(obj, name);
    if (!is_int64(f)) bad(std::string("field '") + name + "' is not a 64-bit integer");
    return f.get<std::int64_t>();
}

// Start instants the engine itself can produce (years 0000 to 9999, with any offset), with room
// for the offset so that printing the instant cannot overflow.
constexpr std::int64_t kMaxStartMicros = 400000000000000000LL;

double double_from_json(const json& j) {
    if (const auto d = double_of_json(j)) return *d;
    bad("expected a number");
}

// Bytes of a bool column are written as true or false, and doubles go through double_to_json to
// keep NaN and infinity; the reader relies on both forms.
template <class T>
json buffer_to_json(const Buffer<T>& b) {
    json arr = json::array();
    for (std::size_t i = 0; i < b.size; ++i) {
        if constexpr (std::is_same_v<T, double>) {
            arr.push_back(double_to_json(b[i]));
        } else if constexpr (std::is_same_v<T, Value>) {
            arr.push_back(value_to_json(b[i]));
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
            arr.push_back(b[i] != 0);
        } else {
            arr.push_back(b[i]);
        }
    }
    return arr;
}

// Deepest JSON nesting a text the engine writes can hold: every level of value or model
// nesting (bounded by NestingGuard) takes at most four JSON levels, plus the envelope.
constexpr std::size_t kMaxJsonDepth = 4 * static_cast<std::size_t>(NestingGuard::kMaxDepth) + 16;

// Refuses a document nested deeper than kMaxJsonDepth, wherever the nesting is (in fields a
// reader knows or not); walks the tree with an explicit stack.
void check_depth(const json& doc) {
    // The document itself counts as level 1, and the limit applies to arrays and objects, not to
    // scalars inside them.
    std::vector<std::pair<const json*, std::size_t>> stack{{&doc, 1}};
    while (!stack.empty()) {
        // Copies the entry before pop_back; a reference would dangle once the entry is removed.
        const auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        if (depth > kMaxJsonDepth) bad("nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
}

}  // namespace

// Refuses fields outside `known`, but does not ask that the known ones be present; field() reports
// a missing one when it is read.
void only_fields(const json& obj, std::initializer_list<const char*> known, const std::string& where) {
    if (!obj.is_object()) bad(where + " is not an object");
    for (const auto& item : obj.items()) {
        bool found = false;
        for (const char* name : known) found = found || item.key() == name;
        if (!found) bad("unknown field '" + item.key() + "' in " + where);
    }
}

// dump() throws when a string in the state is not valid UTF-8.
std::string write(const std::string& type, const json& state) {
    return json{{"format", kFormat}, {"version", kVersion}, {"type", type}, {"state", state}}.dump();
}

// Parsing is told not to throw, so malformed text comes back as a discarded value, and callers
// must test is_discarded() before using the result.
json parse(const std::string& text, bool ignore_comments) {
    // The JSON reader hands its numbers to strtod with the '.' replaced by the first byte of the
    // locale's decimal point: under a locale whose decimal point takes two bytes (U+066B, as in
    // ps_AF) 1.5 would read as 1. The text is read under the C locale, on this thread alone.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // The destructor puts the thread's previous locale back even if parsing throws. If the C
    // locale could not be created, nothing is switched and `previous` stays null, so nothing is
    // restored.
    struct Restore {
        locale_t previous;
        ~Restore() {
            if (previous) uselocale(previous);
        }
    } restore{c_locale ? uselocale(c_locale) : locale_t{}};
    return json::parse(text, nullptr, false, ignore_comments);
}

json read(const std::string& text, const std::string& expected_type) {
    json doc = parse(text);
    if (doc.is_discarded()) bad("not JSON");
    // Comes before anything recursive touches the tree, as value_from_json will do with the state.
    check_depth(doc);
    only_fields(doc, {"format", "version", "type", "state"}, "the envelope");
    const json& fmt = field(doc, "format");
    if (!fmt.is_string() || fmt.get<std::string>() != kFormat) bad("unknown format");
    const std::int64_t version = int_field(doc, "version");
    if (version < 1 || version > kVersion) bad("unsupported version " + std::to_string(version));
    const json& type = field(doc, "type");
    if (!type.is_string() || type.get<std::string>() != expected_type)
        bad("expected an object of type " + expected_type);
    // Called for its check alone: a missing state becomes a FormatError here instead of the JSON
    // library's own exception from at() below.
    field(doc, "state");
    // Moved out, not copied: copying a JSON tree recurses, and the state may be nested deeply.
    return std::move(doc.at("state"));
}

json value_to_json(const Value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_bool()) return v.as_bool();
    if (v.is_int()) return v.as_int();
    if (v.is_double()) return double_to_json(v.as_double());
    if (v.is_string()) return v.as_string();
    // Taken after the scalar cases, so just lists, maps and other objects count as a nesting
    // level.
    NestingGuard guard;
    if (auto list = v.object_as<List>()) {
        json arr = json::array();
        for (const auto& x : list->values()) arr.push_back(value_to_json(x));
        return arr;
    }
    // JSON object keys must be strings while map keys can be other values, so a map is written as
    // pairs: 1 -> "a" becomes {"map": [[1, "a"]]}. The wrapper also tells a map from a list.
    if (auto map = v.object_as<Map>()) {
        json arr = json::array();
        for (const auto& [k, x] : map->entries()) arr.push_back(json::array({value_to_json(k), value_to_json(x)}));
        return json{{"map", arr}};
    }
    throw TypeMismatch("cannot serialise a value of class " + v.as_object()->class_name());
}

// The inverse of value_to_json: arrays become Lists, and the two object forms a double or a Map.
// Other objects are refused.
Value value_from_json(const json& j) {
    if (j.is_null()) return Value();
    if (j.is_boolean()) return Value(j.get<bool>());
    // Comes before the general number case so that integers stay integers. One from 2^63 to 2^64 -
    // 1 is refused rather than rounded to a double.
    if (j.is_number_integer()) {
        if (!is_int64(j)) bad("an integer value lies outside the 64-bit range");
        return Value(j.get<std::int64_t>());
    }
    if (j.is_number()) return Value(j.get<double>());
    if (j.is_string()) return Value(j.get<std::string>());
    NestingGuard guard;
    if (j.is_array()) {
        auto list = std::make_shared<List>();
        for (const auto& x : j) list->items.push_back(value_from_json(x));
        return Value(list);
    }
    // Goes by the presence of "double" alone; double_from_json then refuses extra fields or
    // unknown words.
    if (j.is_object() && j.contains("double")) return Value(double_from_json(j));
    if (j.is_object() && j.size() == 1 && j.contains("map") && j["map"].is_array()) {
        auto map = std::make_shared<Map>();
        for (const auto& e : j["map"]) {
            if (!e.is_array() || e.size() != 2) bad("a map entry is not a [key, value] pair");
            map->put(value_from_json(e[0]), value_from_json(e[1]));
        }
        return Value(map);
    }
    bad("unrecognised value");
}

std::string write_collection(const ObservationCollection& c) {
    json state;
    // ticks() writes out a tick range if there is one, so such a collection is stored tick by tick
    // and read back with a plain buffer.
    state["ticks"] = buffer_to_json(c.ticks());
    state["keyed"] = c.keyed();
    state["buffer_backed"] = c.buffer_backed();
    if (c.trs())
        state["trs"] = {{"granularity_ms", c.trs()->granularity_ms},
                        {"start_epoch_micros", c.trs()->start_epoch_micros},
                        {"offset_seconds", c.trs()->offset_seconds}};
    else
        state["trs"] = nullptr;
    json cols = json::array();
    for (const auto& [key, col] : c.keyed_columns()) {
        // Indexed by the position of the alternative in `data`, so the order must follow the
        // variant, and the names must match those read_collection compares with.
        static const char* kTypes[] = {"bool", "int64", "float64", "value"};
        json jc{{"key", value_to_json(key)}, {"vector_length", col.vector_length}, {"type", kTypes[col.data.index()]}};
        jc["data"] = std::visit([](const auto& b) { return buffer_to_json(b); }, col.data);
        cols.push_back(std::move(jc));
    }
    state["columns"] = std::move(cols);
    return write(c.class_name(), state);
}

// Reads the ticks first, because their count n fixes how much data each column must hold. The
// collection is then built by the factory that fits the keyed and buffer_backed flags.
CollectionPtr read_collection(const std::string& text) {
    const json state = read(text, std::string(kEnginePackage) + ".core.timeseries.BoundTimeSeries");
    const json& jt = field(state, "ticks");
    if (!jt.is_array()) bad("'ticks' is not an array");
    std::vector<std::int64_t> ticks;
    ticks.reserve(jt.size());
    for (const auto& t : jt) {
        if (!is_int64(t)) bad("a time tick is not a 64-bit integer");
        ticks.push_back(t.get<std::int64_t>());
    }
    const std::size_t n = ticks.size();
    TRSPtr trs;
    const json& jtrs = field(state, "trs");
    if (!jtrs.is_null()) {
        const std::int64_t off = int_field(jtrs, "offset_seconds");
        // 64800 seconds are 18 hours. The check also makes the cast to int32 below lossless.
        if (off < -64800 || off > 64800) bad("offset out of range");
        const std::int64_t granularity = int_field(jtrs, "granularity_ms");
        const std::int64_t start = int_field(jtrs, "start_epoch_micros");
        if (granularity <= 0) bad("the granularity is not a positive number of milliseconds");
        if (start < -kMaxStartMicros || start > kMaxStartMicros) bad("start instant out of range");
        trs = std::make_shared<TRS>(granularity, start, static_cast<std::int32_t>(off));
    }
    const json& keyed = field(state, "keyed");
    const json& backed = field(state, "buffer_backed");
    const json& jcols = field(state, "columns");
    if (!keyed.is_boolean() || !backed.is_boolean() || !jcols.is_array()) bad("wrong field kinds");
    // The unkeyed paths below take cols.front(), so the column must exist.
    if (!keyed.get<bool>() && jcols.size() != 1) bad("an unkeyed collection has exactly one column");
    ObservationCollection::KeyedColumns cols;
    for (const auto& jc : jcols) {
        const std::int64_t m = int_field(jc, "vector_length");
        const json& type = field(jc, "type");
        const json& data = field(jc, "data");
        // A negative length must be refused before the cast to size_t, and the limit of 2^24 keeps
        // n * w from wrapping for realistic tick counts.
        if (m < 0 || m > (1 << 24) || !type.is_string() || !data.is_array()) bad("malformed column");
        const std::size_t w = m == 0 ? 1 : static_cast<std::size_t>(m);
        // Three ticks with vector_length 2 need 6 values. Lengths 0 and 1 both need one per tick,
        // but 0 means plain values and 1 lists of one.
        if (data.size() != n * w) bad("a column does not have one value per time tick");
        Column col;
        col.vector_length = static_cast<std::size_t>(m);
        const std::string t = type.get<std::string>();
        // Goes through double_from_json, so whole numbers and the NaN and infinity objects are
        // accepted too.
        if (t == "float64") {
            std::vector<double> v;
            for (const auto& x : data) v.push_back(double_from_json(x));
            col.data = Buffer<double>::own(std::move(v));
        } else if (t == "int64") {
            std::vector<std::int64_t> v;
            for (const auto& x : data) {
                if (!is_int64(x)) bad("an int64 column holds a value that is not a 64-bit integer");
                v.push_back(x.get<std::int64_t>());
            }
            col.data = Buffer<std::int64_t>::own(std::move(v));
        } else if (t == "bool") {
            std::vector<std::uint8_t> v;
            for (const auto& x : data) {
                if (!x.is_boolean()) bad("a bool column holds a non-boolean");
                v.push_back(x.get<bool>() ? 1 : 0);
            }
            col.data = Buffer<std::uint8_t>::own(std::move(v));
        } else if (t == "value") {
            std::vector<Value> v;
            for (const auto& x : data) v.push_back(value_from_json(x));
            col.data = Buffer<Value>::own(std::move(v));
        } else {
            bad("unknown column type '" + t + "'");
        }
        cols.emplace_back(value_from_json(field(jc, "key")), std::move(col));
    }
    // from_values takes one plain column of Values, so a text that claims this form with keys,
    // vectors or another type (index 3 is "value") is refused before std::get.
    if (!backed.get<bool>()) {
        if (keyed.get<bool>() || cols.front().second.vector_length != 0 || cols.front().second.data.index() != 3)
            bad("a value-backed collection has one column of values");
        const auto& b = std::get<Buffer<Value>>(cols.front().second.data);
        // This factory sorts unordered ticks, while the buffer-backed calls below pass true for
        // iat_given and so throw InvalidArgument on them.
        return ObservationCollection::from_values(std::move(ticks), std::vector<Value>(b.data, b.data + b.size), trs);
    }
    auto tick_buffer = Buffer<std::int64_t>::own(std::move(ticks));
    // The key stored with an unkeyed column is dropped; from_buffers puts a null key in its place.
    if (!keyed.get<bool>())
        return ObservationCollection::from_buffers(std::move(tick_buffer), std::move(cols.front().second), true, trs);
    return ObservationCollection::from_keyed_buffers(std::move(tick_buffer), std::move(cols), true, trs);
}

}  // namespace varnex::engine::serial
