// Season-length estimation from the periodogram of a regularly spaced series.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

// Periods are read from the periodogram (kissfft) of the linearly detrended series. Candidate
// periods are 2..n/3 values at local maxima of the power; a candidate is dropped when it is a
// harmonic of a stronger one (its frequency a multiple of the stronger's), when its power is
// under a tenth of the strongest peak's, or when it exceeds a positive greatest length. Periods
// within `sub_season_percent_delta` percent of a stronger one merge into it. Strongest first.
class SeasonSelector : public Object {
public:
    SeasonSelector(double sub_season_percent_delta, std::int64_t max_season_length);
    std::string class_name() const override { return forecasting_package() + "util.RegularFFTNidrovek"; }

    // The strongest season length, or -1 with fewer than 8 values or when none is found.
    std::int64_t season_length(std::span<const double> y) const;
    // At most `count` season lengths, strongest first (fewer when the signals are weak).
    std::vector<std::int64_t> seasons(std::int64_t count, std::span<const double> y) const;

    double sub_season_percent_delta() const { return delta_; }
    std::int64_t max_season_length() const { return max_len_; }

    static constexpr std::size_t kMinValues = 8;

private:
    double delta_;
    std::int64_t max_len_;
};

}  // namespace varnex::engine::forecasting
