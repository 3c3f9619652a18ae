// Expressions: immutable trees of small computations that the engine evaluates value by value.
//
// Every node maps one value to one value. Operands of any kind are accepted; a value of a kind
// that does not fit an operation gives null. Numbers are IEEE doubles (a zero divisor or a domain
// error gives an infinity or NaN), `log` is natural and angles are in radians. A tree made only of
// numeric nodes also evaluates straight over buffers of doubles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "varnex/engine/core/callbacks.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine::expr {

// The result kind of a node: selectors and constants of a typed kind give null for other kinds.
enum class Kind { Object, Number, String, Record, Boolean };

class Expression : public Object, public UnaryFunction {
public:
    // Trees nest at most this deep (evaluation and destruction recurse over the levels).
    static constexpr int kMaxDepth = 1000;
    // The text of a tree is written out in full up to this many characters; a longer text writes
    // every node that the tree reaches along several paths once, under a name.
    static constexpr std::size_t kMaxText = std::size_t{1} << 16;

    explicit Expression(Kind k) : kind_(k) {}
    ~Expression() override;
    Kind kind() const { return kind_; }
    int depth() const { return depth_; }
    void set_depth(int d) { depth_ = d; }
    std::string class_name() const override;
    std::string to_string() const override { return describe(); }

    // The value of the tree at x. A node that the tree reaches along several paths (an operand
    // given twice, a sub-tree reused) is evaluated once per value.
    Value eval(const Value& x) const;
    // Text of the tree, e.g. "sqrt(add(id(), 1.0))"; see kMaxText.
    std::string describe() const;
    // True when the node maps a double to a double looking at nothing else.
    virtual bool numeric() const { return false; }
    // Numeric form over n doubles (only when numeric()); every node evaluated once per block.
    void eval_doubles(const double* x, double* out, std::size_t n) const;

    Value apply(const Value& x) const override { return eval(x); }
    // Large inputs run in blocks over the engine's threads; the result is the same for any number
    // of threads.
    bool apply_doubles(std::span<const double> in, std::span<double> out) const override;

    // What a node implements. Operands are evaluated through `value_of` and written through
    // `Writer::operand`, so that shared nodes are evaluated and written once.
    class Scope;
    class Writer;
    virtual std::vector<const Expression*> operands() const { return {}; }
    virtual Value compute(const Value& x, Scope* scope) const = 0;
    virtual void write(Writer& w) const = 0;
    // True for a leaf that is cheap and free of effects to evaluate again (selectors, constants).
    virtual bool plain_leaf() const { return false; }

protected:
    static Value value_of(const Expression& e, const Value& x, Scope* scope);

private:
    struct Plan;
    const Plan& plan() const;

    Kind kind_;
    int depth_ = 1;
    mutable std::once_flag plan_once_;
    mutable std::shared_ptr<const Plan> plan_;
};

using ExprPtr = std::shared_ptr<const Expression>;

enum class Arith { Add, Subtract, Multiply, Divide };
enum class MathFn { Abs, Exp, Log, Log10, Sqrt, Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh, Tanh };
enum class Agg { Min, Max, Count, Sum, Avg, StandardDeviation, Variance };
enum class Compare { Less, LessEqual, Greater, GreaterEqual, DivisibleBy };
enum class StringTest { Contains, StartsWith, EndsWith };
enum class Logic { And, Or };

// Factories of composite nodes throw InvalidArgument for a tree deeper than kMaxDepth.

// The value itself, its element i (lists) or its attribute `key` (records), typed by `k`.
ExprPtr identity(Kind k);
ExprPtr index(Kind k, std::int64_t i);
ExprPtr attribute(Kind k, Value key);
// A constant: numbers (Number, stored as double), texts (String), anything (Object).
ExprPtr constant(Kind k, Value v);
// An engine function (e.g. a callback proxy) as an object expression.
ExprPtr function_of(std::shared_ptr<const UnaryFunction> f);

ExprPtr arithmetic(Arith op, ExprPtr left, ExprPtr right);
ExprPtr math(MathFn f, ExprPtr x);
// Over a list value: min, max, count, sum, mean, population standard deviation and variance.
ExprPtr aggregate(Agg a, ExprPtr x);

ExprPtr compare(Compare c, ExprPtr left, ExprPtr right);
ExprPtr string_test(StringTest t, ExprPtr text, ExprPtr part);
// Full match of the whole text against a pattern (linear-time engine). A constant pattern is
// compiled once here (InvalidArgument when refused); another one at each evaluation.
ExprPtr matches(ExprPtr text, ExprPtr pattern);
// Equality with numbers compared by value across kinds.
ExprPtr equals(ExprPtr left, ExprPtr right);
ExprPtr logical_not(ExprPtr x);
ExprPtr logical(Logic op, ExprPtr left, ExprPtr right);

// The value of `then` when `cond` is true, else null (else `otherwise`).
ExprPtr if_then(ExprPtr cond, ExprPtr then);
ExprPtr if_then_else(ExprPtr cond, ExprPtr then, ExprPtr otherwise);
// The value of the first case (made by if_then) whose condition is true, in list order, else
// `otherwise`. TypeMismatch when a case is not an if_then expression.
ExprPtr match_case(std::vector<ExprPtr> cases, ExprPtr otherwise);
// The record (map) with attribute `name` set to x's value; a value that is not a record gives a
// new record holding only that attribute.
ExprPtr with_attribute(std::string name, ExprPtr x);
// The texts of the parts joined; null when a part is not a text.
ExprPtr concat(std::vector<ExprPtr> parts);

// Filter function of an expression: a value passes when the expression gives true. Without an
// expression every value passes; over a constant, values equal to it pass.
class ExpressionFilter : public Object, public FilterFunction {
public:
    ExpressionFilter(ExprPtr e, bool equality) : e_(std::move(e)), equality_(equality) {}
    std::string class_name() const override;
    std::string to_string() const override;
    bool test(const Value& x) const override;

private:
    ExprPtr e_;
    bool equality_;
};

std::shared_ptr<ExpressionFilter> to_filter(ExprPtr e);
std::shared_ptr<ExpressionFilter> equality_filter(Value constant);

}  // namespace varnex::engine::expr
