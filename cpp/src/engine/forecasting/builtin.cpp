#include "builtin.hpp"

#include "varnex/engine/forecasting/holt_winters.hpp"

namespace varnex::engine::forecasting {

void register_builtin_kinds() {
    const HWSAlgorithm hw{HWSettings{}};
    ForecastingAlgorithm::register_kind(hw.class_name(), &HWSAlgorithm::load);
}

}  // namespace varnex::engine::forecasting
