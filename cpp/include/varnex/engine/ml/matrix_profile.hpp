// Matrix profiles of a series of numbers and what is read from them: discords, motifs and the
// FLUSS segmentation curve.
//
// Distance: z-normalised Euclidean distance of two subsequences of length m (population standard
// deviation), sqrt(2m(1 - rho)) with rho their Pearson correlation; a constant subsequence is at
// sqrt(m) from every other subsequence and at 0 from another constant one. Pairs with
// |i - j| <= ceil(m / 4) are trivial matches and never compared. Profile entry i is the least
// distance of subsequence i to any other, the index entry the position of that neighbour (-1, and
// an infinite distance, while none was compared). The series is brought to unit magnitude by an
// exact power-of-two factor first, so c x has the profile of x for any c > 0 down to 1e-300 and
// up to 1e300.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace varnex::engine::ml {

struct MatrixProfile {
    std::vector<double> profile;
    std::vector<std::int64_t> index;
};

// Checks m (3 <= m <= n / 2) and the values (finite) and throws InvalidArgument otherwise.
void check_profile_input(std::span<const double> x, std::int64_t m);
std::int64_t exclusion_zone(std::int64_t m);

// STOMP: every diagonal of the distance matrix through the co-moment recurrence, refreshed by a
// direct sum at fixed intervals and wherever the updates since the last one were large against the
// windows' deviations, so that rounding cannot drift; diagonals shared out over threads.
MatrixProfile stomp(std::span<const double> x, std::int64_t m, unsigned threads);

// STAMP: exact distance profiles (MASS, by FFT) of a `sampling` share (0 < sampling <= 1) of the
// rows, in a seeded random order; each profile updates its row and every column.
MatrixProfile stamp(std::span<const double> x, std::int64_t m, double sampling, unsigned threads);

// SCRIMP++: PreSCRIMP (a MASS profile every floor(relative_step_size * m) rows, refined along the
// diagonal of each row's best match), then whole diagonals in a seeded random order until
// `runtime_seconds` have passed (negative: all of them, which gives the exact profile).
MatrixProfile scrimp_plus_plus(std::span<const double> x, std::int64_t m, double relative_step_size,
                               double runtime_seconds, unsigned threads);

// The distance profile of subsequence `i` against every subsequence (MASS).
std::vector<double> distance_profile(std::span<const double> x, std::int64_t m, std::int64_t i);

// Positions of the k largest finite profile values, each more than `zone` positions from those
// taken before it (zone < 0: ceil(m / 4)), in decreasing order of value.
std::vector<std::size_t> discords(std::span<const double> profile, std::int64_t m, double zone, std::int64_t k);

struct Motif {
    std::vector<std::size_t> members;  // the pair first, then neighbours by increasing distance
    double distance = 0.0;             // the pair's distance
};

// Motifs by increasing pair distance: a subsequence and its nearest neighbour, with the
// subsequences within `radius` times that distance (at most `n_neighbors` of them, all when
// negative), none within `zone` (< 0: ceil(m / 4)) of a member taken before; at most `max_motifs`.
std::vector<Motif> motifs(std::span<const double> x, std::span<const double> profile,
                          std::span<const std::int64_t> index, std::int64_t max_motifs, double radius,
                          std::int64_t n_neighbors, double zone);

// FLUSS corrected arc curve of a profile index: min(AC(i) / IAC(i), 1) with AC the number of arcs
// i -> index[i] over position i and IAC(i) = 2i(k - i) / k the count expected of random arcs; 1 where
// IAC is 0 and within 5m of both ends (m < 0: no end correction).
std::vector<double> fluss(std::span<const std::int64_t> index, std::int64_t m);

}  // namespace varnex::engine::ml
