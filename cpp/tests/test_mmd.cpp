/*
 * Checks rbf_mmd, the maximum mean discrepancy between sample sets under the kernel exp(-gamma *
 * squared distance), against a direct double loop. One call covers all pairs of x and y sets for a
 * list of gammas, in squared or root form, and the results must be identical for the thread counts
 * tried. Generated samples are sine values laid out point after point, w values to a point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "varnex/kernels/statistics/mmd.hpp"

namespace {

using varnex::mmd::SampleSet;

// Direct double loop of the biased squared MMD for one gamma.
double direct_mmd2(const std::vector<double>& x, std::size_t nx, const std::vector<double>& y, std::size_t ny,
                   std::size_t w, double gamma) {
    auto k = [&](const double* a, const double* b) {
        double d = 0.0;
        for (std::size_t c = 0; c < w; ++c) d += (a[c] - b[c]) * (a[c] - b[c]);
        return std::exp(-gamma * d);
    };
    // This is the biased form: the sums within a set include i == j, where the kernel is 1, and
    // are divided by nx * nx and ny * ny.
    double kxx = 0, kyy = 0, kxy = 0;
    for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < nx; ++j) kxx += k(&x[i * w], &x[j * w]);
    for (std::size_t i = 0; i < ny; ++i)
        for (std::size_t j = 0; j < ny; ++j) kyy += k(&y[i * w], &y[j * w]);
    for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j) kxy += k(&x[i * w], &y[j * w]);
    return kxx / double(nx * nx) + kyy / double(ny * ny) - 2.0 * kxy / double(nx * ny);
}

std::vector<double> ramp(std::size_t n, double scale) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = std::sin(scale * double(k + 1));
    return v;
}

}  // namespace

TEST(Mmd, MatchesDirectLoopForEveryPairAndGammaWithAnyThreadCount) {
    const std::size_t w = 3;
    const auto x0 = ramp(5 * w, 0.7), x1 = ramp(4 * w, 1.3), y0 = ramp(6 * w, 2.1);
    const std::vector<SampleSet> xs{{x0.data(), 5}, {x1.data(), 4}};
    const std::vector<SampleSet> ys{{y0.data(), 6}};
    const std::vector<double> gammas{0.1, 0.5, 2.0};
    std::vector<double> out1(6), out4(6), diag(6);
    varnex::mmd::rbf_mmd(xs, ys, w, gammas, true, 1, out1, diag);
    // The empty last argument asks for no second output; the main one must not change for it.
    varnex::mmd::rbf_mmd(xs, ys, w, gammas, true, 4, out4, {});
    // Results lie gamma by gamma with the two x sets side by side, so gammas[1] and x1 meet at 1 *
    // 2 + 1 = 3.
    for (std::size_t g = 0; g < 3; ++g) {
        EXPECT_NEAR(out1[g * 2 + 0], direct_mmd2(x0, 5, y0, 6, w, gammas[g]), 1e-12);
        EXPECT_NEAR(out1[g * 2 + 1], direct_mmd2(x1, 4, y0, 6, w, gammas[g]), 1e-12);
    }
    EXPECT_EQ(out1, out4);
    EXPECT_GT(diag[0], 0.0);
    EXPECT_LE(diag[0], 1.0);
}

TEST(Mmd, IdenticalSetsGiveZeroAndRootIsTaken) {
    const auto x = ramp(8, 0.3);
    const std::vector<SampleSet> xs{{x.data(), 4}};
    std::vector<double> out(1);
    varnex::mmd::rbf_mmd(xs, xs, 2, std::vector<double>{0.5}, true, 1, out, {});
    // All three kernel means are taken over the same points here, and they must cancel exactly,
    // not nearly.
    EXPECT_EQ(out[0], 0.0);
    const auto y = ramp(8, 0.9);
    const std::vector<SampleSet> ys{{y.data(), 4}};
    std::vector<double> sq(1), root(1);
    varnex::mmd::rbf_mmd(xs, ys, 2, std::vector<double>{0.5}, true, 1, sq, {});
    varnex::mmd::rbf_mmd(xs, ys, 2, std::vector<double>{0.5}, false, 1, root, {});
    EXPECT_NEAR(root[0] * root[0], sq[0], 1e-14);
}

TEST(Mmd, RefusesEmptyAndNonFiniteInput) {
    std::vector<double> x{1.0, 2.0, NAN, 4.0};
    const std::vector<SampleSet> bad{{x.data(), 2}};
    std::vector<double> good_data{1.0, 2.0};
    const std::vector<SampleSet> good{{good_data.data(), 1}};
    std::vector<double> out(1);
    EXPECT_THROW(varnex::mmd::rbf_mmd(bad, good, 2, std::vector<double>{0.1}, true, 1, out, {}), std::invalid_argument);
    const std::vector<SampleSet> empty_set{{good_data.data(), 0}};
    EXPECT_THROW(varnex::mmd::rbf_mmd(empty_set, good, 2, std::vector<double>{0.1}, true, 1, out, {}),
                 std::invalid_argument);
    EXPECT_THROW(varnex::mmd::rbf_mmd({}, good, 2, std::vector<double>{0.1}, true, 1, out, {}), std::invalid_argument);
    EXPECT_THROW(varnex::mmd::rbf_mmd(good, good, 2, std::vector<double>{-0.1}, true, 1, out, {}),
                 std::invalid_argument);
    // A gamma of 0 is allowed: the kernel is 1 throughout, and the result is 1 + 1 - 2 = 0.
    EXPECT_NO_THROW(varnex::mmd::rbf_mmd(good, good, 2, std::vector<double>{0.0}, true, 1, out, {}));
}

TEST(Mmd, SetsOfSeveralRowBlocksMatchDirectLoop) {
    const std::size_t w = 2;
    const auto x = ramp(300 * w, 0.011), y = ramp(200 * w, 0.023);
    const std::vector<SampleSet> xs{{x.data(), 300}};
    const std::vector<SampleSet> ys{{y.data(), 200}};
    std::vector<double> out1(1), out3(1);
    varnex::mmd::rbf_mmd(xs, ys, w, std::vector<double>{0.7}, true, 1, out1, {});
    varnex::mmd::rbf_mmd(xs, ys, w, std::vector<double>{0.7}, true, 3, out3, {});
    EXPECT_NEAR(out1[0], direct_mmd2(x, 300, y, 200, w, 0.7), 1e-12);
    // Exact equality of doubles means that the way the sums are split and added may not depend on
    // the thread count.
    EXPECT_EQ(out1, out3);
}
