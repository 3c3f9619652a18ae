/*
 * Builds trees of expression nodes over a dynamically typed input and evaluates them, one value at
 * a time or over arrays of doubles. The factory functions near the end check the operands and the
 * depth, then create the nodes, whose compute asks the operands through value_of. The first
 * evaluation derives a plan from the tree and keeps it: the nodes used more than once, and for a
 * numeric tree a list of steps. eval computes each shared node at most once per input, while
 * eval_doubles runs the steps block by block and apply_doubles spreads large arrays over threads.
 * An operand of the wrong type usually gives null instead of an exception.
 */
#include "varnex/engine/transforms/expressions.hpp"

#include <re2/re2.h>

#include <Eigen/Core>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/parallel.hpp"
#include "varnex/foundation/moments.hpp"

namespace varnex::engine::expr {

using NodeIndex = std::unordered_map<const Expression*, std::size_t>;

// The text of a tree being written. With `stub` operands are left out (a node's own text);
// `names` maps the nodes written under a name to their numbers.
class Expression::Writer {
public:
    std::string text;
    bool stub = false;
    // Null means that every operand is written out in full.
    const NodeIndex* names = nullptr;

    Writer& operator<<(const std::string& s) {
        text += s;
        return *this;
    }
    Writer& operator<<(const char* s) {
        text += s;
        return *this;
    }
    // A named node is replaced by its reference, such as e2. Its definition must therefore be
    // written by calling write on the node itself; going through here would give only the name
    // again.
    void operand(const Expression& e) {
        if (stub) return;
        if (names != nullptr) {
            if (auto it = names->find(&e); it != names->end()) {
                text += "e" + std::to_string(it->second);
                return;
            }
        }
        e.write(*this);
    }
    // The separators are written even when stub leaves the operands out, so a stub of an addition
    // reads "add(, )" and describe counts those characters too.
    void list(const std::vector<const Expression*>& es) {
        for (std::size_t i = 0; i < es.size(); ++i) {
            if (i) text += ", ";
            operand(*es[i]);
        }
    }
};

// Values of the shared nodes during one evaluation.
class Expression::Scope {
public:
    // Holds a reference to the index, which belongs to the plan and must outlive the scope. An
    // empty optional means not yet computed, which differs from a computed null value.
    explicit Scope(const NodeIndex& nodes) : shared(nodes), values(nodes.size()) {}
    const NodeIndex& shared;
    std::vector<std::optional<Value>> values;
};

namespace {

// Numeric evaluation works on blocks of this many values; large inputs are cut into tasks of
// kTask values for the engine's threads once they hold at least kParallel values.
constexpr std::size_t kBlock = 2048;
// A multiple of kBlock: a full task is 32 blocks, so only the last task of an array can hold a
// partial block.
constexpr std::size_t kTask = std::size_t{1} << 16;
// Four tasks' worth of values; a shorter array is evaluated on the calling thread.
constexpr std::size_t kParallel = std::size_t{1} << 18;

// Converts to double, the type that arithmetic and comparisons work in. The empty result lets a
// node answer null where the operand is no number.
std::optional<double> number_of(const Value& v) {
    if (v.is_number()) return v.to_double();
    return std::nullopt;
}

// A selected value typed by the node's kind: other kinds give null.
Value typed(Kind k, Value v) {
    // Number also converts to double, so a selected number has one type whatever it was stored as.
    // Object accepts a value of any type unchanged.
    switch (k) {
        case Kind::Number: return v.is_number() ? Value(v.to_double()) : Value();
        case Kind::String: return v.is_string() ? v : Value();
        case Kind::Record: return v.object_as<Map>() ? v : Value();
        case Kind::Boolean: return v.is_bool() ? v : Value();
        case Kind::Object: break;
    }
    return v;
}

// The quotes keep the string "1" apart from the number 1 in the written text.
std::string text_of(const Value& v) { return v.is_string() ? "\"" + v.as_string() + "\"" : v.to_string(); }

// Yields the input, typed by the node's kind. Only the Number kind is numeric: there a double
// passes through unchanged, so the block form can read the input array directly, while another
// kind may turn the same double into null.
class Identity : public Expression {
public:
    using Expression::Expression;
    Value compute(const Value& x, Scope*) const override { return typed(kind(), x); }
    void write(Writer& w) const override { w << "id()"; }
    bool numeric() const override { return kind() == Kind::Number; }
    // Reading a plain leaf costs no more than looking up a kept result, so plan() gives such
    // leaves no slot even when they are used many times.
    bool plain_leaf() const override { return true; }
};

// Selects one list item by position. An input that is no list, a position without an item and an
// item of another kind all give null.
class Index : public Expression {
public:
    Index(Kind k, std::int64_t i) : Expression(k), i_(i) {}
    Value compute(const Value& x, Scope*) const override {
        auto l = x.object_as<List>();
        const std::optional<Value> item = l ? l->item(i_) : std::nullopt;
        return item ? typed(kind(), *item) : Value();
    }
    void write(Writer& w) const override { w << "id(" << std::to_string(i_) << ")"; }
    bool plain_leaf() const override { return true; }

private:
    std::int64_t i_;
};

// Selects a map entry by key. A missing key and an entry of the wrong kind both give null, so the
// nodes above cannot tell them apart.
class Attribute : public Expression {
public:
    Attribute(Kind k, Value key) : Expression(k), key_(std::move(key)) {}
    Value compute(const Value& x, Scope*) const override {
        auto m = x.object_as<Map>();
        if (!m) return Value();
        const std::optional<Value> v = m->find(key_);
        return v ? typed(kind(), *v) : Value();
    }
    // The quoting of text_of separates the key "3", written id("3"), from position 3 of an Index,
    // written id(3).
    void write(Writer& w) const override { w << "id(" << text_of(key_) << ")"; }
    bool plain_leaf() const override { return true; }

private:
    Value key_;
};

// Ignores the input and returns the stored value. The factory constant() has already checked the
// value for the Number and String kinds.
class Constant : public Expression {
public:
    Constant(Kind k, Value v) : Expression(k), v_(std::move(v)) {}
    Value compute(const Value&, Scope*) const override { return v_; }
    void write(Writer& w) const override { w << text_of(v_); }
    // Goes by the stored value and not by the kind, because plan() reads the constant with
    // as_double.
    bool numeric() const override { return v_.is_double(); }
    bool plain_leaf() const override { return true; }
    const Value& value() const { return v_; }

private:
    Value v_;
};

// Wraps a caller's function as a leaf. It is not marked as a plain leaf, so a node used in several
// places of a tree calls its function once per input value rather than once per use.
class FunctionOf : public Expression {
public:
    explicit FunctionOf(std::shared_ptr<const UnaryFunction> f) : Expression(Kind::Object), f_(std::move(f)) {}
    Value compute(const Value& x, Scope*) const override { return f_->apply(x); }
    void write(Writer& w) const override {
        // A UnaryFunction need not be an Object; one that is not has no text of its own and gets a
        // general word.
        const auto* o = dynamic_cast<const Object*>(f_.get());
        w << (o ? o->to_string() : std::string("function"));
    }

private:
    std::shared_ptr<const UnaryFunction> f_;
};

// Follows floating-point rules and does not throw on a zero divisor: 1 / 0 gives infinity and 0 /
// 0 gives NaN. The final return is reached only by a value outside the four operations.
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

// A node with a fixed list of operands, written as name(operand, ...).
class Composite : public Expression {
public:
    Composite(Kind k, std::vector<ExprPtr> ops) : Expression(k), ops_(std::move(ops)) {}
    // Leaves out a null operand, which an IfThen without an else holds in its last place. The
    // result can thus be shorter than ops_, so code that needs an operand by position must use
    // ops_ or op().
    std::vector<const Expression*> operands() const override {
        std::vector<const Expression*> out;
        out.reserve(ops_.size());
        for (const auto& o : ops_)
            if (o) out.push_back(o.get());
        return out;
    }

protected:
    void call(Writer& w, const char* name) const {
        w << name << "(";
        w.list(operands());
        w << ")";
    }
    const Expression& op(std::size_t i) const { return *ops_[i]; }
    // Goes through value_of and not straight to compute; otherwise a shared operand would be
    // computed again at each use.
    Value at(std::size_t i, const Value& x, Scope* s) const { return value_of(*ops_[i], x, s); }
    std::vector<ExprPtr> ops_;
};

class Arithmetic : public Composite {
public:
    // The numeric test reads ops_ because l and r have been moved into it by then. Both entries
    // are non-null: above() refuses missing operands before the factory constructs the node.
    Arithmetic(Arith op, ExprPtr l, ExprPtr r)
        : Composite(Kind::Number, {std::move(l), std::move(r)}),
          op_(op),
          numeric_(ops_[0]->numeric() && ops_[1]->numeric()) {}
    // The right operand is not evaluated when the left one is no number, so a function under it is
    // not called either.
    Value compute(const Value& x, Scope* s) const override {
        auto a = number_of(at(0, x, s));
        if (!a) return Value();
        auto b = number_of(at(1, x, s));
        if (!b) return Value();
        return Value(arith(op_, *a, *b));
    }
    void write(Writer& w) const override { call(w, arith_name(op_)); }
    bool numeric() const override { return numeric_; }
    Arith operation() const { return op_; }
    const Expression& left() const { return op(0); }
    const Expression& right() const { return op(1); }

private:
    Arith op_;
    bool numeric_;  // kept: asking the operands again would walk every path of a shared tree
};

// Sine and cosine over blocks of doubles, branch-free so that the compiler vectorises them: the
// argument is reduced by the nearest multiple q of pi/2 (pi/2 split into four parts, the first two
// exact in their products with q), then the sine or cosine polynomial on [-pi/4, pi/4] is chosen by
// q's low bits. The error stays within 2 ulp for |x| < kTrigFast; larger, non-finite and tiny
// arguments take the standard library's functions. Without contraction into fused multiply-adds
// every form (scalar, SSE2, AVX2) gives the same bits.
constexpr double kTrigFast = 1048576.0, kTrigTiny = 0x1p-26;

// a and out must not overlap, as __restrict promises. Each pass computes both the sine and the
// cosine of the reduced argument and selects one by bit masks, which keeps the loop free of
// branches. Results for arguments outside the fast range are meaningless until trig_fixup replaces
// them.
template <bool Cos>
inline void trig_block(const double* __restrict a, double* __restrict out, std::size_t n) {
    constexpr double kTwoOverPi = 6.36619772367581382433e-01, kRound = 6755399441055744.0;  // 1.5 * 2^52
    constexpr double kPio2a = 1.57079632673412561417e+00, kPio2b = 6.07710050630396597660e-11,
                     kPio2c = 2.02226624871116645580e-21, kPio2d = 8.47842766036889956997e-32;
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03, C3 = 2.48015872894767294178e-05,
                     C4 = -2.75573143513906633035e-07, C5 = 2.08757232129817482790e-09,
                     C6 = -1.13596475577881948265e-11;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = a[i];
        // Near 1.5 * 2^52 neighbouring doubles are 1 apart, so the addition rounds the product to
        // an integer. For x = 3 the product is about 1.91, which gives q = 2 and a remainder r of
        // about -0.1416.
        const double t = x * kTwoOverPi + kRound;  // q in the low bits of the significand
        // Must stay a separate subtraction: a compiler allowed to reassociate floating-point sums
        // would cancel kRound and lose the rounding.
        const double q = t - kRound;
        // The largest part is subtracted first. The digits that cancel there are supplied by the
        // smaller parts, which would be rounded away if the parts were summed beforehand.
        const double r = ((x - q * kPio2a) - q * kPio2b) - q * kPio2c - q * kPio2d;
        const double z = r * r, w = z * z;
        // The polynomial is split into groups by z and w, so that the processor can work on them
        // side by side instead of along one long chain.
        const double ps = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
        const double s = r + z * r * (S1 + z * ps);
        const double pc = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
        const double hz = 0.5 * z, one = 1.0 - hz;
        // one is 1 - hz after rounding. The term (1 - one) - hz recovers what that rounding lost
        // and joins the small polynomial part, which keeps the last bits of the cosine.
        const double c = one + (((1.0 - one) - hz) + z * pc);
        // A cosine is the sine a quarter turn further on, hence one more added to q. The low two
        // bits are right for negative q as well, as in two's complement.
        const std::uint64_t k = std::bit_cast<std::uint64_t>(t) + (Cos ? 1u : 0u);
        // All ones when k is odd and zero when it is even, so the next line takes c for odd
        // quarters and s for even ones.
        const std::uint64_t odd = std::uint64_t{0} - (k & 1u);
        const std::uint64_t v = (std::bit_cast<std::uint64_t>(s) & ~odd) | (std::bit_cast<std::uint64_t>(c) & odd);
        // Moves bit 1 of k to the sign bit. For x = 3 the sine has k ending in binary 10: s, about
        // -0.1411, is taken and negated to 0.1411. The cosine has k ending in 11: c, about
        // 0.98999, is taken and negated.
        out[i] = std::bit_cast<double>(v ^ ((k & 2u) << 62));
    }
}

// Reads a again after out has been filled, so the two must still be separate arrays.
template <bool Cos>
void trig_fixup(const double* a, double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const double ax = std::fabs(a[i]);
        // Written as a negated range test so that NaN, which fails both comparisons, also goes to
        // the standard library.
        if (!(ax < kTrigFast && ax > kTrigTiny)) out[i] = Cos ? std::cos(a[i]) : std::sin(a[i]);
    }
}

