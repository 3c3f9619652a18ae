// The engine's threads: the library's pool and thread count (varnex/foundation/parallel.hpp) under
// the engine's names.
#pragma once

#include "varnex/foundation/parallel.hpp"

namespace varnex::engine {

using varnex::parallel_for;
using varnex::set_thread_count;
using varnex::thread_count;

}  // namespace varnex::engine
