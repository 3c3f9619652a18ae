// A structure-aware mutator for JSON inputs: parses the input, changes one node (numbers to edge
// values, arrays shortened, lengthened or emptied, fields removed, nodes replaced or spliced, and
// engine texts nested as strings mutated in turn), and writes it back. Falls back to libFuzzer's
// byte mutations for inputs that are not JSON and now and then for the others.
#pragma once
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

// Edits a JSON input inside libFuzzer's own buffer. mutate parses the bytes, runs one to three
// rounds of mutate_node and writes the document back; mutate_node picks random nodes until
// mutate_one reports a change, and mutate_one calls mutate_node again for a document held in a
// string. One seeded generator is passed by reference through these calls, so the structured edits
// follow from the seed and the input. A target gets the hook by expanding JSON_MUTATOR.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace jm {
using nlohmann::json;

// Lists the node and its descendants, parents first. An edit can leave these pointers dangling, so
// mutate_node builds a new list per call and stops after the first change.
inline void collect(json& j, std::vector<json*>& out) {
    out.push_back(&j);
    if (j.is_structured())
        for (auto& c : j) collect(c, out);
}

inline json edge_number(std::mt19937_64& r, const json& old) {
    // A node that is not a number, such as a null, counts as 1.0 in the cases that derive from the
    // old value.
    const double v = old.is_number() ? old.get<double>() : 1.0;
    switch (r() % 30) {
        case 0: return 0;
        case 1: return -1;
        case 2: return 1;
        case 3: return 2;
        case 4: return 1e308;
        case 5: return -1e308;
        case 6: return 5e-324;
        case 7: return std::int64_t{1} << 31;
        case 8: return std::int64_t{1} << 32;
        // 2^53 + 1 is the first positive integer that a double cannot hold, so a reader that goes
        // through double changes it.
        case 9: return (std::int64_t{1} << 53) + 1;
        case 10: return std::numeric_limits<std::int64_t>::max();
        case 11: return std::numeric_limits<std::int64_t>::min();
        case 12: return std::numeric_limits<std::uint64_t>::max();
        case 13: return 0.5;
        case 14: return -0.5;
        case 15: return nullptr;
        // Doubling 1e308 overflows to infinity, which the JSON library writes as null.
        case 16: return v * 2;
        case 17:
            // The step is done in uint64_t, where overflow is defined: the largest int64_t plus 1
            // wraps to the smallest.
            return old.is_number_integer()
                       ? json(static_cast<std::int64_t>(static_cast<std::uint64_t>(old.get<std::int64_t>()) + 1))
                       : json(v + 1);
        case 18:
            return old.is_number_integer()
                       ? json(static_cast<std::int64_t>(static_cast<std::uint64_t>(old.get<std::int64_t>()) - 1))
                       : json(v - 1);
        case 19: return 1000000000;
        case 20: return -v;
        case 21: return 1e-300;
        case 22: return 4294967295ULL;
        case 23: return 1e15;
        case 24: return 100;
        case 25: return 2147483647;
        case 26: return 1000000;
        case 27: return 1000001;
        case 28: return -2147483648LL;
        default: return v * 1e-9;
    }
}

// Declared ahead because mutate_one and mutate_node call each other.
inline bool mutate_node(std::mt19937_64& r, json& root, int nesting);

