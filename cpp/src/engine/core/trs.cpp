/*
 * Converts between date-time text, microseconds since 1970 in UTC, and whole ticks of a time
 * reference system. Parsing reads the text strictly from left to right, checks the fields, turns
 * the date into a day count and subtracts the offset; printing runs the same steps backwards.
 * Re-basing turns a tick into an instant and then into a tick of another system. Divisions that
 * may meet instants before 1970 or before a start round down, not towards zero.
 */
#include "varnex/engine/core/trs.hpp"

#include <cctype>
#include <cstdio>

#include "varnex/engine/errors.hpp"

namespace varnex::engine {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01 the year becomes
    // 1969, the era 4, the day of the era 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // The shift by 399 makes the division round down for negative years: -1 falls in era -1 as its
    // year 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Adding -3 to the unsigned month wraps around to the right value, so March becomes 0, while
    // January becomes 10.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same eras and years starting in March.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // `mp` is 0 for March and 10 for January. January and February close the March-based year, so
    // the next line moves them to the following calendar year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Division in C++ truncates towards zero, so -1 / 1000000 is 0; this gives -1. The divisor must
// not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days of `month` (1..12) in `year` of the proleptic Gregorian calendar.
int days_in_month(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads the text in place through a reference, so the string has to outlive the cursor. At the end
// peek gives a zero character, which makes expect fail and accept decline without reading past the
// text.
class Cursor {
public:
    Cursor(const std::string& s) : s_(s) {}
    bool done() const { return i_ >= s_.size(); }
    char peek() const { return done() ? '\0' : s_[i_]; }
    int digits(std::size_t n) {
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Exactly `n` digits are required. The cast matters because isdigit is undefined for
            // negative char values.
            if (done() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
            v = v * 10 + (s_[i_++] - '0');
        }
        return v;
    }
    void expect(char c) {
        if (peek() != c) fail();
        ++i_;
    }
    bool accept(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }
    [[noreturn]] void fail() const { throw InvalidArgument("cannot parse date-time text '" + s_ + "'"); }

private:
    const std::string& s_;
    std::size_t i_ = 0;
};

}  // namespace

std::string Duration::to_string() const { return "PT" + std::to_string(millis) + "MS"; }

std::shared_ptr<DateTimeFormatter> DateTimeFormatter::of_pattern(const std::string& pattern) {
    // Just this beginning is compared; whatever follows it in the pattern is accepted.
    if (pattern.rfind("yyyy-MM-dd'T'HH:mm:ss", 0) != 0)
        throw InvalidArgument("unsupported date-time pattern '" + pattern + "'");
    auto f = std::make_shared<DateTimeFormatter>();
    f->pattern = pattern;
    return f;
}

std::shared_ptr<ZonedDateTime> ZonedDateTime::parse(const std::string& text, const DateTimeFormatter&) {
    Cursor c(text);
    const int year = c.digits(4);
    c.expect('-');
    const int month = c.digits(2);
    c.expect('-');
    const int day = c.digits(2);
    c.expect('T');
    const int hour = c.digits(2);
    c.expect(':');
    const int minute = c.digits(2);
    c.expect(':');
    const int second = c.digits(2);
    // A day past the end of its month (31 April, 29 February of a common year) names no date.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        c.fail();
    std::int64_t micros = 0;
    if (c.accept('.')) {
        int n = 0;
        std::int64_t frac = 0;
        // Takes up to nine digits and scales them to six: .5 becomes 500000 and .123456789 becomes
        // 123456. A tenth digit is left over and fails the check for trailing text.
        while (std::isdigit(static_cast<unsigned char>(c.peek())) && n < 9) {
            frac = frac * 10 + c.digits(1);
            ++n;
        }
        if (n == 0) c.fail();
        for (int k = n; k < 6; ++k) frac *= 10;
        for (int k = 6; k < n; ++k) frac /= 10;
        micros = frac;
    }
    // Text without a zone is read as UTC.
    std::int32_t offset = 0;
    if (c.accept('Z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        const int sign = c.peek() == '-' ? -1 : 1;
        c.accept(c.peek());
        const int oh = c.digits(2);
        int om = 0;
        // Accepts +05, +0530 and +05:30.
        if (!c.done()) {
            c.accept(':');
            om = c.digits(2);
        }
        // Offsets run from -18:00 to +18:00: +18:30 names no zone.
        if (om > 59 || oh * 60 + om > 18 * 60) c.fail();
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!c.done()) c.fail();
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t local_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    // Subtracting the offset gives UTC: 12:00+02:00 is stored as 10:00. The offset is kept so that
    // printing can restore the local time.
    return std::make_shared<ZonedDateTime>((local_seconds - offset) * 1000000 + micros, offset);
}

std::string ZonedDateTime::to_string() const {
    const std::int64_t local = epoch_micros + static_cast<std::int64_t>(offset_seconds) * 1000000;
    // Rounding down keeps the microseconds from going negative: -1 microsecond gives second -1 and
    // 999999, printed as 1969-12-31T23:59:59.999999Z.
    const std::int64_t secs = floor_div(local, 1000000);
    const std::int64_t micros = local - secs * 1000000;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                  static_cast<long long>(sod % 60), static_cast<long long>(micros));
    std::string s(buf);
    if (offset_seconds == 0) return s + "Z";
    // The sign is printed on its own, so the parts come from the magnitude: -5400 gives -01:30.
    const int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    std::snprintf(buf, sizeof(buf), "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    return s + buf;
}

TRS::TRS(std::int64_t granularity, std::int64_t start_micros, std::int32_t offset)
    : granularity_ms(granularity), start_epoch_micros(start_micros), offset_seconds(offset) {
    // A positive granularity also keeps the division in rebase defined.
    if (granularity_ms <= 0)
        throw InvalidArgument("a time reference system needs a granularity of at least one millisecond, got " +
                              std::to_string(granularity_ms) + " ms");
}

std::shared_ptr<TRS> TRS::of(const Duration& granularity, const ZonedDateTime& start) {
    return std::make_shared<TRS>(granularity.millis, start.epoch_micros, start.offset_seconds);
}

std::string TRS::class_name() const { return std::string(kEnginePackage) + ".core.utils.TRS"; }

// The offset is left out: systems starting at the same instant are equal even when written in
// different zones. hash has to use the same two fields.
bool TRS::equals(const Object& other) const {
    const auto* o = dynamic_cast<const TRS*>(&other);
    return o != nullptr && o->granularity_ms == granularity_ms && o->start_epoch_micros == start_epoch_micros;
}

std::size_t TRS::hash() const {
    return std::hash<std::int64_t>{}(granularity_ms) ^ (std::hash<std::int64_t>{}(start_epoch_micros) << 1);
}

std::string TRS::to_string() const {
    return "TRS(granularity=" + Duration(granularity_ms).to_string() +
           ", start=" + ZonedDateTime(start_epoch_micros, offset_seconds).to_string() + ")";
}

// Tick 2 of a one-minute system starting at 0 lies at 120 seconds; in a one-second system starting
// at 30 seconds it is tick 90. Each step uses the result of the one before it, and the first
// overflow stops the chain and throws.
std::int64_t TRS::rebase(std::int64_t t, const TRS& from, const TRS& to) {
    std::int64_t gran_us = 0, off = 0, abs_us = 0, rel = 0, to_gran_us = 0;
    if (__builtin_mul_overflow(from.granularity_ms, std::int64_t{1000}, &gran_us) ||
        __builtin_mul_overflow(t, gran_us, &off) || __builtin_add_overflow(from.start_epoch_micros, off, &abs_us) ||
        __builtin_sub_overflow(abs_us, to.start_epoch_micros, &rel) ||
        __builtin_mul_overflow(to.granularity_ms, std::int64_t{1000}, &to_gran_us))
        throw InvalidArgument("time tick " + std::to_string(t) +
                              " lies outside the range of the time reference system");
    // An instant before the start of `to` gets a negative tick, even if it is less than one tick
    // early.
    return floor_div(rel, to_gran_us);
}

}  // namespace varnex::engine
