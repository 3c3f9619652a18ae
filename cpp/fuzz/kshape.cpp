// Fuzz target of KShapeModel::deserialize. A text that is read must save to a text that reads
// back to itself; the model's scores and distances must not fail on what was read.
#include <vector>

#include "varnex/engine/ml/k_shape.hpp"

#include "common.hpp"
#include "json_mutator.hpp"

JSON_MUTATOR(0)
using namespace varnex::engine::ml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<KShapeModel> k;
    if (!refused_or_ok([&] { k = KShapeModel::deserialize(text); }, "load")) return 0;
    (void)reread(
        k, [](const KShapeModel& x) { return x.serialize(); },
        [](const std::string& t) { return KShapeModel::deserialize(t); });
    if (k->length() > 4096 || k->series() > 256) return 0;  // keep each run small
    use([&] { (void)k->to_string(); }, "to_string");
    std::vector<double> v(k->length());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 7);
    use([&] { (void)k->score(v); }, "score");
    use([&] { (void)k->score_with_silhouette(v); }, "score_with_silhouette");
    use([&] { (void)k->silhouette_coefficients(); }, "silhouette");
    use([&] { (void)k->intra_cluster_distances(); }, "intra");
    use([&] { (void)k->inter_cluster_distances(); }, "inter");
    use([&] { (void)k->sum_squares(); }, "ss");
    for (std::size_t j = 0; j < k->clusters(); ++j) use([&] { (void)k->centroid_series(j); }, "centroid_series");
    return 0;
}
