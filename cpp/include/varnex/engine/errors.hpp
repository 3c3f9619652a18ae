// Exceptions thrown by the engine; the binding maps each kind to a Python exception.
#pragma once

#include <stdexcept>
#include <string>

namespace varnex::engine {

// Anything the engine refuses that is not one of the kinds below.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value of the right kind but an unusable content (shape, NaN tick, order, range).
class InvalidArgument : public EngineError {
public:
    using EngineError::EngineError;
};

// A value of the wrong kind.
class TypeMismatch : public EngineError {
public:
    using EngineError::EngineError;
};

// An index outside a sequence.
class OutOfRange : public EngineError {
public:
    using EngineError::EngineError;
};

// A name that nothing answers to.
class NotFound : public EngineError {
public:
    using EngineError::EngineError;
};

}  // namespace varnex::engine
