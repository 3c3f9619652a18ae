/*
 * Builds a throwaway instance of each algorithm kind to ask for its class name, and registers that
 * name with the class's load function, so that a saved state can be turned back into a model.
 */
#include "builtin.hpp"

#include "varnex/engine/forecasting/arima.hpp"
#include "varnex/engine/forecasting/bats.hpp"
#include "varnex/engine/forecasting/holt_winters.hpp"
#include "varnex/engine/forecasting/selection.hpp"

namespace varnex::engine::forecasting {

void register_builtin_kinds() {
    const HWSAlgorithm hw{HWSettings{}};
    ForecastingAlgorithm::register_kind(hw.class_name(), &HWSAlgorithm::load);
    ArimaSettings arima;
    ForecastingAlgorithm::register_kind(ArimaAlgorithm(arima).class_name(), &ArimaAlgorithm::load);
    // The name is asked for again with arma set, so the name under either setting leads to the
    // same loader.
    arima.arma = true;
    ForecastingAlgorithm::register_kind(ArimaAlgorithm(arima).class_name(), &ArimaAlgorithm::load);
    ForecastingAlgorithm::register_kind(BatsAlgorithm(BatsSettings{}).class_name(), &BatsAlgorithm::load);
    ForecastingAlgorithm::register_kind(DynamicSelectionAlgorithm(1, 8).class_name(), &DynamicSelectionAlgorithm::load);
}

}  // namespace varnex::engine::forecasting
