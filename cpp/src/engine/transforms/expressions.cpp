#include "varnex/engine/transforms/expressions.hpp"

#include <re2/re2.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "varnex/engine/errors.hpp"

namespace varnex::engine::expr {

namespace {

constexpr std::size_t kBlock = 2048;

std::optional<double> number_of(const Value& v) {
    if (v.is_number()) return v.to_double();
    return std::nullopt;
}

// A selected value typed by the node's kind: other kinds give null.
Value typed(Kind k, Value v) {
    switch (k) {
        case Kind::Number:
            return v.is_number() ? Value(v.to_double()) : Value();
        case Kind::String:
            return v.is_string() ? v : Value();
        case Kind::Record:
            return v.object_as<Map>() ? v : Value();
        case Kind::Boolean:
            return v.is_bool() ? v : Value();
        case Kind::Object:
            break;
    }
    return v;
}

std::string text_of(const Value& v) { return v.is_string() ? "\"" + v.as_string() + "\"" : v.to_string(); }

class Identity : public Expression {
public:
    using Expression::Expression;
    Value eval(const Value& x) const override { return typed(kind(), x); }
    std::string describe() const override { return "id()"; }
    bool numeric() const override { return kind() == Kind::Number; }
    void eval_doubles(const double* x, double* out, std::size_t n) const override { std::copy(x, x + n, out); }
};

class Index : public Expression {
public:
    Index(Kind k, std::int64_t i) : Expression(k), i_(i) {}
    Value eval(const Value& x) const override {
        auto l = x.object_as<List>();
        if (!l || i_ < 0 || static_cast<std::size_t>(i_) >= l->size()) return Value();
        return typed(kind(), l->items[static_cast<std::size_t>(i_)]);
    }
    std::string describe() const override { return "id(" + std::to_string(i_) + ")"; }

private:
    std::int64_t i_;
};

class Attribute : public Expression {
public:
    Attribute(Kind k, Value key) : Expression(k), key_(std::move(key)) {}
    Value eval(const Value& x) const override {
        auto m = x.object_as<Map>();
        if (!m) return Value();
        const Value* v = m->find(key_);
        return v ? typed(kind(), *v) : Value();
    }
    std::string describe() const override { return "id(" + text_of(key_) + ")"; }

private:
    Value key_;
};

class Constant : public Expression {
public:
    Constant(Kind k, Value v) : Expression(k), v_(std::move(v)) {}
    Value eval(const Value&) const override { return v_; }
    std::string describe() const override { return text_of(v_); }
    bool numeric() const override { return v_.is_double(); }
    void eval_doubles(const double*, double* out, std::size_t n) const override { std::fill(out, out + n, v_.as_double()); }
    const Value& value() const { return v_; }

private:
    Value v_;
};

class FunctionOf : public Expression {
public:
    explicit FunctionOf(std::shared_ptr<const UnaryFunction> f) : Expression(Kind::Object), f_(std::move(f)) {}
    Value eval(const Value& x) const override { return f_->apply(x); }
    std::string describe() const override {
        const auto* o = dynamic_cast<const Object*>(f_.get());
        return o ? o->to_string() : "function";
    }

private:
    std::shared_ptr<const UnaryFunction> f_;
};

double arith(Arith op, double a, double b) {
    switch (op) {
        case Arith::Add: return a + b;
        case Arith::Subtract: return a - b;
        case Arith::Multiply: return a * b;
        case Arith::Divide: return a / b;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

const char* arith_name(Arith op) {
    switch (op) {
        case Arith::Add: return "add";
        case Arith::Subtract: return "subtract";
        case Arith::Multiply: return "multiply";
        case Arith::Divide: return "divide";
    }
    return "?";
}

class Arithmetic : public Expression {
public:
    Arithmetic(Arith op, ExprPtr l, ExprPtr r) : Expression(Kind::Number), op_(op), l_(std::move(l)), r_(std::move(r)) {}
    Value eval(const Value& x) const override {
        auto a = number_of(l_->eval(x));
        if (!a) return Value();
        auto b = number_of(r_->eval(x));
        if (!b) return Value();
        return Value(arith(op_, *a, *b));
    }
    std::string describe() const override {
        return std::string(arith_name(op_)) + "(" + l_->describe() + ", " + r_->describe() + ")";
    }
    bool numeric() const override { return l_->numeric() && r_->numeric(); }
    void eval_doubles(const double* x, double* out, std::size_t n) const override {
        l_->eval_doubles(x, out, n);
        if (const auto* c = dynamic_cast<const Constant*>(r_.get())) {
            combine(out, [b = c->value().as_double()](std::size_t) { return b; }, n);
            return;
        }
        std::vector<double> right(n);
        r_->eval_doubles(x, right.data(), n);
        combine(out, [&right](std::size_t i) { return right[i]; }, n);
    }

private:
    template <class R>
    void combine(double* out, R right, std::size_t n) const {
        switch (op_) {
            case Arith::Add: for (std::size_t i = 0; i < n; ++i) out[i] += right(i); break;
            case Arith::Subtract: for (std::size_t i = 0; i < n; ++i) out[i] -= right(i); break;
            case Arith::Multiply: for (std::size_t i = 0; i < n; ++i) out[i] *= right(i); break;
            case Arith::Divide: for (std::size_t i = 0; i < n; ++i) out[i] /= right(i); break;
        }
    }

    Arith op_;
    ExprPtr l_, r_;
};

double math_of(MathFn f, double a) {
    switch (f) {
        case MathFn::Abs: return std::fabs(a);
        case MathFn::Exp: return std::exp(a);
        case MathFn::Log: return std::log(a);
        case MathFn::Log10: return std::log10(a);
        case MathFn::Sqrt: return std::sqrt(a);
        case MathFn::Sin: return std::sin(a);
        case MathFn::Cos: return std::cos(a);
        case MathFn::Tan: return std::tan(a);
        case MathFn::Asin: return std::asin(a);
        case MathFn::Acos: return std::acos(a);
        case MathFn::Atan: return std::atan(a);
        case MathFn::Sinh: return std::sinh(a);
        case MathFn::Cosh: return std::cosh(a);
        case MathFn::Tanh: return std::tanh(a);
    }
    return std::numeric_limits<double>::quiet_NaN();
}

const char* math_name(MathFn f) {
    static const char* names[] = {"abs", "exp", "log", "log10", "sqrt", "sin", "cos",
                                  "tan", "asin", "acos", "atan", "sinh", "cosh", "tanh"};
    return names[static_cast<int>(f)];
}

class Math : public Expression {
public:
    Math(MathFn f, ExprPtr x) : Expression(Kind::Number), f_(f), x_(std::move(x)) {}
    Value eval(const Value& x) const override {
        auto a = number_of(x_->eval(x));
        return a ? Value(math_of(f_, *a)) : Value();
    }
    std::string describe() const override { return std::string(math_name(f_)) + "(" + x_->describe() + ")"; }
    bool numeric() const override { return x_->numeric(); }
    void eval_doubles(const double* x, double* out, std::size_t n) const override {
        x_->eval_doubles(x, out, n);
        // Exact operations take the vectorised forms; the others the standard library's.
        Eigen::Map<Eigen::ArrayXd> a(out, static_cast<Eigen::Index>(n));
        if (f_ == MathFn::Sqrt) {
            a = a.sqrt();
        } else if (f_ == MathFn::Abs) {
            a = a.abs();
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = math_of(f_, out[i]);
        }
    }

private:
    MathFn f_;
    ExprPtr x_;
};

const char* agg_name(Agg a) {
    static const char* names[] = {"min", "max", "count", "sum", "avg", "standardDeviation", "variance"};
    return names[static_cast<int>(a)];
}

class Aggregate : public Expression {
public:
    Aggregate(Agg a, ExprPtr x) : Expression(Kind::Number), a_(a), x_(std::move(x)) {}
    Value eval(const Value& x) const override {
        const Value v = x_->eval(x);
        auto l = v.object_as<List>();
        if (!l) return Value();
        if (a_ == Agg::Count) return Value(static_cast<std::int64_t>(l->size()));
        std::vector<double> xs;
        xs.reserve(l->size());
        for (const auto& e : l->items) {
            auto d = number_of(e);
            if (!d) return Value();
            xs.push_back(*d);
        }
        double sum = 0;
        for (double d : xs) sum += d;
        if (a_ == Agg::Sum) return Value(sum);
        if (xs.empty()) return Value();
        const double n = static_cast<double>(xs.size());
        switch (a_) {
            case Agg::Min: return Value(*std::min_element(xs.begin(), xs.end()));
            case Agg::Max: return Value(*std::max_element(xs.begin(), xs.end()));
            case Agg::Avg: return Value(sum / n);
            default: break;
        }
        const double mean = sum / n;
        double ss = 0;
        for (double d : xs) ss += (d - mean) * (d - mean);
        return Value(a_ == Agg::Variance ? ss / n : std::sqrt(ss / n));
    }
    std::string describe() const override { return std::string(agg_name(a_)) + "(" + x_->describe() + ")"; }

private:
    Agg a_;
    ExprPtr x_;
};

class Comparison : public Expression {
public:
    Comparison(Compare c, ExprPtr l, ExprPtr r) : Expression(Kind::Boolean), c_(c), l_(std::move(l)), r_(std::move(r)) {}
    Value eval(const Value& x) const override {
        auto a = number_of(l_->eval(x));
        if (!a) return Value();
        auto b = number_of(r_->eval(x));
        if (!b) return Value();
        switch (c_) {
            case Compare::Less: return Value(*a < *b);
            case Compare::LessEqual: return Value(*a <= *b);
            case Compare::Greater: return Value(*a > *b);
            case Compare::GreaterEqual: return Value(*a >= *b);
            case Compare::DivisibleBy: return Value(std::fmod(*a, *b) == 0.0);
        }
        return Value();
    }
    std::string describe() const override {
        static const char* names[] = {"lessThan", "lessThanOrEqual", "greaterThan", "greaterThanOrEqual", "divisibleBy"};
        return std::string(names[static_cast<int>(c_)]) + "(" + l_->describe() + ", " + r_->describe() + ")";
    }

private:
    Compare c_;
    ExprPtr l_, r_;
};

class StringTestNode : public Expression {
public:
    StringTestNode(StringTest t, ExprPtr l, ExprPtr r) : Expression(Kind::Boolean), t_(t), l_(std::move(l)), r_(std::move(r)) {}
    Value eval(const Value& x) const override {
        const Value a = l_->eval(x);
        if (!a.is_string()) return Value();
        const Value b = r_->eval(x);
        if (!b.is_string()) return Value();
        const std::string& s = a.as_string();
        const std::string& p = b.as_string();
        switch (t_) {
            case StringTest::Contains: return Value(s.find(p) != std::string::npos);
            case StringTest::StartsWith: return Value(s.starts_with(p));
            case StringTest::EndsWith: return Value(s.ends_with(p));
        }
        return Value();
    }
    std::string describe() const override {
        static const char* names[] = {"contains", "startsWith", "endsWith"};
        return std::string(names[static_cast<int>(t_)]) + "(" + l_->describe() + ", " + r_->describe() + ")";
    }

private:
    StringTest t_;
    ExprPtr l_, r_;
};

std::shared_ptr<const RE2> compile(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) throw InvalidArgument("invalid pattern '" + pattern + "': " + re->error());
    return re;
}

class Matches : public Expression {
public:
    Matches(ExprPtr l, ExprPtr r) : Expression(Kind::Boolean), l_(std::move(l)), r_(std::move(r)) {
        if (const auto* c = dynamic_cast<const Constant*>(r_.get()); c && c->value().is_string())
            re_ = compile(c->value().as_string());
    }
    Value eval(const Value& x) const override {
        const Value a = l_->eval(x);
        if (!a.is_string()) return Value();
        std::shared_ptr<const RE2> re = re_;
        if (!re) {
            const Value b = r_->eval(x);
            if (!b.is_string()) return Value();
            re = compile(b.as_string());
        }
        return Value(RE2::FullMatch(a.as_string(), *re));
    }
    std::string describe() const override { return "matches(" + l_->describe() + ", " + r_->describe() + ")"; }

private:
    ExprPtr l_, r_;
    std::shared_ptr<const RE2> re_;
};

class Equals : public Expression {
public:
    Equals(ExprPtr l, ExprPtr r) : Expression(Kind::Boolean), l_(std::move(l)), r_(std::move(r)) {}
    Value eval(const Value& x) const override { return Value(l_->eval(x) == r_->eval(x)); }
    std::string describe() const override { return "equals(" + l_->describe() + ", " + r_->describe() + ")"; }

private:
    ExprPtr l_, r_;
};

class Not : public Expression {
public:
    explicit Not(ExprPtr x) : Expression(Kind::Boolean), x_(std::move(x)) {}
    Value eval(const Value& x) const override {
        const Value v = x_->eval(x);
        return v.is_bool() ? Value(!v.as_bool()) : Value();
    }
    std::string describe() const override { return "not(" + x_->describe() + ")"; }

private:
    ExprPtr x_;
};

class Logical : public Expression {
public:
    Logical(Logic op, ExprPtr l, ExprPtr r) : Expression(Kind::Boolean), op_(op), l_(std::move(l)), r_(std::move(r)) {}
    Value eval(const Value& x) const override {
        const Value a = l_->eval(x);
        if (!a.is_bool()) return Value();
        if (op_ == Logic::And && !a.as_bool()) return Value(false);
        if (op_ == Logic::Or && a.as_bool()) return Value(true);
        const Value b = r_->eval(x);
        return b.is_bool() ? b : Value();
    }
    std::string describe() const override {
        return std::string(op_ == Logic::And ? "and(" : "or(") + l_->describe() + ", " + r_->describe() + ")";
    }

private:
    Logic op_;
    ExprPtr l_, r_;
};

bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }

class IfThen : public Expression {
public:
    IfThen(ExprPtr c, ExprPtr t, ExprPtr e) : Expression(Kind::Object), c_(std::move(c)), t_(std::move(t)), e_(std::move(e)) {}
    Value eval(const Value& x) const override {
        if (is_true(c_->eval(x))) return t_->eval(x);
        return e_ ? e_->eval(x) : Value();
    }
    // Whether the case applies to x, and its value then.
    std::optional<Value> choose(const Value& x) const {
        if (!is_true(c_->eval(x))) return std::nullopt;
        return t_->eval(x);
    }
    bool has_else() const { return e_ != nullptr; }
    std::string describe() const override {
        if (!e_) return "ifThen(" + c_->describe() + ", " + t_->describe() + ")";
        return "ifThenElse(" + c_->describe() + ", " + t_->describe() + ", " + e_->describe() + ")";
    }

private:
    ExprPtr c_, t_, e_;
};

std::string joined(const std::vector<ExprPtr>& xs) {
    std::string s;
    for (std::size_t i = 0; i < xs.size(); ++i) s += (i ? ", " : "") + xs[i]->describe();
    return s;
}

class MatchCase : public Expression {
public:
    MatchCase(std::vector<std::shared_ptr<const IfThen>> cases, ExprPtr otherwise)
        : Expression(Kind::Object), cases_(std::move(cases)), otherwise_(std::move(otherwise)) {}
    Value eval(const Value& x) const override {
        for (const auto& c : cases_)
            if (auto v = c->choose(x)) return *v;
        return otherwise_->eval(x);
    }
    std::string describe() const override {
        std::vector<ExprPtr> cs(cases_.begin(), cases_.end());
        return "matchCase([" + joined(cs) + "], " + otherwise_->describe() + ")";
    }

private:
    std::vector<std::shared_ptr<const IfThen>> cases_;
    ExprPtr otherwise_;
};

class WithAttribute : public Expression {
public:
    WithAttribute(std::string name, ExprPtr x) : Expression(Kind::Record), name_(std::move(name)), x_(std::move(x)) {}
    Value eval(const Value& x) const override {
        auto out = std::make_shared<Map>();
        if (auto m = x.object_as<Map>()) *out = *m;
        out->put(Value(name_), x_->eval(x));
        return Value(std::move(out));
    }
    std::string describe() const override { return "withAttribute(\"" + name_ + "\", " + x_->describe() + ")"; }

private:
    std::string name_;
    ExprPtr x_;
};

class Concat : public Expression {
public:
    explicit Concat(std::vector<ExprPtr> parts) : Expression(Kind::String), parts_(std::move(parts)) {}
    Value eval(const Value& x) const override {
        std::string s;
        for (const auto& p : parts_) {
            const Value v = p->eval(x);
            if (!v.is_string()) return Value();
            s += v.as_string();
        }
        return Value(std::move(s));
    }
    std::string describe() const override { return "concat([" + joined(parts_) + "])"; }

private:
    std::vector<ExprPtr> parts_;
};

ExprPtr need(ExprPtr e) {
    if (!e) throw TypeMismatch("an expression operand is missing");
    return e;
}

// One level above the deepest operand.
int above(std::initializer_list<ExprPtr> operands) {
    int d = 0;
    for (const auto& o : operands) d = std::max(d, need(o)->depth());
    return d + 1;
}

int above(const std::vector<ExprPtr>& operands) {
    int d = 0;
    for (const auto& o : operands) d = std::max(d, need(o)->depth());
    return d + 1;
}

template <class Node, class... Args>
ExprPtr node(int depth, Args&&... args) {
    if (depth > Expression::kMaxDepth)
        throw InvalidArgument("an expression nests at most " + std::to_string(Expression::kMaxDepth) + " levels deep");
    auto n = std::make_shared<Node>(std::forward<Args>(args)...);
    n->set_depth(depth);
    return n;
}

}  // namespace

std::string Expression::class_name() const { return std::string(kEnginePackage) + ".transforms.utils.python.Expression"; }

void Expression::eval_doubles(const double* x, double* out, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
        auto d = number_of(eval(Value(x[i])));
        out[i] = d ? *d : std::numeric_limits<double>::quiet_NaN();
    }
}

