// Alignment of time-stamped events onto an equidistant grid, for the two built-in
// bucket rules and the nearest-timestamp reconciliation, in O(n + M) time and memory
// (n events, M frames returned); the grid itself is never materialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varnex::hawkes {

enum class BucketRule {
    causal,   // last grid point at or before the time stamp
    nearest,  // nearest grid point, halves to the even index
};

struct GridSpec {
    double t0 = 0.0;          // first grid time
    double step = 0.0;        // second grid time minus the first (unused when points == 1)
    double resolution = 0.0;  // grid time of point c is t0 + c * resolution
    double last = 0.0;        // grid time of the last point
    std::int64_t points = 0;  // number of grid points N (>= 1)
};

struct Alignment {
    std::vector<std::int64_t> grid_position;  // grid point of every frame returned
    std::vector<std::int64_t> original;       // event position of every frame, -1 for padding
    std::int64_t padded = 0;                  // empty grid points minus the trailing frames removed
    std::int64_t dropped = 0;                 // events lost to reconciliation
    std::int64_t skipped = 0;                 // padding frames skipped for long runs
};

// Occupied grid points with their kept events, and the counters; frames are written later
// into storage of the exact size.
struct AlignmentPlan {
    std::vector<std::int64_t> bucket;  // occupied grid points, ascending
    std::vector<std::int64_t> winner;  // the kept event of each occupied point
    std::int64_t frames = 0;           // frames returned (M)
    std::int64_t keep_limit = -1;      // padding frames kept per run (-1: all)
    std::int64_t padded = 0;
    std::int64_t dropped = 0;
    std::int64_t skipped = 0;
};

// Grid point of one time stamp under the rule.
std::int64_t assign_bucket(const GridSpec& grid, BucketRule rule, double timestamp);

// Buckets, reconciliation (the candidate nearest to its grid time, the lowest position
// among equally near ones), padding runs cut to max_run - 1 frames (max_run 0: no cut)
// and trailing padding frames removed. Time stamps must be finite; max_run >= 0.
AlignmentPlan plan_alignment(std::span<const double> timestamps, const GridSpec& grid, BucketRule rule,
                             std::int64_t max_run);

// The frames of a plan: grid point and event position (-1 for padding), plan.frames of each.
void write_frames(const AlignmentPlan& plan, std::span<std::int64_t> grid_position, std::span<std::int64_t> original);

// plan_alignment followed by write_frames.
Alignment align_events(std::span<const double> timestamps, const GridSpec& grid, BucketRule rule, std::int64_t max_run);

}  // namespace varnex::hawkes
