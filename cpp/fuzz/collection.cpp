// Fuzz target of serial::read_collection. A text that is read must save to a text that reads back
// to itself; printing, windows and slices must not fail on what was read.
#include "varnex/engine/core/serial.hpp"

#include "common.hpp"
#include "json_mutator.hpp"

JSON_MUTATOR(0)
using namespace varnex::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CollectionPtr c;
    if (!refused_or_ok([&] { c = serial::read_collection(text); }, "load")) return 0;
    const auto c2 = reread(
        c, [](const ObservationCollection& x) { return serial::write_collection(x); },
        [](const std::string& t) { return serial::read_collection(t); });
    use([&] { (void)c->to_string(); }, "to_string");
    use([&] { (void)c->equals(*c2); }, "equals");
    use([&] { (void)c->hash(); }, "hash");
    if (c->size() > 0) {
        use([&] { (void)c->observation(0); }, "observation");
        use([&] { (void)c->window(c->tick(0), c->tick(c->size() - 1), true); }, "window");
        use([&] { (void)c->slice(0, c->size()); }, "slice");
    }
    return 0;
}