bool Expression::apply_doubles(std::span<const double> in, std::span<double> out) const {
    if (!numeric() || in.size() != out.size()) return false;
    for (std::size_t start = 0; start < in.size(); start += kBlock) {
        const std::size_t n = std::min(kBlock, in.size() - start);
        eval_doubles(in.data() + start, out.data() + start, n);
    }
    return true;
}

ExprPtr identity(Kind k) { return std::make_shared<Identity>(k); }
ExprPtr index(Kind k, std::int64_t i) { return std::make_shared<Index>(k, i); }
ExprPtr attribute(Kind k, Value key) { return std::make_shared<Attribute>(k, std::move(key)); }

ExprPtr constant(Kind k, Value v) {
    if (k == Kind::Number) {
        if (!v.is_number()) throw TypeMismatch("a number constant needs a number, got " + v.to_string());
        v = Value(v.to_double());
    } else if (k == Kind::String && !v.is_string()) {
        throw TypeMismatch("a string constant needs a string, got " + v.to_string());
    }
    return std::make_shared<Constant>(k, std::move(v));
}

ExprPtr function_of(std::shared_ptr<const UnaryFunction> f) {
    if (!f) throw TypeMismatch("a function operand is missing");
    return std::make_shared<FunctionOf>(std::move(f));
}