// The same loop built for AVX2. It may run only where the processor has those instructions, which
// trig checks first.
template <bool Cos>
__attribute__((target("avx2"))) void trig_block_avx2(const double* a, double* out, std::size_t n) {
    trig_block<Cos>(a, out, n);
}

// sin (Cos false) or cos of a[0..n) into out, on the widest vectors the processor has.
template <bool Cos>
void trig(const double* a, double* out, std::size_t n) {
    // Asked on the first call and then kept, separately for the sine and the cosine.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        trig_block_avx2<Cos>(a, out, n);
    else
        trig_block<Cos>(a, out, n);
    trig_fixup<Cos>(a, out, n);
}

// Runs the block code on a single value, so that evaluating one value at a time gives the same
// bits as evaluating an array. Calling std::sin here could differ in the last place.
template <bool Cos>
double trig_of(double x) {
    double out = 0;
    trig_block<Cos>(&x, &out, 1);
    trig_fixup<Cos>(&x, &out, 1);
    return out;
}

// Arguments outside a function's domain do not throw: log(-1) and sqrt(-1) give NaN and log(0)
// gives negative infinity.
double math_of(MathFn f, double a) {
    switch (f) {
        case MathFn::Abs: return std::fabs(a);
        case MathFn::Exp: return std::exp(a);
        case MathFn::Log: return std::log(a);
        case MathFn::Log10: return std::log10(a);
        case MathFn::Sqrt: return std::sqrt(a);
        case MathFn::Sin: return trig_of<false>(a);
        case MathFn::Cos: return trig_of<true>(a);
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
    // Indexed directly by the enumerator, so the names must stand in the order of MathFn, and a
    // new function needs its name at the same place.
    static const char* names[] = {"abs", "exp",  "log",  "log10", "sqrt", "sin",  "cos",
                                  "tan", "asin", "acos", "atan",  "sinh", "cosh", "tanh"};
    return names[static_cast<int>(f)];
}

class Math : public Composite {
public:
    Math(MathFn f, ExprPtr x) : Composite(Kind::Number, {std::move(x)}), f_(f), numeric_(ops_[0]->numeric()) {}
    Value compute(const Value& x, Scope* s) const override {
        auto a = number_of(at(0, x, s));
        return a ? Value(math_of(f_, *a)) : Value();
    }
    void write(Writer& w) const override { call(w, math_name(f_)); }
    bool numeric() const override { return numeric_; }
    MathFn function() const { return f_; }
    const Expression& argument() const { return op(0); }

private:
    MathFn f_;
    bool numeric_;
};

const char* agg_name(Agg a) {
    // In the order of Agg, which indexes it.
    static const char* names[] = {"min", "max", "count", "sum", "avg", "standardDeviation", "variance"};
    return names[static_cast<int>(a)];
}

// Reduces a list operand to one number. An operand that is no list gives null, and so does a
// single item that is no number, except for Count.
class Aggregate : public Composite {
public:
    Aggregate(Agg a, ExprPtr x) : Composite(Kind::Number, {std::move(x)}), a_(a) {}
    Value compute(const Value& x, Scope* s) const override {
        const Value v = at(0, x, s);
        auto l = v.object_as<List>();
        if (!l) return Value();
        const std::vector<Value> items = l->values();
        // Answered before the items are looked at, so it counts items of any type; it is also the
        // one aggregate that gives an integer and not a double.
        if (a_ == Agg::Count) return Value(static_cast<std::int64_t>(items.size()));
        std::vector<double> xs;
        xs.reserve(items.size());
        for (const auto& e : items) {
            auto d = number_of(e);
            if (!d) return Value();
            xs.push_back(*d);
        }
        // Stands before the test for emptiness, so an empty list still has a sum, while its
        // extremes, average and spread are null.
        if (a_ == Agg::Sum) return Value(sum_of(xs));
        if (xs.empty()) return Value();
        // A NaN makes the extremes NaN, as it makes the sum and the moments, wherever it stands (a
        // NaN compares false, so the element scans would keep or skip it by its position).
        if ((a_ == Agg::Min || a_ == Agg::Max) &&
            std::any_of(xs.begin(), xs.end(), [](double d) { return std::isnan(d); }))
            return Value(std::numeric_limits<double>::quiet_NaN());
        // Count and Sum have returned already, so the default leads only the average, the variance
        // and the standard deviation to the moments below.
        switch (a_) {
            case Agg::Min: return Value(*std::min_element(xs.begin(), xs.end()));
            case Agg::Max: return Value(*std::max_element(xs.begin(), xs.end()));
            default: break;
        }
        const Moments m = moments(xs, false);
        if (a_ == Agg::Avg) return Value(m.mean());
        return Value(a_ == Agg::Variance ? m.variance() : m.sd());
    }
    void write(Writer& w) const override { call(w, agg_name(a_)); }

private:
    Agg a_;
};

// Compares two numbers, and is null rather than false when either side is no number. The
// difference shows under a Not, which turns false into true but leaves null as null.
class Comparison : public Composite {
public:
    Comparison(Compare c, ExprPtr l, ExprPtr r) : Composite(Kind::Boolean, {std::move(l), std::move(r)}), c_(c) {}
    Value compute(const Value& x, Scope* s) const override {
        auto a = number_of(at(0, x, s));
        if (!a) return Value();
        auto b = number_of(at(1, x, s));
        if (!b) return Value();
        // With a NaN on either side all five comparisons give false, not null, as NaN is still a
        // number here.
        switch (c_) {
            case Compare::Less: return Value(*a < *b);
            case Compare::LessEqual: return Value(*a <= *b);
            case Compare::Greater: return Value(*a > *b);
            case Compare::GreaterEqual: return Value(*a >= *b);
            // Works on fractions and negative numbers too: 7.5 by 2.5 and -6 by 3 are divisible,
            // the latter because -0.0 equals 0.0. A zero divisor makes fmod NaN, so the answer is
            // false.
            case Compare::DivisibleBy: return Value(std::fmod(*a, *b) == 0.0);
        }
        return Value();
    }
    void write(Writer& w) const override {
        // Must follow the order of Compare, which indexes it.
        static const char* names[] = {"lessThan", "lessThanOrEqual", "greaterThan", "greaterThanOrEqual",
                                      "divisibleBy"};
        call(w, names[static_cast<int>(c_)]);
    }

private:
    Compare c_;
};

// Tests one string against another; null when either operand is no string, and the second is not
// evaluated when the first is none.
class StringTestNode : public Composite {
public:
    StringTestNode(StringTest t, ExprPtr l, ExprPtr r)
        : Composite(Kind::Boolean, {std::move(l), std::move(r)}), t_(t) {}
    Value compute(const Value& x, Scope* s) const override {
        const Value a = at(0, x, s);
        if (!a.is_string()) return Value();
        const Value b = at(1, x, s);
        if (!b.is_string()) return Value();
        const std::string& text = a.as_string();
        const std::string& p = b.as_string();
        // An empty second string passes all three tests.
        switch (t_) {
            case StringTest::Contains: return Value(text.find(p) != std::string::npos);
            case StringTest::StartsWith: return Value(text.starts_with(p));
            case StringTest::EndsWith: return Value(text.ends_with(p));
        }
        return Value();
    }
    void write(Writer& w) const override {
        static const char* names[] = {"contains", "startsWith", "endsWith"};
        call(w, names[static_cast<int>(t_)]);
    }

private:
    StringTest t_;
};

// RE2 reports a bad pattern through ok() instead of throwing, so the check turns it into an
// exception carrying RE2's message. Its own logging is off because that message already reaches
// the caller.
std::shared_ptr<const RE2> compile(const std::string& pattern) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, options);
    if (!re->ok()) throw InvalidArgument("invalid pattern '" + pattern + "': " + re->error());
    return re;
}

