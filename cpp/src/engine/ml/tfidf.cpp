#include "varnex/engine/ml/tfidf.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/common.hpp"

namespace varnex::engine::ml {

namespace {

bool usable_term(const Value& v) { return !v.is_null() && !(v.is_double() && std::isnan(v.as_double())); }

std::size_t intern(std::unordered_map<Value, std::size_t, ValueHash>& index, std::vector<Value>& items, const Value& v) {
    auto [it, fresh] = index.try_emplace(v, items.size());
    if (fresh) items.push_back(v);
    return it->second;
}

}  // namespace

TfIdfModel::TfIdfModel(std::vector<Value> docs, std::vector<Value> terms,
                       std::vector<std::vector<std::pair<std::int32_t, std::int64_t>>> counts)
    : docs_(std::move(docs)), terms_(std::move(terms)) {
    for (std::size_t d = 0; d < docs_.size(); ++d) doc_index_.emplace(docs_[d], d);
    for (std::size_t t = 0; t < terms_.size(); ++t) term_index_.emplace(terms_[t], t);
    df_.assign(terms_.size(), 0);
    for (const auto& row : counts)
        for (const auto& [t, c] : row)
            if (c > 0) ++df_[static_cast<std::size_t>(t)];
    const double n = static_cast<double>(docs_.size());
    idf_.resize(terms_.size());
    for (std::size_t t = 0; t < terms_.size(); ++t)
        idf_[t] = std::log((1.0 + n) / (1.0 + static_cast<double>(df_[t]))) + 1.0;
    rows_.resize(docs_.size());
    postings_.resize(terms_.size());
    for (std::size_t d = 0; d < docs_.size(); ++d) {
        auto row = counts[d];
        std::sort(row.begin(), row.end());
        double ss = 0.0;
        for (const auto& [t, c] : row) {
            const double w = static_cast<double>(c) * idf_[static_cast<std::size_t>(t)];
            ss += w * w;
        }
        const double norm = std::sqrt(ss);
        for (const auto& [t, c] : row) {
            const double w = norm > 0 ? static_cast<double>(c) * idf_[static_cast<std::size_t>(t)] / norm : 0.0;
            rows_[d].push_back({t, c, w});
            postings_[static_cast<std::size_t>(t)].emplace_back(d, w);
        }
    }
}

std::string TfIdfModel::class_name() const { return std::string(kEnginePackage) + ".ml.pirvodal.Pirvodal"; }

const TfIdfModel::Entry* TfIdfModel::find(const Value& doc, const Value& term) const {
    const auto d = doc_index_.find(doc);
    const auto t = term_index_.find(term);
    if (d == doc_index_.end() || t == term_index_.end()) return nullptr;
    const auto& row = rows_[d->second];
    const auto it = std::lower_bound(row.begin(), row.end(), static_cast<std::int32_t>(t->second),
                                     [](const Entry& e, std::int32_t v) { return e.term < v; });
    return it != row.end() && it->term == static_cast<std::int32_t>(t->second) ? &*it : nullptr;
}

double TfIdfModel::weight(const Value& doc, const Value& term) const {
    const Entry* e = find(doc, term);
    return e ? e->weight : 0.0;
}

std::int64_t TfIdfModel::term_frequency(const Value& doc, const Value& term) const {
    const Entry* e = find(doc, term);
    return e ? e->count : 0;
}

std::int64_t TfIdfModel::document_frequency(const Value& term) const {
    const auto t = term_index_.find(term);
    return t == term_index_.end() ? 0 : df_[t->second];
}

Value TfIdfModel::predict(const std::vector<std::pair<Value, double>>& counts, const Value& fallback) const {
    std::vector<double> sims(docs_.size(), 0.0);
    bool known = false;
    for (const auto& [term, c] : counts) {
        if (!std::isfinite(c) || c < 0) throw InvalidArgument("term counts must be finite numbers >= 0");
        const auto t = term_index_.find(term);
        if (t == term_index_.end() || c == 0) continue;
        known = true;
        const double q = c * idf_[t->second];
        for (const auto& [d, w] : postings_[t->second]) sims[d] += q * w;
    }
    if (!known || docs_.empty()) return fallback;
    return docs_[static_cast<std::size_t>(std::max_element(sims.begin(), sims.end()) - sims.begin())];
}

std::string TfIdfModel::to_string() const {
    std::string out = "Pirvodal(documents=" + std::to_string(docs_.size()) + ", terms=" + std::to_string(terms_.size()) + ")";
    constexpr std::size_t kDocs = 20, kTerms = 5;
    for (std::size_t d = 0; d < std::min(kDocs, docs_.size()); ++d) {
        auto row = rows_[d];
        std::stable_sort(row.begin(), row.end(), [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
        out += "\n  " + docs_[d].to_string() + ":";
        for (std::size_t k = 0; k < std::min(kTerms, row.size()); ++k) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.4g", row[k].weight);
            out += std::string(k ? ", " : " ") + terms_[static_cast<std::size_t>(row[k].term)].to_string() + "=" + buf;
        }
        if (row.size() > kTerms) out += ", ...";
    }
    if (docs_.size() > kDocs) out += "\n  ...";
    return out;
}

std::shared_ptr<TfIdfModel> fit_tfidf(const MultiTimeSeries& data, const MultiTimeSeries& labels,
                                      std::shared_ptr<const FilterFunction> anchor, double left_delta,
                                      double right_delta, const std::vector<std::string>& keys, bool with_replacement) {
    if (!std::isfinite(left_delta) || left_delta < 0 || !std::isfinite(right_delta) || right_delta < 0)
        throw InvalidArgument("left_delta and right_delta must be finite numbers >= 0");
    const auto data_series = materialize_all(data);
    std::vector<CollectionPtr> sources;
    for (const auto& key : keys) {
        const Value kv(key);
        auto it = std::find_if(data_series.begin(), data_series.end(), [&](const auto& e) {
            return e.first == kv || (!e.first.is_string() && e.first.to_string() == key);
        });
        if (it == data_series.end()) throw NotFound("the data series hold no series for the key " + key);
        sources.push_back(it->second);
    }
    const auto label_series = materialize_all(labels);
    std::vector<Value> docs, terms;
    std::unordered_map<Value, std::size_t, ValueHash> doc_index, term_index;
    std::vector<std::unordered_map<std::int32_t, std::int64_t>> counts;
    for (const auto& [key, anchors] : label_series) {
        long double last_end = -std::numeric_limits<long double>::infinity();
        for (std::size_t i = 0; i < anchors->size(); ++i) {
            const Value label = anchors->value(i);
            if (label.is_null() || (anchor && !anchor->test(label))) continue;
            const long double start = static_cast<long double>(anchors->tick(i)) - left_delta;
            const long double end = static_cast<long double>(anchors->tick(i)) + right_delta;
            if (!with_replacement && start <= last_end) continue;
            last_end = end;
            const std::size_t d = intern(doc_index, docs, label);
            if (d == counts.size()) counts.emplace_back();
            auto& row = counts[d];
            for (const auto& src : sources) {
                const auto [b, e] = tick_positions(*src, start, end);
                for (std::size_t k = b; k < e; ++k) {
                    const Value term = src->value(k);
                    if (!usable_term(term)) continue;
                    const std::size_t t = intern(term_index, terms, term);
                    if (t > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                        throw InvalidArgument("too many distinct terms");
                    ++row[static_cast<std::int32_t>(t)];
                }
            }
        }
    }
    std::vector<std::vector<std::pair<std::int32_t, std::int64_t>>> sparse(counts.size());
    for (std::size_t d = 0; d < counts.size(); ++d) sparse[d].assign(counts[d].begin(), counts[d].end());
    return std::make_shared<TfIdfModel>(std::move(docs), std::move(terms), std::move(sparse));
}

}  // namespace varnex::engine::ml
