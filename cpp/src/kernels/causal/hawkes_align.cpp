// Alignment of time-stamped events onto an equidistant grid without materialising the grid.
#include "varnex/kernels/causal/hawkes_align.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "varnex/foundation/errors.hpp"
#include "varnex/kernels/causal/hawkes.hpp"

namespace varnex::hawkes {

// Clamps on both sides before dividing, so an early or late time stamp lands in the first or last
// bucket instead of throwing. With t0 0 and step 0.5, 0.75 scales to 1.5: the causal rule floors
// it to 1, the other rule rounds it to 2.
std::int64_t assign_bucket(const GridSpec& grid, BucketRule rule, double timestamp) {
    if (timestamp < grid.t0) return 0;
    if (timestamp >= grid.last) return grid.points - 1;
    const double scaled = (timestamp - grid.t0) / grid.step;
    // nearbyint rounds halves to even under the default rounding mode.
    const double index = rule == BucketRule::causal ? std::floor(scaled) : std::nearbyint(scaled);
    // Written as a negated comparison so that a NaN index is rejected too; converting NaN to an
    // integer would be undefined.
    if (!(index >= 0.0) || index >= static_cast<double>(grid.points)) {
        throw varnex::OutOfRange("align_events: time stamp maps outside the grid");
    }
    return static_cast<std::int64_t>(index);
}

// First pass of two: it settles winners and counts without storing a frame, so that the caller can
// allocate exactly plan.frames entries for write_frames.
AlignmentPlan plan_alignment(std::span<const double> timestamps, const GridSpec& grid, BucketRule rule,
                             std::int64_t max_run) {
    if (grid.points < 1) throw varnex::InvalidArgument("align_events: the grid needs at least one point");
    if (max_run < 0) throw varnex::InvalidArgument("align_events: max_run must not be negative");
    const std::size_t n = timestamps.size();
    std::vector<std::int64_t> bucket(n);
    bool ordered = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(timestamps[i])) throw varnex::InvalidArgument("align_events: time stamps must be finite");
        // A one-point grid has a single possible bucket, so step and last are not consulted.
        bucket[i] = grid.points == 1 ? 0 : assign_bucket(grid, rule, timestamps[i]);
        if (i > 0 && bucket[i] < bucket[i - 1]) ordered = false;
    }
    std::vector<std::size_t> order;
    if (!ordered) {
        order.resize(n);
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Stability keeps events of one bucket in input order, which the tie rule below relies on.
        // Input whose buckets already ascend skips the sort and the index array.
        std::stable_sort(order.begin(), order.end(),
                         [&bucket](std::size_t a, std::size_t b) { return bucket[a] < bucket[b]; });
    }
    const auto position = [&order, ordered](std::size_t r) { return ordered ? r : order[r]; };

    AlignmentPlan plan;
    // A max_run of 3 keeps at most two padding frames ahead of an event, 1 keeps none, and 0
    // becomes -1, meaning no limit.
    plan.keep_limit = max_run > 0 ? max_run - 1 : -1;
    const auto kept_of = [&plan](std::int64_t gap) {
        return plan.keep_limit < 0 ? gap : std::min(gap, plan.keep_limit);
    };
    std::int64_t previous = -1;
    std::size_t r = 0;
    while (r < n) {
        const std::int64_t c = bucket[position(r)];
        const double target = grid.t0 + static_cast<double>(c) * grid.resolution;
        std::size_t winner = position(r);
        double best = std::fabs(target - timestamps[winner]);
        std::size_t members = 0;
        for (; r < n && bucket[position(r)] == c; ++r, ++members) {
            const std::size_t p = position(r);
            const double dist = std::fabs(target - timestamps[p]);
            // The strict comparison leaves a tie with the event that came first in the input.
            if (dist < best) {
                best = dist;
                winner = p;
            }
        }
        plan.dropped += static_cast<std::int64_t>(members) - 1;
        // Starting previous at -1 makes the empty points before the first event count as a gap.
        // From bucket 2 to bucket 7 the gap is 4; with a keep limit of 2, two are skipped and
        // frames grows by 3.
        const std::int64_t gap = c - previous - 1;
        const std::int64_t kept = kept_of(gap);
        plan.padded += gap;
        plan.skipped += gap - kept;
        plan.frames += kept + 1;
        plan.bucket.push_back(c);
        plan.winner.push_back(static_cast<std::int64_t>(winner));
        previous = c;
    }
    // Trailing padding frames are kept by the run rule and then removed again.
    const std::int64_t tail = grid.points - 1 - previous;
    // The tail adds no frames. With 10 points, the last event in bucket 5 and a keep limit of 2,
    // the tail is 4, and skipped and padded each grow by 2.
    const std::int64_t tail_kept = kept_of(tail);
    plan.skipped += tail - tail_kept;
    plan.padded += tail - tail_kept;
    return plan;
}

// Replays the gap rule of plan_alignment; the two must change together, or f no longer ends at
// plan.frames and may run past the spans.
void write_frames(const AlignmentPlan& plan, std::span<std::int64_t> grid_position, std::span<std::int64_t> original) {
    if (grid_position.size() != static_cast<std::size_t>(plan.frames) || original.size() != grid_position.size()) {
        throw varnex::InvalidArgument("write_frames: storage does not match the plan");
    }
    std::size_t f = 0;
    std::int64_t previous = -1;
    for (std::size_t g = 0; g < plan.bucket.size(); ++g) {
        const std::int64_t c = plan.bucket[g];
        const std::int64_t gap = c - previous - 1;
        const std::int64_t kept = plan.keep_limit < 0 ? gap : std::min(gap, plan.keep_limit);
        // The kept padding directly follows the previous event, and the skipped points lie just
        // before the next one. From bucket 2 to 7 with two kept, the positions are 3, 4, 7; an
        // original of -1 marks padding.
        for (std::int64_t k = 1; k <= kept; ++k, ++f) {
            grid_position[f] = previous + k;
            original[f] = -1;
        }
        grid_position[f] = c;
        original[f] = plan.winner[g];
        ++f;
        previous = c;
    }
}

Alignment align_events(std::span<const double> timestamps, const GridSpec& grid, BucketRule rule,
                       std::int64_t max_run) {
    const AlignmentPlan plan = plan_alignment(timestamps, grid, rule, max_run);
    Alignment out;
    // Both vectors need their final length first, because write_frames checks the sizes and never
    // grows them.
    out.grid_position.resize(static_cast<std::size_t>(plan.frames));
    out.original.resize(static_cast<std::size_t>(plan.frames));
    write_frames(plan, out.grid_position, out.original);
    out.padded = plan.padded;
    out.dropped = plan.dropped;
    out.skipped = plan.skipped;
    return out;
}

}  // namespace varnex::hawkes