// A pattern that is a constant string is compiled once, in the constructor, so a bad one throws
// while the expression is being built. A pattern computed from the input is compiled for each
// value, and a bad one throws during evaluation.
class Matches : public Composite {
public:
    Matches(ExprPtr l, ExprPtr r) : Composite(Kind::Boolean, {std::move(l), std::move(r)}) {
        if (const auto* c = dynamic_cast<const Constant*>(&op(1)); c && c->value().is_string())
            re_ = compile(c->value().as_string());
    }
    Value compute(const Value& x, Scope* s) const override {
        const Value a = at(0, x, s);
        if (!a.is_string()) return Value();
        // A pattern compiled for one value stays in this local pointer and is not stored in the
        // node, so evaluations on several threads do not write to shared state.
        std::shared_ptr<const RE2> re = re_;
        if (!re) {
            const Value b = at(1, x, s);
            if (!b.is_string()) return Value();
            re = compile(b.as_string());
        }
        // The whole text has to match: the pattern "b" fails on "abc", while ".*b.*" matches it.
        return Value(RE2::FullMatch(a.as_string(), *re));
    }
    void write(Writer& w) const override { call(w, "matches"); }

private:
    std::shared_ptr<const RE2> re_;
};

// Compares values of any type by Value's equality. Unlike the other comparisons it does not turn a
// null operand into a null result, so it can be used to test for null.
class Equals : public Composite {
public:
    Equals(ExprPtr l, ExprPtr r) : Composite(Kind::Boolean, {std::move(l), std::move(r)}) {}
    Value compute(const Value& x, Scope* s) const override {
        const Value a = at(0, x, s);
        return Value(a == at(1, x, s));
    }
    void write(Writer& w) const override { call(w, "equals"); }
};

