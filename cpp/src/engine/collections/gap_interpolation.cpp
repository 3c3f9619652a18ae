/*
 * Turns an interpolator that fills NaN gaps in a run of doubles into one that gives values at
 * requested ticks. The requested ticks are merged into the known ones with NaN as their value, the
 * wrapped interpolator fills the merged run, and the filled values are picked out again by
 * position. Boxed values take the same path after conversion to doubles.
 */
#include "varnex/engine/collections/gap_interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "varnex/engine/errors.hpp"

namespace varnex::engine::collections {

namespace {

class GapInterpolation : public TickInterpolator {
public:
    explicit GapInterpolation(std::shared_ptr<const forecasting::Interpolator> i) : i_(std::move(i)) {}

    std::vector<Value> values_at(const ObservationCollection& series, std::span<const std::int64_t> at) const override {
        std::vector<double> x(series.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
            const Value v = series.value(k);
            if (v.is_null()) {
                // A null becomes NaN, so the filler sees it as one more gap and not as a known
                // neighbour.
                x[k] = std::numeric_limits<double>::quiet_NaN();
            } else if (v.is_number()) {
                x[k] = v.to_double();
            } else {
                throw TypeMismatch("a gap interpolator needs a series of numbers");
            }
        }
        std::vector<double> out(at.size());
        doubles_at(series.ticks().span(), x, at, out);
        return std::vector<Value>(out.begin(), out.end());
    }

    bool doubles_at(std::span<const std::int64_t> ticks, std::span<const double> values,
                    std::span<const std::int64_t> at, std::span<double> out) const override {
        const std::size_t n = ticks.size(), m = at.size();
        std::vector<std::int64_t> t(n + m);
        std::vector<double> v(n + m);
        std::vector<std::size_t> where(m);
        std::size_t i = 0, j = 0, k = 0;
        while (i < n || j < m) {
            // Both inputs must ascend. At an equal tick the observation goes first, so a requested
            // tick has it as its left neighbour: ticks {1, 3} and at {2, 3} merge to {1, 2, 3, 3},
            // with where = {1, 3}.
            if (j == m || (i < n && ticks[i] <= at[j])) {
                t[k] = ticks[i];
                v[k++] = values[i++];
            } else {
                t[k] = at[j];
                v[k] = std::numeric_limits<double>::quiet_NaN();
                where[j++] = k++;
            }
        }
        i_->fill(t, v);
        for (std::size_t g = 0; g < m; ++g) out[g] = v[where[g]];
        return true;
    }

    bool fill_in_order(std::span<const std::int64_t> ticks, std::span<double> values) const override {
        // The fill works on a copy, and the caller's span is written only once it has returned.
        std::vector<double> v(values.begin(), values.end());
        i_->fill(ticks, v);
        std::copy(v.begin(), v.end(), values.begin());
        return true;
    }

    // True only for a forecasting::GapInterpolator whose rule is not Cubic; an interpolator of
    // another class counts as not local.
    bool local() const override {
        const auto* gap = dynamic_cast<const forecasting::GapInterpolator*>(i_.get());
        return gap != nullptr && gap->rule() != forecasting::GapRule::Cubic;
    }

private:
    std::shared_ptr<const forecasting::Interpolator> i_;
};

}  // namespace

std::shared_ptr<const TickInterpolator> gap_interpolation(std::shared_ptr<const forecasting::Interpolator> i) {
    return std::make_shared<GapInterpolation>(std::move(i));
}

}  // namespace varnex::engine::collections
