// Fuzz target of the pattern match of expressions: the pattern, a NUL byte, then the text.
#include "varnex/engine/transforms/expressions.hpp"

#include "common.hpp"
using namespace varnex::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const auto cut = in.find('\0');
    // With no NUL in the input, cut is npos and substr takes the whole input as the pattern.
    const std::string pattern = in.substr(0, cut);
    // Only the first NUL splits, so later ones stay in the text: "a", NUL, "b", NUL, "c" gives the
    // pattern "a" and a text of three characters.
    const std::string text = cut == std::string::npos ? std::string("abc") : in.substr(cut + 1);
    expr::ExprPtr e;
    if (!refused_or_ok(
            [&] {
                e = expr::matches(expr::identity(expr::Kind::String),
                                  expr::constant(expr::Kind::String, Value(pattern)));
            },
            "compile"))
        return 0;
    use([&] { (void)e->eval(Value(text)); }, "eval");
    use([&] { (void)e->describe(); }, "describe");
    // The roles are swapped here: the text is the constant and the pattern arrives as the
    // evaluated value, so the pattern is not known when the expression is built.
    auto dyn = expr::matches(expr::constant(expr::Kind::String, Value(text)), expr::identity(expr::Kind::String));
    use([&] { (void)dyn->eval(Value(pattern)); }, "eval dynamic");
    return 0;
}