// Null for anything but a boolean. A filter therefore rejects a value whose condition is null both
// with and without the negation.
class Not : public Composite {
public:
    explicit Not(ExprPtr x) : Composite(Kind::Boolean, {std::move(x)}) {}
    Value compute(const Value& x, Scope* s) const override {
        const Value v = at(0, x, s);
        return v.is_bool() ? Value(!v.as_bool()) : Value();
    }
    void write(Writer& w) const override { call(w, "not"); }
};

// Evaluates the right operand only when the left one does not settle the result. The sides are not
// symmetric with null: "false and null" is false, but "null and false" is null, because the left
// must be a boolean first.
class Logical : public Composite {
public:
    Logical(Logic op, ExprPtr l, ExprPtr r) : Composite(Kind::Boolean, {std::move(l), std::move(r)}), op_(op) {}
    Value compute(const Value& x, Scope* s) const override {
        const Value a = at(0, x, s);
        if (!a.is_bool()) return Value();
        if (op_ == Logic::And && !a.as_bool()) return Value(false);
        if (op_ == Logic::Or && a.as_bool()) return Value(true);
        const Value b = at(1, x, s);
        // Reached only with true on the left of an and, or false on the left of an or, so the
        // right operand alone is the answer.
        return b.is_bool() ? b : Value();
    }
    void write(Writer& w) const override { call(w, op_ == Logic::And ? "and" : "or"); }

private:
    Logic op_;
};

