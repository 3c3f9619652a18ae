#include "varnex/engine/ml/tfidf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/common.hpp"
#include "varnex/foundation/number_text.hpp"
#include "varnex/foundation/scaling.hpp"

namespace varnex::engine::ml {

namespace {

bool usable_term(const Value& v) { return !v.is_null() && !(v.is_double() && std::isnan(v.as_double())); }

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
    double top = 0.0;
    for (const auto& [term, c] : counts) {
        if (!std::isfinite(c) || c < 0) throw InvalidArgument("term counts must be finite numbers >= 0");
        top = std::max(top, c);
    }
    // The best document does not change when every count is scaled alike: counts beyond 2^400 or
    // below 2^-400 are taken at unit magnitude (near 1e308 the similarities overflowed to inf and the
    // first document won).
    const double scale = power_of_two_scale(top);
    for (const auto& [term, c] : counts) {
        const auto t = term_index_.find(term);
        if (t == term_index_.end() || c == 0) continue;
        known = true;
        const double q = c * scale * idf_[t->second];
        for (const auto& [d, w] : postings_[t->second]) sims[d] += q * w;
    }
    if (!known || docs_.empty()) return fallback;
    return docs_[static_cast<std::size_t>(std::max_element(sims.begin(), sims.end()) - sims.begin())];
}

std::string TfIdfModel::to_string() const {
    std::string out =
        "Pirvodal(documents=" + std::to_string(docs_.size()) + ", terms=" + std::to_string(terms_.size()) + ")";
    constexpr std::size_t kDocs = 20, kTerms = 5;
    for (std::size_t d = 0; d < std::min(kDocs, docs_.size()); ++d) {
        auto row = rows_[d];
        std::stable_sort(row.begin(), row.end(), [](const Entry& a, const Entry& b) { return a.weight > b.weight; });
        out += "\n  " + docs_[d].to_string() + ":";
        for (std::size_t k = 0; k < std::min(kTerms, row.size()); ++k) {
            out += std::string(k ? ", " : " ") + terms_[static_cast<std::size_t>(row[k].term)].to_string() + "=" +
                   varnex::general_text(row[k].weight, 4);
        }
        if (row.size() > kTerms) out += ", ...";
    }
    if (docs_.size() > kDocs) out += "\n  ...";
    return out;
}

namespace {

// A window of one anchor: its document and the whole ticks [lo, hi] (none: no tick fits).
struct Window {
    std::int32_t doc;
    std::optional<std::pair<std::int64_t, std::int64_t>> ticks;
};

// The whole ticks of [t - left, t + right]: integer arithmetic for whole deltas (saturating at the
// ends of the tick range), else exact long double bounds.
class Spans {
public:
    Spans(double left, double right) : left_(left), right_(right) {
        whole_ = std::floor(left) == left && std::floor(right) == right && left < 0x1p62 && right < 0x1p62;
    }
    std::optional<std::pair<std::int64_t, std::int64_t>> at(std::int64_t t) const {
        if (!whole_) return whole_ticks(static_cast<long double>(t) - left_, static_cast<long double>(t) + right_);
        std::int64_t lo = 0, hi = 0;
        if (__builtin_sub_overflow(t, static_cast<std::int64_t>(left_), &lo))
            lo = std::numeric_limits<std::int64_t>::min();
        if (__builtin_add_overflow(t, static_cast<std::int64_t>(right_), &hi))
            hi = std::numeric_limits<std::int64_t>::max();
        return std::pair{lo, hi};
    }

private:
    double left_, right_;
    bool whole_ = false;
};

// A data series whose values are terms; texts in a column of values are read in place.
struct Source {
    CollectionPtr c;
    const Buffer<Value>* values = nullptr;
};

Source source_of(CollectionPtr c) {
    Source s{c, nullptr};
    if (!c->keyed()) {
        const Column& col = c->column();
        if (col.vector_length == 0) s.values = std::get_if<Buffer<Value>>(&col.data);
    }
    return s;
}

// Open-addressing table of text views -> id (linear probing, at most half full).
class TextTable {
public:
    // The id of `text`, or make() stored under it when it is new.
    template <class Make>
    std::int32_t find_or_add(std::string_view text, Make&& make) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        const std::uint64_t h = hash(text);
        for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.id < 0) {
                s = {h, text, make()};
                ++used_;
                return s.id;
            }
            if (s.hash == h && s.text == text) return s.id;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::string_view text;
        std::int32_t id = -1;
    };
    static std::uint64_t hash(std::string_view text) {
        std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a, then a final mix
        for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        return h ^ (h >> 33);
    }
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.id < 0) continue;
            std::size_t i = s.hash & (slots_.size() - 1);
            while (slots_[i].id >= 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Ids in order of first appearance; texts of a column are looked up by views of the column's own
// strings, which live as long as the fit.
class Interner {
public:
    std::int32_t value(const Value& v) {
        auto [it, fresh] = index_.try_emplace(v, static_cast<std::int32_t>(items.size()));
        if (fresh) {
            if (items.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
                throw InvalidArgument("too many distinct terms");
            items.push_back(v);
        }
        return it->second;
    }
    std::int32_t text(const Value& v) {
        return texts_.find_or_add(v.as_string(), [&] { return value(v); });
    }
    std::vector<Value> items;

private:
    std::unordered_map<Value, std::int32_t, ValueHash> index_;
    TextTable texts_;
};

// What one run of consecutive windows gives: its terms (local ids) and, per document, the term ids
// of its windows.
struct Part {
    Interner terms;
    std::vector<std::vector<std::int32_t>> rows;
};

void count_windows(const std::vector<Window>& windows, std::size_t first, std::size_t last,
                   const std::vector<Source>& sources, Part& part) {
    std::vector<std::pair<std::size_t, std::size_t>> cursor(sources.size());
    std::vector<std::vector<std::int32_t>> seen(sources.size());  // term id per observation (-2: not yet)
    std::vector<std::size_t> base(sources.size());
    bool started = false;
    for (std::size_t w = first; w < last; ++w) {
        const auto d = static_cast<std::size_t>(windows[w].doc);
        if (d >= part.rows.size()) part.rows.resize(d + 1);
        const auto& span = windows[w].ticks;
        if (!span) continue;
        auto& row = part.rows[d];
        for (std::size_t s = 0; s < sources.size(); ++s) {
            const auto ticks = sources[s].c->ticks().span();
            auto& [b, e] = cursor[s];
            if (!started) {  // the first window is found by bisection, the next by moving forward
                b = static_cast<std::size_t>(std::lower_bound(ticks.begin(), ticks.end(), span->first) - ticks.begin());
                e = b;
                base[s] = b;
            }
            while (b < ticks.size() && ticks[b] < span->first) ++b;
            e = std::max(e, b);
            while (e < ticks.size() && ticks[e] <= span->second) ++e;
            auto& ids = seen[s];
            if (ids.size() < e - base[s]) ids.resize(e - base[s], -2);
            for (std::size_t k = b; k < e; ++k) {
                std::int32_t& id = ids[k - base[s]];
                if (id == -2) {
                    const Source& src = sources[s];
                    if (src.values && (*src.values)[k].is_string()) {
                        id = part.terms.text((*src.values)[k]);
                    } else {
                        const Value v = src.values ? (*src.values)[k] : src.c->value(k);
                        id = usable_term(v) ? part.terms.value(v) : -1;
                    }
                }
                if (id >= 0) row.push_back(id);
            }
        }
        started = true;
    }
}

}  // namespace

std::shared_ptr<TfIdfModel> fit_tfidf(const MultiTimeSeries& data, const MultiTimeSeries& labels,
                                      std::shared_ptr<const FilterFunction> anchor, double left_delta,
                                      double right_delta, const std::vector<std::string>& keys, bool with_replacement) {
    if (!std::isfinite(left_delta) || left_delta < 0 || !std::isfinite(right_delta) || right_delta < 0)
        throw InvalidArgument("left_delta and right_delta must be finite numbers >= 0");
    const auto data_series = materialize_all(data);
    std::vector<Source> sources;
    for (const auto& key : keys) {
        const Value kv(key);
        auto it = std::find_if(data_series.begin(), data_series.end(), [&](const auto& e) {
            return e.first == kv || (!e.first.is_string() && e.first.to_string() == key);
        });
        if (it == data_series.end()) throw NotFound("the data series hold no series for the key " + key);
        sources.push_back(source_of(it->second));
    }
    // The windows taken, label series after label series (the filter is called in this order). A run
    // of windows ends with each label series: the window cursors only move forward within one.
    std::vector<Window> windows;
    std::vector<std::size_t> series_end;
    Interner docs;
    const Spans spans(left_delta, right_delta);
    const long double width = static_cast<long double>(left_delta) + right_delta;
    for (const auto& [key, anchors] : materialize_all(labels)) {
        const Source labels_of = source_of(anchors);
        bool taken = false;
        std::int64_t last = 0;
        for (std::size_t i = 0; i < anchors->size(); ++i) {
            const std::int64_t t = anchors->tick(i);
            // Windows of one label series overlap when their anchors are at most ld + rd apart.
            if (!with_replacement && taken && static_cast<long double>(t) - static_cast<long double>(last) <= width)
                continue;
            std::int32_t doc = 0;
            if (labels_of.values && (*labels_of.values)[i].is_string()) {
                const Value& label = (*labels_of.values)[i];
                if (anchor && !anchor->test(label)) continue;
                doc = docs.text(label);
            } else {
                const Value label = anchors->value(i);
                if (label.is_null() || (anchor && !anchor->test(label))) continue;
                doc = docs.value(label);
            }
            taken = true;
            last = t;
            windows.push_back({doc, spans.at(t)});
        }
        series_end.push_back(windows.size());
    }
    // Runs of consecutive windows counted in parallel, then merged in order, so that documents and
    // terms keep the order of their first appearance whatever the number of threads.
    const unsigned threads = threads_for(0);
    const std::size_t per = std::max<std::size_t>(4096, windows.size() / (4 * threads) + 1);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::size_t begin = 0;
    for (std::size_t end : series_end) {
        for (std::size_t a = begin; a < end; a += per) runs.emplace_back(a, std::min(end, a + per));
        begin = end;
    }
    std::vector<Part> parts(runs.size());
    parallel_for(runs.size(), threads, [&](unsigned, std::size_t r) {
        count_windows(windows, runs[r].first, runs[r].second, sources, parts[r]);
    });
    // Global term ids in order of first appearance, then the counts per document through one dense
    // scratch row.
    Interner terms;
    std::vector<std::vector<std::int32_t>> term_map(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        term_map[p].resize(parts[p].terms.items.size());
        for (std::size_t t = 0; t < term_map[p].size(); ++t) term_map[p][t] = terms.value(parts[p].terms.items[t]);
    }
    std::vector<std::vector<std::pair<std::int32_t, std::int64_t>>> sparse(docs.items.size());
    std::vector<std::int64_t> scratch(terms.items.size(), 0);
    for (std::size_t d = 0; d < sparse.size(); ++d) {
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (d >= parts[p].rows.size()) continue;
            for (std::int32_t local : parts[p].rows[d]) {
                const auto t = term_map[p][static_cast<std::size_t>(local)];
                if (scratch[static_cast<std::size_t>(t)]++ == 0) sparse[d].emplace_back(t, 0);
            }
        }
        for (auto& [t, c] : sparse[d]) {
            c = scratch[static_cast<std::size_t>(t)];
            scratch[static_cast<std::size_t>(t)] = 0;
        }
    }
    return std::make_shared<TfIdfModel>(std::move(docs.items), std::move(terms.items), std::move(sparse));
}

}  // namespace varnex::engine::ml
