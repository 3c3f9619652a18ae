// Registration of the engine's own model kinds with the state loader.
#pragma once

namespace varnex::engine::forecasting {
void register_builtin_kinds();
}