// Treats null and every non-boolean as not true; conditions and filters both rely on this.
bool is_true(const Value& v) { return v.is_bool() && v.as_bool(); }

// Holds the condition, the value and the else in that order, the last being null when there is
// none. A condition that is null takes the else, just as a false one does.
class IfThen : public Composite {
public:
    IfThen(ExprPtr c, ExprPtr t, ExprPtr e) : Composite(Kind::Object, {std::move(c), std::move(t), std::move(e)}) {}
    Value compute(const Value& x, Scope* s) const override {
        if (is_true(at(0, x, s))) return at(1, x, s);
        // The has_else test guards the null third operand, which at() would dereference.
        return has_else() ? at(2, x, s) : Value();
    }
    // Whether the case applies to x, and its value then.
    std::optional<Value> choose(const Value& x, Scope* s) const {
        // An empty optional says that the case does not apply. compute could not tell this apart
        // from a case that applies and whose value is null.
        if (!is_true(at(0, x, s))) return std::nullopt;
        return at(1, x, s);
    }
    bool has_else() const { return ops_[2] != nullptr; }
    void write(Writer& w) const override { call(w, has_else() ? "ifThenElse" : "ifThen"); }
};

// Takes the value of the first case whose condition is true, and otherwise that of the last
// operand. cases_ holds plain pointers to nodes that ops_ keeps alive, so the two must be built
// from the same list.
class MatchCase : public Composite {
public:
    MatchCase(std::vector<ExprPtr> all, std::vector<const IfThen*> cases)
        : Composite(Kind::Object, std::move(all)), cases_(std::move(cases)) {}
    Value compute(const Value& x, Scope* s) const override {
        // choose is called on the case directly, not through value_of; the condition and the value
        // inside it still use the kept results of shared nodes.
        for (const IfThen* c : cases_)
            if (auto v = c->choose(x, s)) return *v;
        return at(ops_.size() - 1, x, s);
    }
    void write(Writer& w) const override {
        // No operand is null here, as above() has checked them, so the last one is the fallback
        // and the rest are the cases.
        std::vector<const Expression*> all = operands();
        const Expression* otherwise = all.back();
        all.pop_back();
        w << "matchCase([";
        w.list(all);
        w << "], ";
        w.operand(*otherwise);
        w << ")";
    }

private:
    std::vector<const IfThen*> cases_;
};

// Returns a new record with one attribute put in. The value is computed from the original input x,
// not from the copy.
class WithAttribute : public Composite {
public:
    WithAttribute(std::string name, ExprPtr x) : Composite(Kind::Record, {std::move(x)}), name_(std::move(name)) {}
    Value compute(const Value& x, Scope* s) const override {
        auto out = std::make_shared<Map>();
        // Copied so that the caller's map stays unchanged; an input that is no map starts from an
        // empty record.
        if (auto m = x.object_as<Map>()) *out = *m;
        out->put(Value(name_), at(0, x, s));
        return Value(std::move(out));
    }
    void write(Writer& w) const override {
        w << "withAttribute(\"" << name_ << "\", ";
        w.operand(op(0));
        w << ")";
    }

private:
    std::string name_;
};

// Joins its parts in order. The first part that is no string makes the whole result null and the
// later ones are not evaluated; without any parts the result is an empty string.
class Concat : public Composite {
public:
    explicit Concat(std::vector<ExprPtr> parts) : Composite(Kind::String, std::move(parts)) {}
    Value compute(const Value& x, Scope* s) const override {
        std::string text;
        for (std::size_t i = 0; i < ops_.size(); ++i) {
            const Value v = at(i, x, s);
            if (!v.is_string()) return Value();
            text += v.as_string();
        }
        return Value(std::move(text));
    }
    void write(Writer& w) const override {
        w << "concat([";
        w.list(operands());
        w << "])";
    }
};

