/*
 * Cuts windows out of time series around anchor observations and writes them as one JSON-style
 * text of key, label and feature records. Both entry points check the request, pair each key's
 * data with its label series, and let parallel workers fill one string per key, which are then
 * joined in key order. Anchors are observations of the label series, or of the data itself when no
 * labels are given. Predictions keep each anchor that passes the test; the sampled form draws
 * shares of passing and failing anchors from a generator seeded by the key.
 */
#include "varnex/engine/ml/data_curation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/common.hpp"

namespace varnex::engine::ml {

namespace {

// Seed of the sampling of a key: kCurationSeed mixed with a digest of the key (key_seed).
constexpr std::uint64_t kCurationSeed = 0x43757261746530ULL;

// NaN and the infinities are written as bare words, which strict JSON does not have, so a reader
// of this text must accept them.
void append_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double;
    // that takes at most 24 characters, so the buffer suffices.
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
    // Keeps whole doubles distinct from integers: 3.0 comes out of to_chars as "3" and becomes
    // "3.0", while "1e+22" already has its exponent and stays.
    if (std::find_if(buf, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr) out += ".0";
}

void append_int(std::string& out, std::int64_t i) {
    // The longest 64-bit integer text, that of the minimum, has 20 characters.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

void append_string(std::string& out, const std::string& s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        // Where char is signed, bytes of 0x80 and above would be negative and pass the c < 0x20
        // test, so UTF-8 text would be escaped as control characters.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// One column row (scalar or vector) straight from a numeric buffer.
template <class T>
void append_row(std::string& out, const Buffer<T>& b, std::size_t row, std::size_t width) {
    // Writes one element by its buffer type; what is neither double nor 64-bit integer is a flag
    // and becomes true or false.
    auto one = [&](T x) {
        if constexpr (std::is_same_v<T, double>)
            append_double(out, x);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            append_int(out, x);
        else
            out += x ? "true" : "false";
    };
    if (width == 0) {
        one(b[row]);
        return;
    }
    out += '[';
    for (std::size_t k = 0; k < width; ++k) {
        if (k) out += ',';
        // Vector rows lie one after another in the buffer: with width 3, row 2 covers elements 6
        // to 8.
        one(b[row * width + k]);
    }
    out += ']';
}

// The values of observations [first, last) of `c` as a JSON array.
void append_window(std::string& out, const ObservationCollection& c, std::size_t first, std::size_t last) {
    out += '[';
    bool done = false;
    if (c.buffer_backed() && !c.keyed()) {
        const Column& col = c.column();
        if (col.is_numeric()) {
            std::visit(
                [&](const auto& b) {
                    using T = std::decay_t<decltype(*b.data)>;
                    // std::visit compiles this lambda for each buffer type of the column; the test
                    // drops the row loop for buffers of Value, whose elements are written one by
                    // one through append_json further down.
                    if constexpr (!std::is_same_v<T, Value>) {
                        for (std::size_t i = first; i < last; ++i) {
                            if (i > first) out += ',';
                            append_row(out, b, i, col.vector_length);
                        }
                    }
                },
                col.data);
            done = true;
        }
    }
    if (!done)
        for (std::size_t i = first; i < last; ++i) {
            if (i > first) out += ',';
            append_json(out, c.value(i));
        }
    out += ']';
}

using Bound = long double;  // exact for every 64-bit tick, and takes fractional deltas

// One key with its series; data and labels are the same collection when the request has no labels.
struct KeyInput {
    Value key;
    CollectionPtr data, labels;
};

std::vector<KeyInput> key_inputs(const CurationRequest& r) {
    if (!r.data) throw TypeMismatch("data curation needs a data multi-series");
    auto data = materialize_all(*r.data);
    std::vector<std::pair<Value, CollectionPtr>> labels;
    if (r.labels) labels = materialize_all(*r.labels);
    // The label series by key, keys compared as the keyed tables compare them (every NaN one key).
    std::unordered_map<Value, std::size_t, ValueHash, KeyEqual> label_of;
    label_of.reserve(labels.size());
    // emplace leaves an existing entry alone, so the first of several label series with equal keys
    // is the one used.
    for (std::size_t i = 0; i < labels.size(); ++i) label_of.emplace(labels[i].first, i);
    std::vector<KeyInput> out;
    out.reserve(data.size());
    for (auto& [key, coll] : data) {
        CollectionPtr lab = coll;
        if (r.labels) {
            // A label series of the same key comes first; failing that, a sole label series serves
            // every key, and with any other number of series the key is an error.
            auto it = label_of.find(key);
            if (it != label_of.end())
                lab = labels[it->second].second;
            else if (labels.size() == 1)
                lab = labels.front().second;
            else
                throw NotFound("the label series hold no series for the key " + key.to_string());
        }
        out.push_back({key, coll, lab});
    }
    return out;
}

// Seed of the sampling of `key`: the FNV-1a digest of its text, so that a key draws the same
// windows wherever it stands among the keys and whichever other keys the collection holds. Keys
// that the keyed tables take as one (numbers by value across kinds, every NaN) get one seed.
std::uint64_t key_seed(const Value& key) {
    std::string text;
    if (key.is_int()) {
        // The prefixes keep kinds apart, so the number 1 and the string "1" hash different texts.
        text = "n:" + std::to_string(key.as_int());
    } else if (key.is_number()) {
        // A whole double takes the text of the integer, so 3 and 3.0 both give "n:3". The 9.2e18
        // limit lies just below 2^63, which keeps the cast to a 64-bit integer in range.
        const double d = key.to_double();
        if (std::isnan(d))
            text = "n:nan";
        else if (d == std::trunc(d) && std::fabs(d) < 9.2e18)
            text = "n:" + std::to_string(static_cast<std::int64_t>(d));
        else
            text = "n:" + key.to_string();
    } else {
        text = (key.is_string() ? "s:" : "o:") + key.to_string();
    }
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        // The order of xor and multiply is part of the digest; swapping them would change the
        // seeds and with them the windows drawn for a given key.
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return kCurationSeed ^ h;
}

void check_request(const CurationRequest& r) {
    auto delta = [](double d, const char* what) {
        // The finite test is needed beside the sign test because NaN < 0 is false.
        if (!std::isfinite(d) || d < 0) throw InvalidArgument(std::string(what) + " must be a finite number >= 0");
    };
    delta(r.left_delta, "left_delta");
    delta(r.right_delta, "right_delta");
    auto range = [](const std::optional<OffsetRange>& o, const char* what) {
        if (!o) return;
        if (!std::isfinite(o->first) || !std::isfinite(o->last))
            throw InvalidArgument(std::string(what) + " must hold finite offsets");
        // Equal ends pass: such a range covers a single offset.
        if (o->first > o->last) throw InvalidArgument(std::string(what) + " starts after it ends");
    };
    range(r.label_range, "the label range");
    range(r.feature_range, "the feature range");
}

// Writes the record of the anchor at tick t. `label_class` is the simple label (or -1 for a window).
void append_record(std::string& out, const CurationRequest& r, const KeyInput& in, std::int64_t t, int label_class) {
    // The window includes both ends: t = 100 with left_delta 10 and right_delta 5 covers ticks 90
    // to 105.
    const Bound start = static_cast<Bound>(t) - r.left_delta;
    const Bound end = static_cast<Bound>(t) + r.right_delta;
    auto window = [&](const ObservationCollection& c, const std::optional<OffsetRange>& range,
                      const std::shared_ptr<const collections::Reducer>& reducer) {
        Bound lo = start, hi = end;
        // Offsets count from the start of the window, not from the anchor, and are clipped to it.
        // For a window of 90 to 105, {0, 4} selects 90 to 94 and {12, 30} selects 102 to 105.
        if (range) {
            lo = std::max(lo, start + range->first);
            hi = std::min(hi, start + range->last);
        }
        // A range wholly past the window leaves lo above hi, which yields the empty positions {0,
        // 0}; without a reducer the result is then [].
        const auto [b, e] = tick_positions(c, lo, hi);
        if (reducer)
            append_json(out, reducer->reduce(*c.slice(b, e - b)));
        else
            append_window(out, c, b, e);
    };
    if (!out.empty()) out += ',';
    out += "{\"key\":";
    append_json(out, in.key);
    out += ",\"label\":";
    if (label_class >= 0)
        out += label_class ? '1' : '0';
    else
        window(*in.labels, r.label_range, r.label_reducer);
    out += ",\"feature\":";
    window(*in.data, r.feature_range, r.feature_reducer);
    out += '}';
}

std::string assemble(const std::vector<std::string>& parts) {
    // Room for the 21 characters of the wrapper; each part adds one more for its comma.
    std::size_t total = 24;
    for (const auto& p : parts) total += p.size() + 1;
    std::string out;
    out.reserve(total);
    out += "{\"key_and_vector\":[";
    bool first = true;
    for (const auto& p : parts) {
        // A key without records leaves its part empty, and joining it would put a stray comma in
        // the array.
        if (p.empty()) continue;
        if (!first) out += ',';
        out += p;
        first = false;
    }
    out += "]}";
    return out;
}

// Takes up to `want` of `candidates` (positions into `ticks`) in their order, skipping those whose
// segment overlaps a taken one when `overlap_allowed` is false.
void take(const std::vector<std::size_t>& candidates, std::size_t want, std::span<const std::int64_t> ticks, Bound span,
          bool overlap_allowed, std::set<std::int64_t>& taken_ticks, std::vector<std::size_t>& taken) {
    std::size_t got = 0;
    for (std::size_t c : candidates) {
        // Only anchors taken in this call count towards want. Skipped ones do not, so the scan
        // goes on to later candidates and may still end with fewer than asked for.
        if (got == want) break;
        const std::int64_t t = ticks[c];
        if (!overlap_allowed) {
            // Checking the closest taken tick on each side is enough, since the others lie farther
            // away. The set carries over between calls, so later candidates also keep clear of
            // anchors taken earlier.
            auto it = taken_ticks.lower_bound(t);
            // The difference is taken in long double because that of two 64-bit ticks can
            // overflow. Windows that share just an end tick count as overlapping: with deltas 2
            // and 3 the span is 5, so 10 and 15 clash at tick 13 while 10 and 16 do not.
            auto near = [&](std::int64_t u) { return std::abs(static_cast<Bound>(u) - static_cast<Bound>(t)) <= span; };
            if (it != taken_ticks.end() && near(*it)) continue;
            if (it != taken_ticks.begin() && near(*std::prev(it))) continue;
            taken_ticks.insert(t);
        }
        taken.push_back(c);
        ++got;
    }
}

}  // namespace

void append_json(std::string& out, const Value& v) {
    if (v.is_null()) {
        out += "null";
    } else if (v.is_bool()) {
        out += v.as_bool() ? "true" : "false";
    } else if (v.is_int()) {
        append_int(out, v.as_int());
    } else if (v.is_double()) {
        append_double(out, v.as_double());
    } else if (v.is_string()) {
        append_string(out, v.as_string());
    } else if (auto l = v.object_as<List>()) {
        NestingGuard guard;
        out += '[';
        const std::vector<Value> items = l->values();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            append_json(out, items[i]);
        }
        out += ']';
    } else if (auto m = v.object_as<Map>()) {
        NestingGuard guard;
        out += '{';
        bool first = true;
        for (const auto& [k, x] : m->entries()) {
            if (!first) out += ',';
            first = false;
            // Object names must be strings, so other keys are written as their text; the integer 1
            // and the string "1" would both appear as "1".
            append_string(out, k.is_string() ? k.as_string() : k.to_string());
            out += ':';
            append_json(out, x);
        }
        out += '}';
    } else {
        // Any remaining kind of value is written as its text in quotes rather than rejected.
        append_string(out, v.to_string());
    }
}

std::string prepare_predictions(const CurationRequest& r) {
    check_request(r);
    // These records pass -1 as the class and so carry a label window; without a range that window
    // would silently span the whole segment.
    if (!r.label_range) throw InvalidArgument("prediction windows need a label range");
    const auto inputs = key_inputs(r);
    std::vector<std::string> parts(inputs.size());
    collections::parallel_for(inputs.size(), [&](std::size_t k) {
        const KeyInput& in = inputs[k];
        const ObservationCollection& anchors = *in.labels;
        // Each worker appends to the slot of its own key only, so the strings need no lock.
        std::string& out = parts[k];
        for (std::size_t i = 0; i < anchors.size(); ++i)
            if (!r.anchor || r.anchor->test(anchors.value(i))) append_record(out, r, in, anchors.tick(i), -1);
    });
    return assemble(parts);
}

std::string prepare(const CurationRequest& r, const Sampling& s) {
    check_request(r);
    auto share = [](double p, const char* what) {
        if (!std::isfinite(p) || p < 0 || p > 1) throw InvalidArgument(std::string(what) + " must lie between 0 and 1");
    };
    share(s.pos_perc, "pos_perc");
    share(s.neg_perc, "neg_perc");
    const auto inputs = key_inputs(r);
    // Two windows overlap exactly when their anchors lie no farther apart than the sum of the two
    // deltas.
    const Bound span = static_cast<Bound>(r.left_delta) + static_cast<Bound>(r.right_delta);
    std::vector<std::uint64_t> seeds;
    seeds.reserve(inputs.size());
    for (const KeyInput& in : inputs) seeds.push_back(key_seed(in.key));
    std::vector<std::string> parts(inputs.size());
    collections::parallel_for(inputs.size(), [&](std::size_t k) {
        const KeyInput& in = inputs[k];
        const ObservationCollection& anchors = *in.labels;
        std::vector<std::size_t> pos, neg;
        // Remembers the class of each anchor by position, as the merged and sorted picks no longer
        // show which list they came from.
        std::vector<bool> positive(anchors.size());
        for (std::size_t i = 0; i < anchors.size(); ++i) {
            positive[i] = !r.anchor || r.anchor->test(anchors.value(i));
            (positive[i] ? pos : neg).push_back(i);
        }
        // One generator serves both shuffles, so their order matters: swapping them would change
        // the draw for the same key.
        SplitMix64 rng(seeds[k]);
        rng.shuffle(pos);
        rng.shuffle(neg);
        // Rounds to the nearest count, halves upwards: 0.5 of 5 anchors asks for 3, and 0.1 of 4
        // asks for none.
        const auto want = [](double p, std::size_t n) {
            return static_cast<std::size_t>(std::llround(p * static_cast<double>(n)));
        };
        std::set<std::int64_t> taken_ticks;
        std::vector<std::size_t> taken;
        const auto ticks = anchors.ticks().span();
        // Positives choose first, so when overlaps are barred the negatives must fit around them.
        // Even with with_replacement set, no anchor is taken twice, because each position stands
        // once in one of the two lists; the flag only lets windows overlap.
        take(pos, want(s.pos_perc, pos.size()), ticks, span, s.with_replacement, taken_ticks, taken);
        take(neg, want(s.neg_perc, neg.size()), ticks, span, s.with_replacement, taken_ticks, taken);
        // Undoes the shuffled order: positions ascend with the ticks, so the records of a key come
        // out in time order.
        std::sort(taken.begin(), taken.end());
        std::string& out = parts[k];
        const bool simple = !r.label_range;
        // Without a label range the label is the anchor's class, 1 or 0; with one, -1 makes
        // append_record write the label window instead.
        for (std::size_t i : taken) append_record(out, r, in, ticks[i], simple ? (positive[i] ? 1 : 0) : -1);
    });
    return assemble(parts);
}

}  // namespace varnex::engine::ml
