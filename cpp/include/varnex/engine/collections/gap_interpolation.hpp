// The forecasting area's gap interpolators as tick interpolators of the keyed operations.
#pragma once

#include <memory>

#include "varnex/engine/collections/keyed.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"

namespace varnex::engine::collections {

// Values at absent ticks from a gap interpolator: the series' numbers and the asked ticks (as
// gaps) are merged in tick order, filled in one pass and read back.
std::shared_ptr<const TickInterpolator> gap_interpolation(std::shared_ptr<const forecasting::Interpolator> i);

}  // namespace varnex::engine::collections
