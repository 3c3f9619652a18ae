// The engine's texts under the caller's locale: the C library's locale (setlocale) and the C++
// global locale may be changed by the program that uses the engine; numbers in engine texts,
// names and messages are still written and read as in the C locale. A case whose locale is not
// installed on the machine is skipped.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/forecasting/detectors.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"
#include "varnex/engine/forecasting/model.hpp"
#include "varnex/foundation/number_text.hpp"

namespace {

// Sets the C library's locale, or the C++ global one, for one test and puts it back after.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : c_(std::setlocale(LC_ALL, nullptr)) {
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~LocaleScope() {
        if (global_) std::locale::global(*global_);
        std::setlocale(LC_ALL, c_.c_str());
    }
    bool ok() const { return ok_; }
    // Also the C++ global locale (which sets the C library's too); false when the system has no
    // such locale.
    bool global(const char* name) {
        try {
            global_ = std::locale::global(std::locale(name));
        } catch (const std::runtime_error&) {
            return false;
        }
        return true;
    }

private:
    std::string c_;
    bool ok_ = false;
    std::optional<std::locale> global_;
};

const double kSamples[] = {0.0,
                           -0.0,
                           0.25,
                           -1.5,
                           2.5e-7,
                           1e16,
                           123456789.125,
                           9.9999995,
                           5e-324,
                           1e308,
                           -1e-5,
                           1.0 / 3,
                           2.0 / 3,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};

}  // namespace

TEST(CallerLocale, NumberTextIsPrintfOfTheCLocale) {
    char buf[400];
    for (const double d : kSamples) {
        std::snprintf(buf, sizeof buf, "%f", d);
        EXPECT_EQ(varnex::fixed_text(d), buf);
        for (const int digits : {4, 6, 17}) {
            std::snprintf(buf, sizeof buf, "%.*g", digits, d);
            EXPECT_EQ(varnex::general_text(d, digits), buf) << digits;
        }
    }
    EXPECT_EQ(varnex::fixed_text(-std::numeric_limits<double>::max()).size(), 309 + 8);
}

TEST(CallerLocale, NumbersAreWrittenAndReadAsInTheCLocale) {
    int installed = 0;
    for (const char* name : {"de_DE.UTF-8", "ps_AF.UTF-8"}) {
        LocaleScope locale(name);
        if (!locale.ok()) continue;
        ++installed;
        EXPECT_EQ(varnex::fixed_text(0.25), "0.250000") << name;
        EXPECT_EQ(varnex::general_text(2.5e-7, 6), "2.5e-07") << name;
        // The JSON reader gave strtod the first byte of ps_AF's two-byte decimal point: 1.
        const auto doc = varnex::engine::serial::parse("[1.5, -2.25e-3, 7]");
        ASSERT_TRUE(doc.is_array()) << name;
        EXPECT_EQ(doc[0].get<double>(), 1.5) << name;
        EXPECT_EQ(doc[1].get<double>(), -2.25e-3) << name;
        EXPECT_EQ(doc.dump(), "[1.5,-0.00225,7]") << name;
    }
    if (installed == 0) GTEST_SKIP() << "neither de_DE.UTF-8 nor ps_AF.UTF-8 is installed";
}

TEST(CallerLocale, EngineNamesIgnoreTheGlobalLocale) {
    LocaleScope locale("C");
    if (!locale.global("de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    using namespace varnex::engine;
    // Streams take the C++ global locale: "confidence=0,95", "count: 12.345".
    EXPECT_EQ(forecasting::BoundForecastingDetector(0.95).to_string(), "BoundForecastingDetector(confidence=0.95)");
    EXPECT_EQ(forecasting::GapInterpolator(forecasting::GapRule::Fill, 1.5).to_string(), "GapInterpolator(fill, 1.5)");
    EXPECT_EQ(forecasting::Prediction(1.5, 0.25, 2.75, 0.5).to_string(),
              "Prediction(value=1.5, lower=0.25, upper=2.75, error=0.5)");
    collections::Stats s;
    s.count = 12345;
    s.max_iat = 1000000;
    s.mean_iat = 2.5;
    const std::string text = s.to_string();
    EXPECT_NE(text.find("count: 12345\n"), std::string::npos) << text;
    EXPECT_NE(text.find("max inter-arrival-time: 1000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("mean inter-arrival-time: 2.5"), std::string::npos) << text;
}
