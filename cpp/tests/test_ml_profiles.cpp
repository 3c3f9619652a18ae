/*
 * Checks the matrix profile code against slow references written here: distance works from the
 * definition, brute takes the minimum over all pairs outside the exclusion zone, and stomp, stamp
 * and scrimp_plus_plus must agree with it within a tolerance. Discords and motifs are compared
 * with a greedy pick over a full stable sort, which settles the order of ties. The real FFT is
 * held against the plain Fourier sum. Random input is seeded, and planted repeats and constant
 * runs put known answers into it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/common.hpp"
#include "varnex/engine/ml/matrix_profile.hpp"

using namespace varnex::engine;
namespace ml = varnex::engine::ml;

namespace {

std::vector<double> random_walk(std::size_t n, unsigned seed, double offset = 0.0) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> nd;
    std::vector<double> x(n);
    double v = offset;
    for (auto& e : x) e = v += nd(g);
    return x;
}

// Distance by definition (two-pass statistics), with the constant-subsequence rules.
double distance(const std::vector<double>& x, std::size_t i, std::size_t j, std::size_t m) {
    auto stats = [&](std::size_t s) {
        double mu = 0, ss = 0;
        for (std::size_t t = 0; t < m; ++t) mu += x[s + t];
        mu /= static_cast<double>(m);
        for (std::size_t t = 0; t < m; ++t) ss += (x[s + t] - mu) * (x[s + t] - mu);
        return std::pair{mu, std::sqrt(ss / static_cast<double>(m))};
    };
    auto [mi, si] = stats(i);
    auto [mj, sj] = stats(j);
    // Exact comparison with 0 works for the planted runs: over 8 values of 1.0 or -3.0 the mean is
    // exact, so no residue is left. One constant side gives sqrt(m), about 2.83 for m = 8.
    if (si == 0 || sj == 0) return si == 0 && sj == 0 ? 0.0 : std::sqrt(static_cast<double>(m));
    double d = 0;
    for (std::size_t t = 0; t < m; ++t) {
        const double a = (x[i + t] - mi) / si - (x[j + t] - mj) / sj;
        d += a * a;
    }
    return std::sqrt(d);
}

ml::MatrixProfile brute(const std::vector<double>& x, std::size_t m) {
    // excl is m / 4 rounded up: 8 for m = 30, 2 for m = 8. x must not be shorter than m, as l is
    // unsigned.
    const std::size_t l = x.size() - m + 1, excl = (m + 3) / 4;
    ml::MatrixProfile p{std::vector<double>(l, INFINITY), std::vector<std::int64_t>(l, -1)};
    for (std::size_t i = 0; i < l; ++i)
        for (std::size_t j = 0; j < l; ++j) {
            if ((i > j ? i - j : j - i) <= excl) continue;
            const double d = distance(x, i, j, m);
            // The strict < keeps the lowest j among equal distances; a row with no partner outside
            // the zone keeps infinity and -1.
            if (d < p.profile[i]) p.profile[i] = d, p.index[i] = static_cast<std::int64_t>(j);
        }
    return p;
}

// Neighbour indices are left out of this comparison, since rounding may turn a near tie the other
// way.
void expect_profile(const ml::MatrixProfile& got, const ml::MatrixProfile& want, double tol) {
    ASSERT_EQ(got.profile.size(), want.profile.size());
    for (std::size_t i = 0; i < want.profile.size(); ++i) {
        EXPECT_NEAR(got.profile[i], want.profile[i], tol) << "at " << i;
    }
}

}  // namespace

TEST(RealFFT, MatchesTheDefinitionAndInverts) {
    for (std::size_t n : {2u, 6u, 10u, 16u, 30u}) {
        ml::RealFFT f(n);
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.7 * static_cast<double>(i)) + static_cast<double>(i % 3);
        std::vector<std::complex<double>> s(f.bins());
        f.forward(x, s.data());
        for (std::size_t k = 0; k < f.bins(); ++k) {
            std::complex<double> want = 0;
            for (std::size_t t = 0; t < n; ++t)
                want += x[t] * std::polar(1.0, -2 * M_PI * static_cast<double>(k * t) / static_cast<double>(n));
            EXPECT_NEAR(std::abs(s[k] - want), 0.0, 1e-12) << n << " bin " << k;
        }
        std::vector<double> back(n);
        f.inverse(s.data(), back.data());
        // inverse does not scale: a round trip returns n times the input, hence the division.
        for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(back[t] / static_cast<double>(n), x[t], 1e-12);
    }
    // 98 = 2 * 7 * 7 is passed over and 99 is odd; 100 = 2 * 2 * 5 * 5 is taken. A request for 1
    // is raised to 2.
    EXPECT_EQ(ml::fast_fft_size(97), 100u);
    EXPECT_EQ(ml::fast_fft_size(1), 2u);
}

TEST(MatrixProfile, AllThreeAlgorithmsGiveTheExactProfile) {
    // A large offset and a planted repeat: the co-moment recurrence must not lose precision.
    auto x = random_walk(400, 3, 1e4);
    // z-normalisation removes the added 7, so subsequence 50 finds its twin at 300 with a distance
    // near 0.
    for (std::size_t t = 0; t < 30; ++t) x[300 + t] = x[50 + t] + 7.0;
    const auto want = brute(x, 30);
    for (unsigned threads : {1u, 4u}) {
        expect_profile(ml::stomp(x, 30, threads), want, 1e-7);
        expect_profile(ml::stamp(x, 30, 1.0, threads), want, 1e-6);
        expect_profile(ml::scrimp_plus_plus(x, 30, 0.25, -1, threads), want, 1e-6);
    }
    EXPECT_EQ(ml::stomp(x, 30, 2).index[50], 300);
    // Sampled STAMP bounds the profile from above.
    const auto approx = ml::stamp(x, 30, 0.1, 2);
    // A minimum over fewer pairs cannot be smaller; 1e-9 absorbs rounding.
    for (std::size_t i = 0; i < want.profile.size(); ++i) EXPECT_GE(approx.profile[i] + 1e-9, want.profile[i]);
}

TEST(MatrixProfile, ConstantSubsequences) {
    std::vector<double> x = random_walk(60, 5);
    // With m = 8 the windows at 10, 11 and 12 are constant, and so are those at 40, 41 and 42. The
    // first three lie within the exclusion zone of 2 of one another, so the second run has to
    // supply the match at distance 0, though its level differs.
    for (std::size_t t = 10; t < 20; ++t) x[t] = 1.0;
    for (std::size_t t = 40; t < 50; ++t) x[t] = -3.0;
    const auto got = ml::stomp(x, 8, 2);
    // Subsequences 9 and 39 have the same shape: a distance of 0 comes back as sqrt of a rounding
    // error of 2m(1 - rho), about 1e-7.
    expect_profile(got, brute(x, 8), 1e-6);
    EXPECT_EQ(got.profile[10], 0.0);  // constant vs constant
}

TEST(MatrixProfile, DoesNotDependOnTheScaleOfTheValues) {
    // Squares of values near 1e300 overflow and those of values near 1e-300 underflow; the
    // z-normalised profile of c x is that of x all the same.
    const auto x = random_walk(240, 13);
    const std::size_t m = 16;
    const auto want = brute(x, m);
    const auto near_row = ml::distance_profile(x, m, 100);
    for (double c : {1e-300, 1.0, 1e300}) {
        SCOPED_TRACE(c);
        std::vector<double> cx(x.size());
        // A walk of 240 unit steps stays small enough for c x itself to be finite at 1e300; it is
        // the squares that leave the range of a double.
        for (std::size_t t = 0; t < x.size(); ++t) cx[t] = c * x[t];
        for (const auto& got :
             {ml::stomp(cx, m, 2), ml::stamp(cx, m, 1.0, 2), ml::scrimp_plus_plus(cx, m, 0.25, -1, 2)}) {
            expect_profile(got, want, 1e-6);
            EXPECT_EQ(got.index, want.index);
        }
        const auto row = ml::distance_profile(cx, m, 100);
        ASSERT_EQ(row.size(), near_row.size());
        for (std::size_t j = 0; j < row.size(); ++j) EXPECT_NEAR(row[j], near_row[j], 1e-6) << "at " << j;
        // The profile passed in is that of x, so a difference in the members can come just from
        // what motifs computes on the scaled values.
        const auto found = ml::motifs(cx, want.profile, want.index, 1, 2.0, -1, -1);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].members, ml::motifs(x, want.profile, want.index, 1, 2.0, -1, -1)[0].members);
    }
}

TEST(MatrixProfile, RefusesBadInput) {
    const auto x = random_walk(20, 1);
    EXPECT_THROW(ml::stomp(x, 2, 1), InvalidArgument);
    EXPECT_THROW(ml::stomp(x, 11, 1), InvalidArgument);
    auto bad = x;
    bad[4] = NAN;
    EXPECT_THROW(ml::stomp(bad, 5, 1), InvalidArgument);
    EXPECT_THROW(ml::stamp(x, 5, 0.0, 1), InvalidArgument);
    EXPECT_THROW(ml::scrimp_plus_plus(x, 5, -1.0, -1, 1), InvalidArgument);
    EXPECT_THROW(ml::fluss(std::vector<std::int64_t>{0, 5}, -1), InvalidArgument);
}

TEST(MatrixProfile, DiscordsMotifsAndFluss) {
    const std::vector<double> profile{1, 5, 4.9, 0.2, 3, INFINITY, 2};
    // By falling value the order is 1, 2, 4, 6, 0, 3. Entry 2 lies within 1 of entry 1 and drops
    // out, and the infinite entry 5 is no candidate. Zone 0 blocks just the entry itself, so the
    // second call keeps 2.
    EXPECT_EQ(ml::discords(profile, 4, 1, 3), (std::vector<std::size_t>{1, 4, 6}));
    EXPECT_EQ(ml::discords(profile, 4, 0, 2), (std::vector<std::size_t>{1, 2}));

    auto x = random_walk(300, 9);
    for (std::size_t t = 0; t < 20; ++t) x[200 + t] = 3 * x[40 + t];  // same shape, other scale
    const auto mp = ml::stomp(x, 20, 2);
    const auto found = ml::motifs(x, mp.profile, mp.index, 2, 2.0, -1, -1);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0].distance, 0.0, 1e-6);
    // Both ends of the pair have a distance of 0 up to rounding, so either may come first.
    EXPECT_TRUE((found[0].members[0] == 40 && found[0].members[1] == 200) ||
                (found[0].members[0] == 200 && found[0].members[1] == 40));
    EXPECT_TRUE(ml::motifs(x, mp.profile, mp.index, 0, 2.0, -1, -1).empty());

    // Two regimes: arcs stay within each half, so the curve dips at the boundary.
    std::vector<std::int64_t> idx(100);
    // An arc goes 25 places on within its half and wraps at the end: 10 points to 35, 30 to 5, 60
    // to 85.
    for (std::size_t i = 0; i < 100; ++i)
        idx[i] = static_cast<std::int64_t>(i < 50 ? (i + 25) % 50 : 50 + (i + 25) % 50);
    const auto cac = ml::fluss(idx, 2);
    EXPECT_EQ(cac[0], 1.0);
    EXPECT_EQ(cac[99], 1.0);
    // The ends of the curve are held at 1, and the search for its lowest point skips ten entries
    // on either side.
    const auto low = std::min_element(cac.begin() + 10, cac.end() - 10) - cac.begin();
    EXPECT_NEAR(static_cast<double>(low), 50.0, 1.0);
}

namespace {

// Positions of the finite profile entries by a stable sort of all of them: the order discords
// (largest first) and motifs (smallest first) take their candidates in.
std::vector<std::size_t> stably_sorted(const std::vector<double>& p, bool largest_first) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::isfinite(p[i])) order.push_back(i);
    // Non-finite entries are gone by now; a NaN would break the strict ordering that stable_sort
    // needs. -0.0 and 0.0 compare equal and keep the order of their positions.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return largest_first ? p[a] > p[b] : p[a] < p[b]; });
    return order;
}

// The bound is inclusive, and z is a double, so that a zone of 0.5 acts like 0 and an infinite one
// covers all positions.
bool within(std::size_t a, std::size_t b, double z) { return static_cast<double>(a > b ? a - b : b - a) <= z; }

// A profile of few distinct values (ties everywhere) with NaN and infinite entries.
std::vector<double> tied_profile(std::size_t n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::uniform_int_distribution<int> level(0, 5), odd(0, 19);
    std::vector<double> p(n);
    for (auto& v : p) {
        // Of 20 equally likely draws, four give NaN, either infinity or -0.0; the rest fall on six
        // levels from 0 to 2.5, the lowest of which ties with -0.0.
        const int o = odd(g);
        v = o == 0 ? NAN : o == 1 ? INFINITY : o == 2 ? -INFINITY : o == 3 ? -0.0 : 0.5 * level(g);
    }
    return p;
}

}  // namespace

TEST(MatrixProfile, DiscordsAndMotifsTakeTiedCandidatesAsAFullStableSortOrdersThem) {
    const std::size_t n = 700;
    const std::int64_t m = 9;
    // n + m - 1 values have n subsequences of length m, one per profile entry. The profile used
    // below is made up and not computed from x.
    const auto x = random_walk(n + m - 1, 4);
    for (unsigned seed : {1u, 2u, 3u}) {
        const auto p = tied_profile(n, seed);
        std::mt19937_64 g(seed);
        std::uniform_int_distribution<std::int64_t> pick(-1, static_cast<std::int64_t>(n) - 1);
        std::bernoulli_distribution none(0.9);
        std::vector<std::int64_t> index(n);
        for (auto& j : index) j = none(g) ? -1 : pick(g);  // most candidates have no neighbour
        // A negative zone stands for the default derived from m; an infinite one leaves room for a
        // single discord or motif.
        for (double zone : {-1.0, 0.0, 0.5, 1.0, 3.0, 7.9, 40.0, 1e4, std::numeric_limits<double>::infinity()}) {
            const double z = zone < 0 ? static_cast<double>(ml::exclusion_zone(m)) : zone;
            // 700 and 710 ask for at least as many results as there are entries, so the search has
            // to end when the candidates run out.
            for (std::int64_t k : std::vector<std::int64_t>{0, 1, 2, 5, 37, 700, 710}) {
                std::vector<std::size_t> want;
                for (std::size_t i : stably_sorted(p, true)) {
                    if (static_cast<std::int64_t>(want.size()) >= k) break;
                    if (std::none_of(want.begin(), want.end(), [&](std::size_t d) { return within(i, d, z); }))
                        want.push_back(i);
                }
                EXPECT_EQ(ml::discords(p, m, zone, k), want) << "seed " << seed << " zone " << zone << " k " << k;

                // Radius 0: no neighbours besides the pair on a random walk, so a motif is its pair.
                std::vector<std::vector<std::size_t>> pairs;
                std::vector<std::size_t> taken;
                for (std::size_t i : stably_sorted(p, false)) {
                    if (static_cast<std::int64_t>(pairs.size()) >= k) break;
                    if (index[i] < 0) continue;
                    const auto j = static_cast<std::size_t>(index[i]);
                    // Both ends count: a pair falls if i or j lies within z of either end of an
                    // accepted pair. The gap between i and j themselves is not tested.
                    if (std::any_of(taken.begin(), taken.end(),
                                    [&](std::size_t t) { return within(i, t, z) || within(j, t, z); }))
                        continue;
                    pairs.push_back({i, j});
                    taken.insert(taken.end(), {i, j});
                }
                std::vector<std::vector<std::size_t>> got;
                for (const auto& motif : ml::motifs(x, p, index, k, 0.0, -1, zone)) {
                    got.push_back(motif.members);
                    // members[0] is the candidate and not its neighbour: the distance reported is
                    // the profile value at that position.
                    EXPECT_EQ(motif.distance, p[motif.members[0]]);
                }
                EXPECT_EQ(got, pairs) << "seed " << seed << " zone " << zone << " k " << k;
            }
        }
    }
}
