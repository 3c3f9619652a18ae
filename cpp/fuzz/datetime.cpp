// Fuzz target of ZonedDateTime::parse and DateTimeFormatter::of_pattern. A date-time that is read
// must print as a text that reads back to the same instant and offset.
#include "varnex/engine/core/trs.hpp"

#include "common.hpp"
using namespace varnex::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static auto fmt = DateTimeFormatter::of_pattern("yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]");
    refused_or_ok([&] { (void)DateTimeFormatter::of_pattern(text); }, "pattern");
    std::shared_ptr<ZonedDateTime> z;
    if (!refused_or_ok([&] { z = ZonedDateTime::parse(text, *fmt); }, "parse")) return 0;
    std::string s;
    use([&] { s = z->to_string(); }, "to_string");
    // The printed form reads back as the same instant and offset.
    std::shared_ptr<ZonedDateTime> z2;
    CHECK(refused_or_ok([&] { z2 = ZonedDateTime::parse(s, *fmt); }, "reparse"), "a printed date-time is refused");
    CHECK(z2->epoch_micros == z->epoch_micros && z2->offset_seconds == z->offset_seconds, "round trip differs");
    use(
        [&] {
            auto trs = TRS::of(*Duration::of_millis(1000), *z);
            (void)trs->to_string();
            (void)TRS::rebase(12345, *trs, TRS(1, 0, 0));
        },
        "trs");
    return 0;
}