// ---------------------------------------------------------------- plans

// The distinct nodes under `root`, operands before the nodes that use them, and how many uses
// (operand slots) reach each.
void collect(const Expression* root, std::vector<const Expression*>& order, NodeIndex& uses) {
    // Iterative depth-first walk: (node, next operand to visit).
    std::vector<std::pair<const Expression*, std::size_t>> stack{{root, 0}};
    // Runs in step with stack: its last entry is the operand list of the node on top. The lists
    // are kept because operands() builds a new one at each call.
    std::vector<std::vector<const Expression*>> pending{root->operands()};
    // The root is used by nobody, so its count stays 0 and it is never treated as shared.
    uses[root] = 0;
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        auto& ops = pending.back();
        if (next < ops.size()) {
            // next is advanced before the pushes below, since they may reallocate both vectors and
            // leave node, next and ops dangling; nothing may use those after a push.
            const Expression* child = ops[next++];
            // A node met again only has its count raised, so each is walked once. With s = add(x,
            // x) and t = add(s, s) the order is x, s, t, and x and s each have 2 uses. Following
            // every path instead would double the work at each such level.
            auto [it, fresh] = uses.try_emplace(child, 0);
            ++it->second;
            if (fresh) {
                stack.emplace_back(child, 0);
                pending.push_back(child->operands());
            }
            continue;
        }
        // Reached when all operands have been visited, which is what puts them earlier in the
        // order.
        order.push_back(node);
        stack.pop_back();
        pending.pop_back();
    }
}

// One step of the numeric form: an arithmetic operation or a function of earlier results.
constexpr int kInput = -1;
// Both markers are negative, so they cannot be mistaken for a step number.
constexpr int kConstant = -2;

struct Operand {
    // A step may refer only to earlier steps, since the steps run once in list order.
    int slot = kInput;  // kInput, kConstant or the step whose result it is
    double value = 0;   // the constant
};

// A step with arithmetic set uses op, l and r; otherwise it uses fn and l, and r is ignored.
struct Step {
    bool arithmetic = true;
    Arith op = Arith::Add;
    MathFn fn = MathFn::Abs;
    Operand l, r;
};

// A null array pointer means that the operand is the constant passed beside it. The case is chosen
// outside the loops, so each loop stays simple enough to vectorise, and two constants are combined
// once and copied.
template <class F>
void binary(F f, const double* a, double ca, const double* b, double cb, double* out, std::size_t n) {
    if (a && b) {
        for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
    } else if (a) {
        for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], cb);
    } else if (b) {
        for (std::size_t i = 0; i < n; ++i) out[i] = f(ca, b[i]);
    } else {
        std::fill(out, out + n, f(ca, cb));
    }
}

// The operation is chosen once per block rather than once per value. The formulas must stay those
// of arith(), or eval and eval_doubles would give different results for the same tree.
void run_arith(Arith op, const double* a, double ca, const double* b, double cb, double* out, std::size_t n) {
    switch (op) {
        case Arith::Add: binary([](double u, double v) { return u + v; }, a, ca, b, cb, out, n); break;
        case Arith::Subtract: binary([](double u, double v) { return u - v; }, a, ca, b, cb, out, n); break;
        case Arith::Multiply: binary([](double u, double v) { return u * v; }, a, ca, b, cb, out, n); break;
        case Arith::Divide: binary([](double u, double v) { return u / v; }, a, ca, b, cb, out, n); break;
    }
}

// Applies one function to a block; as in binary, a null a stands for the constant ca.
void run_math(MathFn f, const double* a, double ca, double* out, std::size_t n) {
    if (!a) {
        std::fill(out, out + n, math_of(f, ca));
        return;
    }
    // Exact operations and the sine and cosine take vectorised forms; the others the standard library's.
    Eigen::Map<const Eigen::ArrayXd> in(a, static_cast<Eigen::Index>(n));
    // The maps wrap the arrays without copying, so the assignments below write straight to out.
    Eigen::Map<Eigen::ArrayXd> o(out, static_cast<Eigen::Index>(n));
    auto each = [&](auto g) {
        for (std::size_t i = 0; i < n; ++i) out[i] = g(a[i]);
    };
    switch (f) {
        case MathFn::Sqrt: o = in.sqrt(); return;
        case MathFn::Abs: o = in.abs(); return;
        case MathFn::Sin: return trig<false>(a, out, n);
        case MathFn::Cos: return trig<true>(a, out, n);
        case MathFn::Exp: return each([](double v) { return std::exp(v); });
        case MathFn::Log: return each([](double v) { return std::log(v); });
        default: break;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = math_of(f, a[i]);
}

}  // namespace

// What a tree needs to be evaluated: its shared nodes (each evaluated once per value) and, for a
// numeric tree, its steps over blocks of doubles, each distinct node one step.
struct Expression::Plan {
    // Maps each shared node to its position in Scope::values, numbered from 0 without gaps.
    NodeIndex shared;
    std::vector<Step> steps;
    Operand result;  // of the numeric form: the input, a constant or the last step
};

Expression::~Expression() = default;

