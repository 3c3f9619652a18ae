// Fuzz target of deserialize_detector (first byte: point-wise or windowed). A text that is read
// must save to a text that reads back to itself, and the detector and its copy must judge alike.
#include <cmath>
#include <vector>

#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/forecasting/detectors.hpp"

#include "common.hpp"
#include "json_mutator.hpp"

JSON_MUTATOR(1)
using namespace varnex::engine::forecasting;

static std::vector<std::string> walk(UpdatableDetector& d) {
    std::vector<std::string> out;
    for (int i = 0; i < 12; ++i)
        out.push_back(outcome([&] { return std::to_string(d.is_anomaly(1000 + 3 * i, std::sin(i) * 2)); }));
    out.push_back(outcome([&] { return std::to_string(d.is_anomaly(2000, NAN)); }));
    out.push_back(outcome([&] { return std::to_string(d.is_anomaly(2001, 40.0)); }));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool point_wise = data[0] & 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::shared_ptr<UpdatableDetector> d;
    if (!refused_or_ok([&] { d = deserialize_detector(text, point_wise); }, "load")) return 0;
    const auto d2 = reread(
        d, [](const UpdatableDetector& x) { return serialize_detector(x); },
        [&](const std::string& t) { return deserialize_detector(t, point_wise); });
    use([&] { (void)d->to_string(); }, "to_string");
    const auto a = walk(*d);
    const auto b = walk(*d2);
    same_answers(a, b);
    std::string after;
    use([&] { after = serialize_detector(*d); }, "save after use");
    if (!after.empty())
        CHECK(refused_or_ok([&] { (void)deserialize_detector(after, point_wise); }, "reload after use"),
              "a used detector's text is refused");
    use([&] { d->reset(); }, "reset");
    return 0;
}