ExprPtr arithmetic(Arith op, ExprPtr l, ExprPtr r) { return node<Arithmetic>(above({l, r}), op, l, r); }
ExprPtr math(MathFn f, ExprPtr x) { return node<Math>(above({x}), f, x); }
ExprPtr aggregate(Agg a, ExprPtr x) { return node<Aggregate>(above({x}), a, x); }
ExprPtr compare(Compare c, ExprPtr l, ExprPtr r) { return node<Comparison>(above({l, r}), c, l, r); }
ExprPtr string_test(StringTest t, ExprPtr l, ExprPtr r) { return node<StringTestNode>(above({l, r}), t, l, r); }
ExprPtr matches(ExprPtr l, ExprPtr r) { return node<Matches>(above({l, r}), l, r); }
ExprPtr equals(ExprPtr l, ExprPtr r) { return node<Equals>(above({l, r}), l, r); }
ExprPtr logical_not(ExprPtr x) { return node<Not>(above({x}), x); }
ExprPtr logical(Logic op, ExprPtr l, ExprPtr r) { return node<Logical>(above({l, r}), op, l, r); }
ExprPtr if_then(ExprPtr c, ExprPtr t) { return node<IfThen>(above({c, t}), c, t, nullptr); }
ExprPtr if_then_else(ExprPtr c, ExprPtr t, ExprPtr e) { return node<IfThen>(above({c, t, e}), c, t, e); }

