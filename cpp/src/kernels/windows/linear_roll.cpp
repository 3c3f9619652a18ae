/*
 * Rolls a linear model forward over several steps for a batch of flattened windows. At a step all
 * outputs are predicted from the current window and stored; then the window drops its oldest
 * step_width values and gains a new step built from fed-back predictions and known exogenous
 * values. The specification and table sizes are checked before the first write, and rows are
 * independent of one another, sharing only the scratch buffers.
 */
#include "varnex/kernels/windows/linear_roll.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "varnex/foundation/errors.hpp"

namespace varnex::forecast {

namespace {

void check_positions(std::span<const std::ptrdiff_t> positions, std::size_t bound, const char* what) {
    for (const std::ptrdiff_t p : positions) {
        if (p < 0 || static_cast<std::size_t>(p) >= bound)
            throw varnex::InvalidArgument(std::string("roll_linear: ") + what + " out of range");
    }
}

// a * b without wrap-around; throws when the product does not fit.
std::size_t checked_product(std::size_t a, std::size_t b) {
    // Compares by division, because a wrapped product could look small enough to pass; a zero
    // factor is excluded from the division and gives 0.
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        throw varnex::InvalidArgument("roll_linear: table size overflows");
    return a * b;
}

}  // namespace

void check_linear_roll(const LinearRoll& spec) {
    if (spec.horizon == 0) throw varnex::InvalidArgument("roll_linear: the horizon must be at least 1");
    // A step no wider than the window keeps d - m in roll_linear from wrapping below zero.
    if (spec.step_width == 0 || spec.step_width > spec.width)
        throw varnex::InvalidArgument("roll_linear: the step width must be between 1 and the window width");
    if (spec.target_positions.size() != spec.feedback.size())
        throw varnex::InvalidArgument("roll_linear: target positions and feedback differ in length");
    check_positions(spec.target_positions, spec.step_width, "target position");
    check_positions(spec.exog_positions, spec.step_width, "exogenous position");
    check_positions(spec.feedback, spec.outputs, "feedback output");
    (void)checked_product(checked_product(spec.rows, spec.horizon), spec.outputs);
    (void)checked_product(spec.rows, spec.width);
    (void)checked_product(spec.outputs, spec.width);
    if (!spec.exog_positions.empty()) (void)checked_product(spec.rows + spec.horizon, spec.exog_positions.size());
}

std::size_t exog_track_size(const LinearRoll& spec) noexcept {
    if (spec.exog_positions.empty() || spec.rows == 0) return 0;
    // Neighbouring windows share track rows: 3 windows with horizon 4 take 3 - 1 + 4 = 6 rows, not
    // 12. Zero windows return earlier, since rows - 1 would wrap.
    return (spec.rows - 1 + spec.horizon) * spec.exog_positions.size();
}

void roll_linear(std::span<const double> windows, std::span<const double> coef, std::span<const double> intercept,
                 const LinearRoll& spec, std::span<const double> exog_track, std::span<double> out) {
    // Has to come first: it rules out overflow in the size products compared below.
    check_linear_roll(spec);
    const std::size_t d = spec.width;
    const std::size_t p = spec.outputs;
    const std::size_t m = spec.step_width;
    const std::size_t n_exog = spec.exog_positions.size();
    if (windows.size() != spec.rows * d) throw varnex::InvalidArgument("roll_linear: window table size does not match");
    if (coef.size() != p * d) throw varnex::InvalidArgument("roll_linear: coefficient table size does not match");
    if (intercept.size() != p) throw varnex::InvalidArgument("roll_linear: intercept size does not match");
    if (exog_track.size() != exog_track_size(spec))
        throw varnex::InvalidArgument("roll_linear: exogenous track size does not match");
    if (out.size() != spec.rows * spec.horizon * p)
        throw varnex::InvalidArgument("roll_linear: output size does not match");
    // No output to predict: the steps are not rolled, however long the horizon.
    if (p == 0) return;

    std::vector<double> window(d);
    std::vector<double> y(p);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t r = 0; r < spec.rows; ++r) {
        std::copy_n(windows.begin() + static_cast<std::ptrdiff_t>(r * d), d, window.begin());
        double* row_out = out.data() + r * spec.horizon * p;
        for (std::size_t k = 0; k < spec.horizon; ++k) {
            for (std::size_t o = 0; o < p; ++o) {
                const double* c = coef.data() + o * d;
                double s = 0.0;
                for (std::size_t j = 0; j < d; ++j) s += c[j] * window[j];
                // Goes to y rather than into the window, so that all outputs of a step see the
                // same inputs.
                y[o] = s + intercept[o];
            }
            std::copy(y.begin(), y.end(), row_out + k * p);
            // Nothing is predicted after the last step, so no further window is built.
            if (k + 1 == spec.horizon) break;
            // Shifts left in place; copying forwards is correct here because the destination
            // starts before the source. With m equal to d nothing is kept.
            std::copy(window.begin() + static_cast<std::ptrdiff_t>(m), window.end(), window.begin());
            double* step = window.data() + (d - m);
            // Columns that neither feedback nor the track fills stay NaN, and the NaN reaches
            // later predictions even through a coefficient of 0.
            std::fill(step, step + m, nan);
            for (std::size_t i = 0; i < spec.target_positions.size(); ++i)
                step[spec.target_positions[i]] = y[static_cast<std::size_t>(spec.feedback[i])];
            // Written after the feedback, so a column named in both lists ends up with the
            // exogenous value.
            if (n_exog != 0) {
                const double* track = exog_track.data() + (r + k) * n_exog;
                for (std::size_t j = 0; j < n_exog; ++j) step[spec.exog_positions[j]] = track[j];
            }
        }
    }
}

}  // namespace varnex::forecast
