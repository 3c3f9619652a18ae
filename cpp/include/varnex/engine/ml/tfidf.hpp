// TF-IDF over windows cut around anchors: every label observation that the anchor filter accepts
// names a document (its value) and adds the values of the selected data series within
// [t - left_delta, t + right_delta] to that document as terms. Weights follow scikit-learn's
// TfidfTransformer defaults: raw counts times idf = ln((1 + D) / (1 + df)) + 1, each document
// l2-normalised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "varnex/engine/core/callbacks.hpp"
#include "varnex/engine/core/series.hpp"
#include "varnex/engine/core/value.hpp"

namespace varnex::engine::ml {

class TfIdfModel : public Object {
public:
    std::string class_name() const override;
    std::string to_string() const override;

    std::size_t documents() const { return docs_.size(); }
    std::size_t terms() const { return terms_.size(); }
    // Normalised weight of the term in the document (0 when either is unknown).
    double weight(const Value& doc, const Value& term) const;
    // Count of the term in the document (0 when either is unknown).
    std::int64_t term_frequency(const Value& doc, const Value& term) const;
    // Number of documents holding the term (0 when unknown).
    std::int64_t document_frequency(const Value& term) const;
    // The document most similar (cosine) to the term counts given as (term, count) pairs; the first
    // document on ties; `fallback` when no term with a positive count is known.
    Value predict(const std::vector<std::pair<Value, double>>& counts, const Value& fallback) const;

    // Builds the weights from per-document sparse counts (document order = order of `docs`).
    TfIdfModel(std::vector<Value> docs, std::vector<Value> terms,
               std::vector<std::vector<std::pair<std::int32_t, std::int64_t>>> counts);

private:
    std::vector<Value> docs_;
    std::vector<Value> terms_;
    std::unordered_map<Value, std::size_t, ValueHash> doc_index_, term_index_;
    std::vector<double> idf_;
    std::vector<std::int64_t> df_;
    // Per document: term id -> (count, weight), sorted by term id.
    struct Entry {
        std::int32_t term;
        std::int64_t count;
        double weight;
    };
    std::vector<std::vector<Entry>> rows_;
    std::vector<std::vector<std::pair<std::size_t, double>>> postings_;  // term -> (document, weight)
    const Entry* find(const Value& doc, const Value& term) const;
};

// Fits the model. `keys` name the data series whose values are terms (each must exist);
// without `with_replacement`, an anchor whose window overlaps the previous taken window of its label
// series is skipped. Null label values and null or NaN terms are left out.
std::shared_ptr<TfIdfModel> fit_tfidf(const MultiTimeSeries& data, const MultiTimeSeries& labels,
                                      std::shared_ptr<const FilterFunction> anchor, double left_delta,
                                      double right_delta, const std::vector<std::string>& keys, bool with_replacement);

}  // namespace varnex::engine::ml
