/*
 * Checks a linear forecaster that feeds its own outputs back into its input window, against a
 * plain reference that rebuilds the window at each step. A window is flat, oldest step first, with
 * step_width values per step. Each forecast is an intercept plus a coefficient row times the
 * window; the next step is then assembled from chosen outputs and from the exogenous track, and
 * the oldest step drops out. The second test changes one part of a valid layout at a time and
 * expects a refusal.
 */
#include "varnex/kernels/windows/linear_roll.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using varnex::forecast::LinearRoll;
using varnex::forecast::roll_linear;

// Reference: every step rebuilds the whole window as a new vector.
std::vector<double> reference(const std::vector<double>& w, const std::vector<double>& coef,
                              const std::vector<double>& b, const LinearRoll& s, const std::vector<double>& track) {
    std::vector<double> out;
    for (std::size_t r = 0; r < s.rows; ++r) {
        std::vector<double> win(w.begin() + static_cast<long>(r * s.width),
                                w.begin() + static_cast<long>((r + 1) * s.width));
        for (std::size_t k = 0; k < s.horizon; ++k) {
            std::vector<double> y(s.outputs);
            for (std::size_t o = 0; o < s.outputs; ++o) {
                y[o] = b[o];
                for (std::size_t j = 0; j < s.width; ++j) y[o] += coef[o * s.width + j] * win[j];
                // Results are laid out by row, then horizon step, then output, the order in which
                // the kernel's flat output is compared.
                out.push_back(y[o]);
            }
            // Starting from NaN makes a position that neither a target nor an exogenous column
            // fills spoil the following forecasts instead of passing as zero.
            std::vector<double> step(s.step_width, NAN);
            for (std::size_t i = 0; i < s.target_positions.size(); ++i)
                step[static_cast<std::size_t>(s.target_positions[i])] = y[static_cast<std::size_t>(s.feedback[i])];
            // Rows share one track: row r at step k reads track row r + k, so each row starts one
            // step after the one before. With 5 rows and 6 steps the reference reads track rows 0
            // to 9.
            for (std::size_t j = 0; j < s.exog_positions.size(); ++j)
                step[static_cast<std::size_t>(s.exog_positions[j])] = track[(r + k) * s.exog_positions.size() + j];
            std::vector<double> next(win.begin() + static_cast<long>(s.step_width), win.end());
            next.insert(next.end(), step.begin(), step.end());
            win = next;
        }
    }
    return out;
}

TEST(LinearRoll, MatchesRebuiltWindows) {
    std::mt19937 gen(3);
    std::normal_distribution<double> nd;
    // Output 0 goes to position 2 of the new step and output 1 to position 0; the exogenous value
    // takes position 1, so the three positions are covered once each. The crossed order catches a
    // mix-up between outputs and positions.
    const std::vector<std::ptrdiff_t> targets{2, 0};
    const std::vector<std::ptrdiff_t> feedback{0, 1};
    const std::vector<std::ptrdiff_t> exog{1};
    LinearRoll s;
    s.rows = 5;
    s.step_width = 3;
    s.width = 4 * 3;
    s.outputs = 2;
    s.horizon = 6;
    s.target_positions = targets;
    s.feedback = feedback;
    s.exog_positions = exog;
    std::vector<double> w(s.rows * s.width), coef(s.outputs * s.width), b(s.outputs),
        track(varnex::forecast::exog_track_size(s));
    // The factor 0.3 keeps the coefficients small, so values fed back over six steps stay moderate
    // and an absolute tolerance is meaningful.
    for (auto* v : {&w, &coef, &b, &track})
        for (double& x : *v) x = nd(gen) * 0.3;
    std::vector<double> out(s.rows * s.horizon * s.outputs);
    roll_linear(w, coef, b, s, track, out);
    const auto ref = reference(w, coef, b, s, track);
    ASSERT_EQ(ref.size(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], ref[i], 1e-12);
}

TEST(LinearRoll, RefusesInconsistentLayouts) {
    const std::vector<std::ptrdiff_t> targets{0};
    // With a single output the one valid feedback index is 0.
    const std::vector<std::ptrdiff_t> bad_feedback{1};
    const std::vector<std::ptrdiff_t> feedback{0};
    std::vector<double> w(4), coef(4), b(1), out(2);
    LinearRoll s;
    s.rows = 1;
    s.width = 4;
    s.outputs = 1;
    s.horizon = 2;
    s.step_width = 1;
    s.target_positions = targets;
    s.feedback = bad_feedback;
    EXPECT_THROW(roll_linear(w, coef, b, s, {}, out), std::invalid_argument);
    s.feedback = feedback;
    // A step of 5 values cannot fit in a window of 4.
    s.step_width = 5;
    EXPECT_THROW(roll_linear(w, coef, b, s, {}, out), std::invalid_argument);
    s.step_width = 1;
    s.horizon = 0;
    EXPECT_THROW(roll_linear(w, coef, b, s, {}, out), std::invalid_argument);
    s.horizon = 2;
    // One row, two steps and one output need two result slots.
    std::vector<double> short_out(1);
    EXPECT_THROW(roll_linear(w, coef, b, s, {}, short_out), std::invalid_argument);
    // The restored layout is accepted, so the refusals above come from the single changes. The
    // empty track is fine because there are no exogenous positions.
    EXPECT_NO_THROW(roll_linear(w, coef, b, s, {}, out));
}

}  // namespace