ExprPtr match_case(std::vector<ExprPtr> cases, ExprPtr otherwise) {
    std::vector<std::shared_ptr<const IfThen>> cs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto c = std::dynamic_pointer_cast<const IfThen>(cases[i]);
        if (!c || c->has_else()) throw TypeMismatch("case " + std::to_string(i) + " of matchCase is not an ifThen expression");
        cs.push_back(std::move(c));
    }
    std::vector<ExprPtr> all(cases);
    all.push_back(otherwise);
    return node<MatchCase>(above(all), std::move(cs), otherwise);
}

ExprPtr with_attribute(std::string name, ExprPtr x) { return node<WithAttribute>(above({x}), std::move(name), x); }

ExprPtr concat(std::vector<ExprPtr> parts) {
    const int depth = above(parts);
    return node<Concat>(depth, std::move(parts));
}

std::string ExpressionFilter::class_name() const {
    return std::string(kEnginePackage) + ".transforms.utils.python.ExpressionFilter";
}

std::string ExpressionFilter::to_string() const {
    if (!e_) return "filter(every value)";
    return equality_ ? "filter(equals " + e_->describe() + ")" : "filter(" + e_->describe() + ")";
}

bool ExpressionFilter::test(const Value& x) const {
    if (!e_) return true;
    if (equality_) return e_->eval(x) == x;
    return is_true(e_->eval(x));
}

std::shared_ptr<ExpressionFilter> to_filter(ExprPtr e) { return std::make_shared<ExpressionFilter>(std::move(e), false); }

std::shared_ptr<ExpressionFilter> equality_filter(Value c) {
    return std::make_shared<ExpressionFilter>(std::make_shared<Constant>(Kind::Object, std::move(c)), true);
}

}  // namespace varnex::engine::expr