// Returns true after an edit, or false with the document untouched, which lets the caller try
// another node from the same list. Draws 0 and 1 ignore the type of n; the other ten go by it.
inline bool mutate_one(std::mt19937_64& r, json& n, json& root, const std::vector<json*>& all, int nesting) {
    const unsigned op = r() % 12;
    if (op == 0) {  // splice another node's copy in
        const json* other = all[r() % all.size()];
        if (other == &n) return false;
        // The other node may lie inside n, which the assignment destroys, or may contain n, so its
        // value is copied out first.
        json copy = *other;
        n = std::move(copy);
        return true;
    }
    if (op == 1) {
        static const json repl[] = {nullptr, true, false, 0, json::array(), json::object(), "x", ""};
        // The 8 is the number of entries in repl and must change with it.
        n = repl[r() % 8];
        return true;
    }
    if (n.is_number() || (n.is_null() && r() % 2)) {
        n = edge_number(r, n);
        return true;
    }
    if (n.is_boolean()) {
        n = !n.get<bool>();
        return true;
    }
    if (n.is_string()) {
        // A reference into the node, so edits of s change the document in place.
        std::string& s = n.get_ref<std::string&>();
        // mutate starts nesting at 0, so nested texts are opened three levels deep; a string
        // inside the third is edited as plain text.
        if (nesting < 3 && s.size() > 1 && s[0] == '{') {  // an engine text held as a string
            json inner = json::parse(s, nullptr, false);
            if (!inner.is_discarded() && mutate_node(r, inner, nesting + 1)) {
                s = inner.dump(-1, ' ', false, json::error_handler_t::replace);
                return true;
            }
        }
        if (!s.empty() && r() % 2) {
            s.erase(r() % s.size(), 1);
            return true;
        }
        std::vector<const json*> strs;
        for (const json* p : all)
            if (p->is_string() && p != &n) strs.push_back(p);
        if (!strs.empty()) {
            n = *strs[r() % strs.size()];
            return true;
        }
        s += "x";
        return true;
    }
    if (n.is_array()) {
        switch (r() % 6) {
            case 0:
                if (n.empty()) return false;
                n.erase(n.begin() + static_cast<std::ptrdiff_t>(r() % n.size()));
                return true;
            case 1:
                if (n.empty()) return false;
                // The element is copied before push_back, since growth may move the storage that
                // the reference points into.
                n.push_back(json(n[r() % n.size()]));
                return true;
            case 2: n = json::array(); return true;
            case 3: {
                if (n.empty() || n.size() > 2000) return false;
                // The size is fixed before the array grows. With at most 8 extra copies, 2000
                // elements become no more than 18000.
                const std::size_t k = n.size();
                const std::size_t times = 1 + r() % 8;
                for (std::size_t t = 0; t < times; ++t)
                    for (std::size_t i = 0; i < k; ++i) n.push_back(json(n[i]));
                return true;
            }
            case 4:
                if (n.size() < 2) return false;
                std::swap(n[r() % n.size()], n[r() % n.size()]);
                return true;
            default: n.push_back(edge_number(r, json(1.0))); return true;
        }
    }
    if (n.is_object()) {
        if (n.empty()) return false;
        auto it = n.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(r() % n.size()));
        if (r() % 2) {
            n.erase(it);
        } else {
            // The key stays with a null value, a different case for a reader than a missing field.
            it.value() = nullptr;
        }
        return true;
    }
    (void)root;
    return false;
}

inline bool mutate_node(std::mt19937_64& r, json& root, int nesting) {
    std::vector<json*> all;
    collect(root, all);
    // Bounded, because some documents offer few edits: a lone empty object can change through draw
    // 1 alone.
    for (int tries = 0; tries < 8; ++tries) {
        json* n = all[r() % all.size()];
        if (mutate_one(r, *n, root, all, nesting)) return true;
    }
    return false;
}

// `prefix` bytes at the start are kept out of the JSON (a target's own header).
inline size_t mutate(uint8_t* data, size_t size, size_t max_size, unsigned seed, size_t prefix = 0) {
    std::mt19937_64 r(seed);
    // The byte mutator gets the whole buffer, prefix included.
    if (size <= prefix || r() % 5 == 0) return LLVMFuzzerMutate(data, size, max_size);
    json doc = json::parse(reinterpret_cast<const char*>(data) + prefix, reinterpret_cast<const char*>(data) + size,
                           nullptr, false);
    if (doc.is_discarded() || !doc.is_structured()) return LLVMFuzzerMutate(data, size, max_size);
    const int rounds = 1 + static_cast<int>(r() % 3);
    for (int i = 0; i < rounds; ++i) mutate_node(r, doc, 0);
    // Now and then flips the low bit of the header, which in the detector target switches between
    // point-wise and windowed.
    if (prefix > 0 && r() % 8 == 0) data[0] ^= 1;
    // Erasing a byte from a string can split a UTF-8 character; the replace handler substitutes
    // such bytes where the default would throw.
    const std::string out = doc.dump(-1, ' ', false, json::error_handler_t::replace);
    if (out.size() + prefix > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data + prefix, out.data(), out.size());
    return prefix + out.size();
}
}  // namespace jm

// PREFIX must equal the number of bytes the target skips before its text: 1 for the detector,
// which reads from data + 1, and 0 where the whole input is text.
#define JSON_MUTATOR(PREFIX)                                                                                \
    extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) { \
        return jm::mutate(data, size, max_size, seed, PREFIX);                                              \
    }
