// The engine throws the library's errors (varnex/foundation/errors.hpp); their names here let engine
// code write them unqualified.
#pragma once

#include "varnex/foundation/errors.hpp"

namespace varnex::engine {

using varnex::FormatError;
using varnex::InvalidArgument;
using varnex::NotFound;
using varnex::OutOfRange;
using varnex::StateError;
using varnex::TypeMismatch;

}  // namespace varnex::engine
