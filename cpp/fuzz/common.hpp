// Helpers shared by the fuzz targets of the engine's text readers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "varnex/foundation/errors.hpp"

// Runs a reader: true when it read the input, false when it refused it with InvalidArgument (a
// ValueError at the Python boundary). Any other exception aborts, so that libFuzzer keeps the input
// (set FUZZ_ALLOW_OTHER to let the library's other errors pass).
template <class F>
inline bool refused_or_ok(F&& f, const char* what) {
    try {
        f();
        return true;
    } catch (const varnex::InvalidArgument&) {
        return false;
    } catch (const varnex::Error& e) {
        if (std::getenv("FUZZ_ALLOW_OTHER")) return false;
        std::fprintf(stderr, "%s: non-InvalidArgument library error %s: %s\n", what, typeid(e).name(),
                     dynamic_cast<const std::exception&>(e).what());
        std::abort();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: foreign exception %s: %s\n", what, typeid(e).name(), e.what());
        std::abort();
    }
}

// Runs a call on what was read: any library error passes, a foreign exception aborts.
template <class F>
inline void use(F&& f, const char* what) {
    try {
        f();
    } catch (const varnex::Error&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: foreign exception %s: %s\n", what, typeid(e).name(), e.what());
        std::abort();
    }
}

#define CHECK(c, msg)                                        \
    do {                                                     \
        if (!(c)) {                                          \
            std::fprintf(stderr, "check failed: %s\n", msg); \
            std::abort();                                    \
        }                                                    \
    } while (0)

// The bits of a double as text (every NaN alike).
inline std::string bits(double d) {
    if (d != d) return "nan";
    char b[32];
    std::snprintf(b, sizeof b, "%a", d);
    return b;
}

// The outcome of a call as text: what it gave, or the library error it threw.
template <class F>
inline std::string outcome(F&& f) {
    try {
        return f();
    } catch (const varnex::Error& e) {
        return std::string("E:") + dynamic_cast<const std::exception&>(e).what();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "foreign exception %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
}

// The copy of `x` read back from its saved text; aborts unless that text reads back and saves to
// itself.
template <class Ptr, class Save, class Load>
inline Ptr reread(const Ptr& x, Save&& save, Load&& load) {
    std::string saved;
    use([&] { saved = save(*x); }, "save");
    CHECK(!saved.empty(), "what was read cannot be saved");
    Ptr copy;
    CHECK(refused_or_ok([&] { copy = load(saved); }, "reload"), "a saved text is refused");
    CHECK(save(*copy) == saved, "the saved text changes on a round trip");
    return copy;
}

// Aborts unless the two walks of answers agree step by step.
inline void same_answers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) {
            std::fprintf(stderr, "step %zu: read %s, read again %s\n", i, a[i].c_str(), b[i].c_str());
            CHECK(false, "what was read and its saved copy answer differently");
        }
}
