// Time reference systems and the date-time values that define them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "varnex/engine/core/value.hpp"

namespace varnex::engine {

// java.time.Duration, in whole milliseconds (zero and negative allowed).
class Duration : public Object {
public:
    explicit Duration(std::int64_t ms) : millis(ms) {}
    static std::shared_ptr<Duration> of_millis(std::int64_t ms) { return std::make_shared<Duration>(ms); }
    std::string class_name() const override { return "java.time.Duration"; }
    std::string to_string() const override;
    std::int64_t millis;
};

// java.time.format.DateTimeFormatter. Only the ISO-like pattern with six fraction digits and an
// optional offset is supported: "yyyy-MM-dd'T'HH:mm:ss.SSSSSS[XXX][X]".
class DateTimeFormatter : public Object {
public:
    static std::shared_ptr<DateTimeFormatter> of_pattern(const std::string& pattern);
    std::string class_name() const override { return "java.time.format.DateTimeFormatter"; }
    std::string to_string() const override { return pattern; }
    std::string pattern;
};

// java.time.ZonedDateTime: an instant with the UTC offset it was written with.
class ZonedDateTime : public Object {
public:
    ZonedDateTime(std::int64_t micros, std::int32_t offset) : epoch_micros(micros), offset_seconds(offset) {}
    // Parses "YYYY-MM-DDTHH:MM:SS[.f{1,9}][Z|+HH|+HHMM|+HH:MM]"; no offset means UTC.
    // A text that names no instant (a day past the end of its month, hour 24, second 60) is refused.
    static std::shared_ptr<ZonedDateTime> parse(const std::string& text, const DateTimeFormatter& fmt);
    std::string class_name() const override { return "java.time.ZonedDateTime"; }
    std::string to_string() const override;
    std::int64_t epoch_micros;  // microseconds since 1970-01-01T00:00:00Z
    std::int32_t offset_seconds;
};

// core.utils.TRS: tick t stands for start + t * granularity.
class TRS : public Object {
public:
    TRS(std::int64_t granularity, std::int64_t start_micros, std::int32_t offset);
    // Refuses a granularity that is not a positive number of milliseconds.
    static std::shared_ptr<TRS> of(const Duration& granularity, const ZonedDateTime& start);
    std::string class_name() const override;
    bool equals(const Object& other) const override;
    std::size_t hash() const override;
    std::string to_string() const override;

    // Tick of `to` for the instant of tick `t` of `from`: floor((abs - to.start) / to.granularity).
    // Throws InvalidArgument on overflow.
    static std::int64_t rebase(std::int64_t t, const TRS& from, const TRS& to);

    std::int64_t granularity_ms;
    std::int64_t start_epoch_micros;
    std::int32_t offset_seconds;
};

using TRSPtr = std::shared_ptr<const TRS>;

}  // namespace varnex::engine
