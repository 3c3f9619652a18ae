// The errors that the kernels and the engine throw when they refuse a request. Each kind crosses
// into Python as one exception, translated in one place (cpp/bindings/common/errors.cpp):
//   InvalidArgument, FormatError  -> ValueError
//   TypeMismatch                  -> TypeError
//   OutOfRange                    -> IndexError
//   NotFound                      -> KeyError
//   StateError                    -> the engine's EngineError (RuntimeError outside the engine)
// Each derives from the standard exception of its meaning, so that code catching
// std::invalid_argument or std::out_of_range sees them as it saw the standard ones.
#pragma once

#include <stdexcept>
#include <string>

namespace varnex {

// What every error below is: `catch (const varnex::Error&)` takes any refusal of the library and
// nothing else (not std::bad_alloc, not a failure of a caller's own code).
class Error {
public:
    virtual ~Error() = default;
    virtual const char* what() const noexcept = 0;
};

namespace detail {

// A library error that is also the standard exception `Std`.
template <class Std>
class ErrorAs : public Std, public Error {
public:
    explicit ErrorAs(const std::string& message) : Std(message) {}
    explicit ErrorAs(const char* message) : Std(message) {}
    const char* what() const noexcept override { return Std::what(); }
};

}  // namespace detail

// A value of the right kind but an unusable content (a shape, a NaN, an order, a range of values).
class InvalidArgument : public detail::ErrorAs<std::invalid_argument> {
public:
    using ErrorAs::ErrorAs;
};

// A text or a saved state that does not follow its format (malformed engine text).
class FormatError : public InvalidArgument {
public:
    using InvalidArgument::InvalidArgument;
};

// A value of the wrong kind (a text where a number belongs, an object of another class).
class TypeMismatch : public detail::ErrorAs<std::invalid_argument> {
public:
    using ErrorAs::ErrorAs;
};

// An index outside a sequence, a table or a grid.
class OutOfRange : public detail::ErrorAs<std::out_of_range> {
public:
    using ErrorAs::ErrorAs;
};

// A name or a key that nothing answers to.
class NotFound : public detail::ErrorAs<std::out_of_range> {
public:
    using ErrorAs::ErrorAs;
};

// A request that the state of an object or of its surroundings does not allow: a closed queue or
// stream, a file that cannot be written, a search that found no usable model.
class StateError : public detail::ErrorAs<std::runtime_error> {
public:
    using ErrorAs::ErrorAs;
};

}  // namespace varnex
