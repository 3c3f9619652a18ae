// Function interfaces through which engine operations call back into caller code.
// The binding implements them over Python callables (acquiring the GIL per call); C++ code and
// tests implement them directly.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <utility>

#include "varnex/engine/core/value.hpp"

namespace varnex::engine {

class UnaryFunction {
public:
    virtual ~UnaryFunction() = default;
    virtual Value apply(const Value& x) const = 0;
    // Maps doubles straight over buffers when the function has a numeric form (out has in's size);
    // false when it has none and the caller must go value by value.
    virtual bool apply_doubles(std::span<const double> in, std::span<double> out) const {
        (void)in;
        (void)out;
        return false;
    }
};

class BinaryFunction {
public:
    virtual ~BinaryFunction() = default;
    virtual Value apply(const Value& a, const Value& b) const = 0;
};

class FilterFunction {
public:
    virtual ~FilterFunction() = default;
    virtual bool test(const Value& x) const = 0;
};

// A unary function over a C++ callable.
class NativeUnaryFunction : public Object, public UnaryFunction {
public:
    explicit NativeUnaryFunction(std::function<Value(const Value&)> f) : f_(std::move(f)) {}
    std::string class_name() const override { return std::string(kEnginePackage) + ".core.functions.UnaryMapFunction"; }
    Value apply(const Value& x) const override { return f_(x); }

private:
    std::function<Value(const Value&)> f_;
};

}  // namespace varnex::engine
