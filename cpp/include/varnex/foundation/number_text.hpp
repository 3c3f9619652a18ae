// Numbers as printf writes them in the C locale, whatever locale the process runs under:
// printf, std::to_string and streams imbued with the global locale write that locale's decimal
// point (a comma under de_DE, U+066B under ps_AF).
#pragma once

#include <charconv>
#include <string>

namespace varnex {

// "%f": six decimals (std::to_string's text of a double).
inline std::string fixed_text(double d) {
    char buf[320];  // the largest double has 309 digits before the point
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

// "%.<digits>g", for 1 <= digits <= 17.
inline std::string general_text(double d, int digits) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
    return std::string(buf, r.ptr);
}

}  // namespace varnex