// Built on first use, and call_once makes concurrent callers wait for the one build. Should the
// build throw, the next call tries again. The plan is never refreshed, so the tree must not change
// once it has been evaluated.
const Expression::Plan& Expression::plan() const {
    std::call_once(plan_once_, [this] {
        auto p = std::make_shared<Plan>();
        std::vector<const Expression*> order;
        NodeIndex uses;
        collect(this, order, uses);
        // Only a node with several uses gains from a slot; the others are simply computed where
        // they are needed.
        for (const Expression* e : order)
            if (uses[e] > 1 && !e->plain_leaf()) p->shared.emplace(e, p->shared.size());
        if (numeric()) {
            NodeIndex slot;
            // Constants and the input get no step and are read in place. Any other operand already
            // has its step, because operands come first in order; slot.at would throw if that
            // order were broken.
            auto operand = [&](const Expression& e) {
                if (const auto* c = dynamic_cast<const Constant*>(&e))
                    return Operand{kConstant, c->value().as_double()};
                if (dynamic_cast<const Identity*>(&e)) return Operand{kInput, 0};
                return Operand{static_cast<int>(slot.at(&e)), 0};
            };
            // For multiply(s, s) with the shared s = add(x, 1), step 0 adds the input and the
            // constant 1, step 1 multiplies slot 0 by slot 0, and the result is slot 1.
            for (const Expression* e : order) {
                Step s;
                if (const auto* a = dynamic_cast<const Arithmetic*>(e)) {
                    s.op = a->operation();
                    s.l = operand(a->left());
                    s.r = operand(a->right());
                } else if (const auto* m = dynamic_cast<const Math*>(e)) {
                    s.arithmetic = false;
                    s.fn = m->function();
                    s.l = operand(m->argument());
                } else {
                    continue;
                }
                slot.emplace(e, p->steps.size());
                p->steps.push_back(s);
            }
            // The root is last in order, so its step is the last one too; eval_doubles relies on
            // this when it lets the last step write the output.
            p->result = operand(*this);
        }
        plan_ = std::move(p);
    });
    return *plan_;
}

// The way by which a node reaches its operands. Without a scope nothing is shared and the node is
// computed directly; with one, a shared node is computed at its first use and read back
// afterwards.
Value Expression::value_of(const Expression& e, const Value& x, Scope* scope) {
    if (scope == nullptr) return e.compute(x, nullptr);
    auto it = scope->shared.find(&e);
    if (it == scope->shared.end()) return e.compute(x, scope);
    // The reference stays valid while compute recurses, as the vector got its full size in the
    // constructor.
    auto& slot = scope->values[it->second];
    if (!slot) slot = e.compute(x, scope);
    return *slot;
}

Value Expression::eval(const Value& x) const {
    const Plan& p = plan();
    if (p.shared.empty()) return compute(x, nullptr);
    // Made anew for each input value, because kept results of one input would be wrong for the
    // next.
    Scope scope(p.shared);
    return compute(x, &scope);
}

// Writes the tree in full if that stays within kMaxText, and otherwise names the shared nodes and
// defines them after a "where".
std::string Expression::describe() const {
    std::vector<const Expression*> order;
    NodeIndex uses;
    collect(this, order, uses);
    // Length of the text written out in full, node by node (capped past kMaxText).
    NodeIndex length;
    for (const Expression* e : order) {
        Writer own;
        own.stub = true;
        e->write(own);
        std::size_t total = own.text.size();
        // Adds up lengths already found instead of writing the text, which can double with each
        // level of shared nodes. The cap keeps the sum from overflowing and still shows that the
        // limit is passed.
        for (const Expression* o : e->operands()) total = std::min(total + length.at(o), kMaxText + 1);
        length.emplace(e, total);
    }
    Writer w;
    if (length.at(this) <= kMaxText) {
        write(w);
        return w.text;
    }
    NodeIndex names;
    // Leaves are written out even when repeated.
    for (const Expression* e : order)
        if (e != this && uses[e] > 1 && !e->operands().empty()) names.emplace(e, names.size() + 1);
    w.names = &names;
    write(w);
    if (names.empty()) return w.text;
    // The result looks like "add(e1, e1) where e1 = exp(id())", with further definitions after
    // semicolons. A definition refers only to lower numbers, as operands were numbered first.
    w << " where ";
    bool first = true;
    for (const Expression* e : order) {
        auto it = names.find(e);
        if (it == names.end()) continue;
        w << (first ? "e" : "; e") << std::to_string(it->second) << " = ";
        first = false;
        e->write(w);
    }
    return w.text;
}

// x and out must not overlap, since a step may still read x while the last one writes out. A
// result that is null or no number becomes NaN, the only way to show it in an array of doubles.
void Expression::eval_doubles(const double* x, double* out, std::size_t n) const {
    if (!numeric()) {
        for (std::size_t i = 0; i < n; ++i) {
            auto d = number_of(eval(Value(x[i])));
            out[i] = d ? *d : std::numeric_limits<double>::quiet_NaN();
        }
        return;
    }
    const Plan& p = plan();
    // A tree that is just the input or a constant has no steps and is answered here; the code
    // below needs at least one.
    if (p.result.slot == kInput) {
        std::copy(x, x + n, out);
        return;
    }
    if (p.result.slot == kConstant) {
        std::fill(out, out + n, p.result.value);
        return;
    }
    // Every step but the last writes its own stretch of scratch; the last writes `out`.
    const std::size_t steps = p.steps.size(), stride = std::min(n, kBlock);
    // steps is at least 1 here, so the subtraction cannot wrap. Three steps over 5000 values need
    // 2 * 2048 doubles, reused for blocks of 2048, 2048 and 904 values.
    std::vector<double> scratch((steps - 1) * stride);
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = std::min(kBlock, n - start);
        const double* in = x + start;
        // Null for a constant is the signal that binary and run_math expect for taking the value
        // instead.
        auto where = [&](const Operand& o) -> const double* {
            if (o.slot == kConstant) return nullptr;
            if (o.slot == kInput) return in;
            return scratch.data() + static_cast<std::size_t>(o.slot) * stride;
        };
        for (std::size_t k = 0; k < steps; ++k) {
            const Step& s = p.steps[k];
            // Each step has a stretch of its own, so a result stays readable for all later steps
            // of the block and never overlaps the operands, as trig_block requires.
            double* dst = k + 1 == steps ? out + start : scratch.data() + k * stride;
            if (s.arithmetic)
                run_arith(s.op, where(s.l), s.l.value, where(s.r), s.r.value, dst, m);
            else
                run_math(s.fn, where(s.l), s.l.value, dst, m);
        }
    }
}

