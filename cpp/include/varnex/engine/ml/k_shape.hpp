// k-Shape clustering of equally long series under the shape-based distance (SBD).
//
// Series are z-normalised (population deviation; a constant series becomes zeros). SBD(x, y) is
// 1 - max_w NCC_w(x, y), the cross-correlation over every shift w (by FFT) divided by |x| |y|; it is 0
// for two zero series and 1 for one. Centroids are the shapes of their clusters: the members aligned
// to the current centroid (by the shift that maximises NCC, less the members' median shift, so that
// the aligned members lose the fewest values to the zeros that enter), z-normalised again, and the top
// eigenvector of Q^T S Q (S = X^T X, Q = I - 11^T / m; Lanczos iterations), signed towards the
// members; or the average of the members at their best shifts; then z-normalised. Each run alternates shape extraction
// and assignment (nearest centroid, lowest index on ties) until no label changes (at most 100 rounds). A run whose
// cluster empties draws its seeds again (up to kKShapeRestarts times); after that an empty cluster takes one half of
// the cluster with the largest sum of squares, bisected around its two most distant members. Every run then merges
// the two nearest clusters and bisects the worst other one for as long as that lowers its sum of squares. Of `num_runs`
// seeded runs the one with the least sum of squared SBD to the own centroid wins.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varnex/engine/core/observations.hpp"
#include "varnex/engine/core/value.hpp"
#include "varnex/engine/ml/output_stream.hpp"

namespace varnex::engine::ml {

// Seed initialisation: PlusPlus draws k seed series (the first uniformly, each next with
// probability proportional to its squared SBD to the nearest seed taken); Random draws k distinct
// seed series uniformly; Zero starts from zero centroids and uniformly drawn labels. Runs from every
// strategy are refined by merging and bisecting clusters.
enum class SeedStrategy { PlusPlus, Random, Zero };

// Seed of run r: kKShapeSeed + r (SplitMix64).
inline constexpr std::uint64_t kKShapeSeed = 0x6B53686170650001ULL;
inline constexpr int kKShapeMaxRounds = 100;
// Times a run draws its seeds again when a cluster empties, before it refills the empty cluster.
inline constexpr int kKShapeRestarts = 10;

// z-normalised copy of x (population deviation; zeros for a constant x).
std::vector<double> z_normalise(std::span<const double> x);

// SBD of x and y and the shift that aligns y to x (y[t] moves to t + shift).
std::pair<double, std::int64_t> sbd(std::span<const double> x, std::span<const double> y);

// A fitted model: the z-normalised training series, their labels and the k centroids.
class KShapeModel : public Object {
public:
    KShapeModel(std::vector<Value> keys, std::size_t length, std::vector<double> data, std::vector<std::int64_t> labels,
                std::vector<double> centroids, bool use_eigen);

    std::string class_name() const override;
    std::string to_string() const override;

    std::size_t clusters() const { return centroids_.size() / length_; }
    std::size_t series() const { return labels_.size(); }
    std::size_t length() const { return length_; }
    const std::vector<Value>& keys() const { return keys_; }
    const std::vector<std::int64_t>& labels() const { return labels_; }
    std::span<const double> centroid(std::size_t j) const { return {centroids_.data() + j * length_, length_}; }
    std::span<const double> row(std::size_t i) const { return {data_.data() + i * length_, length_}; }

    // Centroid j as observations at ticks 0 .. length - 1.
    CollectionPtr centroid_series(std::size_t j) const;
    // SBD of the z-normalised values to each centroid, in order.
    std::vector<double> score(std::span<const double> values) const;
    // Its score and its silhouette: (b - a) / max(a, b), a the mean SBD to the members of the
    // nearest cluster, b the least mean SBD to the members of another (0 with one cluster).
    std::pair<std::vector<double>, double> score_with_silhouette(std::span<const double> values) const;
    // Per training series in key order, as scikit-learn's silhouette_samples on the SBD matrix
    // (computed on the first call, without holding that matrix).
    const std::vector<double>& silhouette_coefficients() const;
    // Mean SBD of each cluster's members to its centroid.
    std::vector<double> intra_cluster_distances() const;
    // SBD between every two centroids (k x k).
    std::vector<std::vector<double>> inter_cluster_distances() const;
    // Sum of squared SBD of every series to its own centroid.
    double sum_squares() const;

    std::string serialize() const;
    // Writes serialize() to the stream and flushes it (the stream stays open).
    void save(FileOutputStream& out) const;
    static std::shared_ptr<KShapeModel> deserialize(const std::string& text);

private:
    std::vector<double> silhouettes() const;    // silhouette_coefficients() computed anew
    std::vector<double> own_distances() const;  // SBD of each training series to its own centroid

    std::vector<Value> keys_;
    std::size_t length_;
    std::vector<double> data_;
    std::vector<std::int64_t> labels_;
    std::vector<double> centroids_;
    bool use_eigen_;
    mutable std::once_flag silhouette_once_;
    mutable std::vector<double> silhouette_;
};

// k-Shape over the series (each a row of `length` values; keys in order).
std::shared_ptr<KShapeModel> k_shape(std::vector<Value> keys, std::vector<std::vector<double>> series, std::int64_t k,
                                     std::int64_t num_runs, bool use_eigen, SeedStrategy strategy);
// k-Shape for every k between the two counts (inclusive, either order); the least sum of squares wins
// (the smaller k on ties).
std::shared_ptr<KShapeModel> k_shape_explore(std::vector<Value> keys, std::vector<std::vector<double>> series,
                                             std::int64_t num_runs, std::int64_t k_a, std::int64_t k_b, bool use_eigen,
                                             SeedStrategy strategy);

}  // namespace varnex::engine::ml
