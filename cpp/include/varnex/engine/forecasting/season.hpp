// Season-length estimation from the periodogram of a regularly spaced series.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

// Periods are read from the periodogram (kissfft) of the detrended series, clipped at a robust
// spread so that one outlier does not hide a season: its strongest
// local maxima (periods 2..n/3) are candidates, each rounded to a whole period (a neighbouring one
// when the seasonal check finds it clearly better), and a time-domain
// seasonal check chooses among them, the fundamental over a harmonic. Further seasons are chosen the
// same way once the earlier ones are taken out, and must hold power of their own; a divisor of a
// chosen season is a harmonic of it unless it carries its own power (24 hours in a 168-hour week).
// Periods within `sub_season_percent_delta` percent of a chosen one, and above a positive greatest
// length, are left out. docs/ENGINE.md gives the rules.
class SeasonSelector : public Object {
public:
    SeasonSelector(double sub_season_percent_delta, std::int64_t max_season_length);
    std::string class_name() const override { return forecasting_package() + "util.RegularFFTNidrovek"; }

    // The strongest season length, or -1 with fewer than 8 values or when none is found.
    std::int64_t season_length(std::span<const double> y) const;
    // At most `count` season lengths in the order chosen, the one explaining most first, each
    // shorter season it holds right after it (fewer when the signals are weak).
    std::vector<std::int64_t> seasons(std::int64_t count, std::span<const double> y) const;

    double sub_season_percent_delta() const { return delta_; }
    std::int64_t max_season_length() const { return max_len_; }

    static constexpr std::size_t kMinValues = 8;

private:
    double delta_;
    std::int64_t max_len_;
};

}  // namespace varnex::engine::forecasting