// False means that nothing was written and the caller has to evaluate value by value: the tree is
// not numeric or the spans differ in length.
bool Expression::apply_doubles(std::span<const double> in, std::span<double> out) const {
    if (!numeric() || in.size() != out.size()) return false;
    const std::size_t n = in.size();
    if (n < kParallel) {
        eval_doubles(in.data(), out.data(), n);
        return true;
    }
    // Rounds up: 300000 values make 5 tasks, the last with 37856 values. The tasks write separate
    // ranges of out, so they need no lock among themselves.
    const std::size_t tasks = (n + kTask - 1) / kTask;
    parallel_for(tasks, [&](std::size_t t) {
        const std::size_t start = t * kTask;
        eval_doubles(in.data() + start, out.data() + start, std::min(kTask, n - start));
    });
    return true;
}

namespace {

// Passes the operand through, so the null check can stand inside an expression.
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

// Also refuses a missing operand through need. An empty list gives 1.
int above(const std::vector<ExprPtr>& operands) {
    int d = 0;
    for (const auto& o : operands) d = std::max(d, need(o)->depth());
    return d + 1;
}

// The depth is checked before the node is built. The limit bounds the recursion of compute and
// write, which go one call deeper with each level and could otherwise exhaust the stack.
template <class Node, class... Args>
ExprPtr node(int depth, Args&&... args) {
    if (depth > Expression::kMaxDepth)
        throw InvalidArgument("an expression nests at most " + std::to_string(Expression::kMaxDepth) + " levels deep");
    auto n = std::make_shared<Node>(std::forward<Args>(args)...);
    n->set_depth(depth);
    return n;
}

}  // namespace

std::string Expression::class_name() const {
    return std::string(kEnginePackage) + ".transforms.utils.python.Expression";
}

ExprPtr identity(Kind k) { return std::make_shared<Identity>(k); }
ExprPtr index(Kind k, std::int64_t i) { return std::make_shared<Index>(k, i); }
ExprPtr attribute(Kind k, Value key) { return std::make_shared<Attribute>(k, std::move(key)); }

// A Number is stored as a double so that the tree above it can be numeric. Apart from Number and
// String, the value is kept without a check against the kind.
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
// The missing else is left out of the list given to above(), which would reject it, and is passed
// to the node as null.
ExprPtr if_then(ExprPtr c, ExprPtr t) { return node<IfThen>(above({c, t}), c, t, nullptr); }
ExprPtr if_then_else(ExprPtr c, ExprPtr t, ExprPtr e) { return node<IfThen>(above({c, t, e}), c, t, e); }

// Each case has to be an ifThen without an else, since an else would leave nothing for the later
// cases to decide.
ExprPtr match_case(std::vector<ExprPtr> cases, ExprPtr otherwise) {
    std::vector<const IfThen*> cs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto* c = dynamic_cast<const IfThen*>(cases[i].get());
        // A null entry fails the cast too, so a missing case is reported with its position.
        if (!c || c->has_else())
            throw TypeMismatch("case " + std::to_string(i) + " of matchCase is not an ifThen expression");
        cs.push_back(c);
    }
    std::vector<ExprPtr> all(cases);
    all.push_back(otherwise);
    // Checks every operand, the fallback included, while all still owns them. The pointers in cs
    // stay valid through the move because the nodes themselves do not move.
    const int depth = above(all);
    return node<MatchCase>(depth, std::move(all), std::move(cs));
}

ExprPtr with_attribute(std::string name, ExprPtr x) { return node<WithAttribute>(above({x}), std::move(name), x); }

ExprPtr concat(std::vector<ExprPtr> parts) {
    const int depth = above(parts);
    return node<Concat>(depth, std::move(parts));
}

std::string ExpressionFilter::class_name() const {
    return std::string(kEnginePackage) + ".transforms.utils.python.ExpressionFilter";
}

// Follows the three modes of test: no expression, equality with the expression's value, and a
// condition.
std::string ExpressionFilter::to_string() const {
    if (!e_) return "filter(every value)";
    return equality_ ? "filter(equals " + e_->describe() + ")" : "filter(" + e_->describe() + ")";
}

// Without an expression every value passes. A condition passes only on true, so a null result
// rejects the value.
bool ExpressionFilter::test(const Value& x) const {
    if (!e_) return true;
    if (equality_) return e_->eval(x) == x;
    return is_true(e_->eval(x));
}

std::shared_ptr<ExpressionFilter> to_filter(ExprPtr e) {
    return std::make_shared<ExpressionFilter>(std::move(e), false);
}

// The flag is needed because the constant is compared with the input and not read as a condition:
// without it, a constant other than true would reject everything. The Object kind keeps the value
// as given.
std::shared_ptr<ExpressionFilter> equality_filter(Value c) {
    return std::make_shared<ExpressionFilter>(std::make_shared<Constant>(Kind::Object, std::move(c)), true);
}

}  // namespace varnex::engine::expr
