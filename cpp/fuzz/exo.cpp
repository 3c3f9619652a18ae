// Fuzz target of the exogenous family's engine texts, read as the binding reads them. A text that
// is read must save to a text that reads back to itself, and both algorithms must answer alike.
#include <cmath>
#include <vector>

#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/forecasting/arimax.hpp"

#include "common.hpp"
#include "json_mutator.hpp"

JSON_MUTATOR(0)
using namespace varnex::engine;
using namespace varnex::engine::forecasting;

// What the binding's deserializeAlgorithm does before it copies the state into a new object.
static std::shared_ptr<ExogenousAlgorithm> read_algorithm(const std::string& text) {
    const json doc = json::parse(text, nullptr, false, true);
    if (!doc.is_object() || !doc.contains("type") || !doc["type"].is_string())
        throw varnex::FormatError("malformed engine text: no algorithm type");
    const std::string type = doc["type"].get<std::string>();
    const std::string prefix = forecasting_package() + "algorithms.arimax.";
    if (type.rfind(prefix, 0) != 0) throw varnex::FormatError("malformed engine text: not an exogenous algorithm");
    auto loaded = ExogenousAlgorithm::from_state(serial::read(text, type));
    if (loaded->class_name() != type) throw varnex::FormatError("malformed engine text: the type and the state differ");
    return loaded;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<ExogenousAlgorithm> a;
    if (!refused_or_ok([&] { a = read_algorithm(text); }, "load")) return 0;
    const auto b = reread(
        a, [](const ExogenousAlgorithm& x) { return serial::write(x.class_name(), x.state()); }, read_algorithm);
    use([&] { (void)a->to_string(); }, "to_string");
    // The loaded algorithm and its saved copy answer alike.
    auto walk = [](ExogenousAlgorithm& e) {
        std::vector<std::string> out;
        const std::size_t m = e.width();
        std::vector<double> x(m, 0.5);
        out.push_back(outcome([&] { return bits(e.forecast(1, x)); }));
        out.push_back(outcome([&] { return bits(e.forecast(3, x)); }));
        std::vector<double> y{1.0, 2.0, 1.5};
        std::vector<double> xs(3 * m);
        for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::cos(static_cast<double>(i));
        out.push_back(outcome([&] {
            e.update(y, xs, m);
            return std::string("ok");
        }));
        out.push_back(outcome([&] { return bits(e.forecast(2, x)); }));
        out.push_back(outcome([&] { return std::to_string(e.minimum_rows()); }));
        return out;
    };
    const auto r1 = walk(*a);
    const auto r2 = walk(*b);
    same_answers(r1, r2);
    std::string after;
    use([&] { after = serial::write(a->class_name(), a->state()); }, "save after use");
    if (!after.empty())
        CHECK(refused_or_ok([&] { (void)read_algorithm(after); }, "reload after use"),
              "a used algorithm's text is refused");
    return 0;
}
