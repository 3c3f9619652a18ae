#include "varnex/engine/ml/k_shape.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <Eigen/Dense>
#include <Spectra/SymEigsSolver.h>

#include "varnex/engine/core/serial.hpp"
#include "varnex/engine/errors.hpp"
#include "varnex/engine/ml/common.hpp"
#include "varnex/foundation/interrupt.hpp"
#include "varnex/foundation/number_text.hpp"
#include "varnex/foundation/scaling.hpp"

namespace varnex::engine::ml {

namespace {

using cpx = std::complex<double>;

std::size_t pow2_at_least(std::size_t n) {
    std::size_t p = 2;
    while (p < n) p *= 2;
    return p;
}

double norm(std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += v * v;
    return std::sqrt(s);
}

// z-normalised x written to out (x.size() values; zeros for a constant x). The values are first
// brought to unit magnitude by a power of two (exact, and z-scores do not depend on the scale), so
// that their sum and sum of squares neither overflow (values near 1e300) nor underflow (1e-300).
void z_normalise_into(std::span<const double> x, double* out) {
    if (x.empty()) return;
    const int e = unit_exponent(largest_magnitude(x));
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = std::ldexp(x[t], -e);
    double mean = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) mean += out[t];
    mean /= static_cast<double>(x.size());
    double ss = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) ss += (out[t] - mean) * (out[t] - mean);
    const double sd = std::sqrt(ss / static_cast<double>(x.size()));
    for (std::size_t t = 0; t < x.size(); ++t) out[t] = sd > 0 ? (out[t] - mean) / sd : 0.0;
}

// Working storage of the shape-based distance; a loop holds one per worker for as long as it runs.
struct SbdWork {
    std::vector<cpx> prod;
    std::vector<double> cc;
    RealFFT::Work fft;
};

// Cross-correlations of series of lengths nx and ny by FFTs of one size: cc[w] = sum_t x[t + w] y[t]
// for w = -(ny - 1) .. nx - 1; the first largest value decides.
class Correlator {
public:
    Correlator(std::size_t nx, std::size_t ny) : nx_(nx), ny_(ny), fft_(pow2_at_least(nx + ny - 1)) {}
    std::vector<cpx> spectrum(std::span<const double> x) const {
        std::vector<cpx> s(fft_.bins());
        fft_.forward(x, s.data());
        return s;
    }
    // (SBD, shift of y onto x) from the spectra and norms of x and y.
    std::pair<double, std::int64_t> sbd(const std::vector<cpx>& sx, double nx, const std::vector<cpx>& sy, double ny,
                                        SbdWork& work) const {
        if (nx == 0.0 || ny == 0.0) return {nx == 0.0 && ny == 0.0 ? 0.0 : 1.0, 0};
        const std::size_t n = fft_.size();
        std::vector<cpx>& prod = work.prod;
        std::vector<double>& cc = work.cc;
        prod.resize(fft_.bins());
        cc.resize(n);
        for (std::size_t k = 0; k < prod.size(); ++k) {
            const double a = sx[k].real(), b = sx[k].imag(), c = sy[k].real(), d = -sy[k].imag();
            prod[k] = {a * c - b * d, a * d + b * c};
        }
        fft_.inverse(prod.data(), cc.data(), work.fft);
        // Negative shifts sit at the end of cc, the others at its start.
        double best = -std::numeric_limits<double>::infinity();
        std::size_t at = 0;
        for (std::size_t j = n - ny_ + 1; j < n; ++j)
            if (cc[j] > best) best = cc[j], at = j;
        for (std::size_t j = 0; j < nx_; ++j)
            if (cc[j] > best) best = cc[j], at = j;
        const auto shift = static_cast<std::int64_t>(at) - (at >= nx_ ? static_cast<std::int64_t>(n) : 0);
        // The correlation never exceeds nx ny in magnitude, so SBD lies in [0, 2]; the rounding of the
        // FFTs takes it a few units in the last place past the ends (-2e-16 for two series of one
        // shape), and a negative distance made silhouettes of 3 out of noise over noise.
        return {std::clamp(1.0 - best / (static_cast<double>(n) * nx * ny), 0.0, 2.0), shift};
    }

private:
    std::size_t nx_, ny_;
    RealFFT fft_;
};

// y moved by `shift` positions (zeros enter), as the alignment of k-Shape.
void shifted(std::span<const double> y, std::int64_t shift, double* out) {
    const auto m = static_cast<std::int64_t>(y.size());
    for (std::int64_t t = 0; t < m; ++t) {
        const std::int64_t s = t - shift;
        out[t] = s >= 0 && s < m ? y[static_cast<std::size_t>(s)] : 0.0;
    }
}

std::vector<double> znorm_vector(const Eigen::VectorXd& v) {
    std::vector<double> x(v.data(), v.data() + v.size());
    return z_normalise(x);
}

// y = Y^T (Y x): the product with Q^T S Q for the rows of Y centred.
struct GramOp {
    using Scalar = double;
    const Eigen::MatrixXd* y;
    mutable Eigen::VectorXd tmp;
    Eigen::Index rows() const { return y->cols(); }
    Eigen::Index cols() const { return y->cols(); }
    void perform_op(const double* in, double* out) const {
        Eigen::Map<const Eigen::VectorXd> x(in, y->cols());
        Eigen::Map<Eigen::VectorXd> o(out, y->cols());
        tmp.noalias() = (*y) * x;
        o.noalias() = y->transpose() * tmp;
    }
};

// Top eigenvector of Y^T Y.
Eigen::VectorXd top_eigenvector(const Eigen::MatrixXd& y) {
    const Eigen::Index m = y.cols();
    if (y.rows() == 1) return y.row(0).transpose().normalized();
    if (y.rows() < m) {
        // Fewer members than values: Y^T Y has the rank of at most the member count, and its top
        // eigenvector is Y^T u for the top eigenvector u of the smaller Y Y^T.
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> small(y * y.transpose());
        const Eigen::VectorXd v = y.transpose() * small.eigenvectors().col(y.rows() - 1);
        return v.normalized();
    }
    if (m > 32) {
        // The Lanczos iteration loses its way on a Gram matrix of low rank (a cluster of identical
        // members): it throws, or returns a vector of its rounding noise from the null space. Its
        // vector is kept only as an eigenvector whose eigenvalue reaches the mean of all of them (the
        // top one does); otherwise the dense solver below decides.
        try {
            GramOp op{&y, Eigen::VectorXd()};
            Spectra::SymEigsSolver<GramOp> eigs(op, 1, std::min<Eigen::Index>(m, 20));
            eigs.init();
            eigs.compute(Spectra::SortRule::LargestAlge, 1000, 1e-12);
            if (eigs.info() == Spectra::CompInfo::Successful) {
                const Eigen::VectorXd v = eigs.eigenvectors().col(0);
                const Eigen::VectorXd yv = y * v;
                const Eigen::VectorXd gv = y.transpose() * yv;
                const double lambda = yv.squaredNorm();
                if (lambda * static_cast<double>(m) >= y.squaredNorm() * (1 - 1e-9) &&
                    (gv - lambda * v).norm() <= 1e-6 * lambda)
                    return v;
            }
        } catch (const std::runtime_error&) {
        }
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(y.transpose() * y);
    return solver.eigenvectors().col(m - 1);
}

struct Data {
    std::size_t n = 0, m = 0;
    std::vector<double> x;  // n rows of m z-normalised values
    std::span<const double> row(std::size_t i) const { return {x.data() + i * m, m}; }
};

// One fitting context: the series' spectra, computed once for every run.
class Fitter {
public:
    Fitter(const Data& d, bool use_eigen, unsigned threads)
        : d_(d), use_eigen_(use_eigen), threads_(threads), corr_(d.m, d.m), spectra_(d.n), norms_(d.n) {
        parallel_for(d.n, threads_, [&](unsigned, std::size_t i) {
            spectra_[i] = corr_.spectrum(d.row(i));
            norms_[i] = norm(d.row(i));
        });
    }

    unsigned threads() const { return threads_; }

    struct Alignment {
        std::vector<std::int64_t> shift;
        std::vector<char> known;
    };

    // A run's labels, centroids, SBD of each series to its own centroid and the shifts onto it.
    struct State {
        std::vector<std::int64_t> labels;
        std::vector<double> centroids;
        std::vector<double> dist;
        Alignment al;
    };

    static double sum_of_squares(const std::vector<double>& dist) {
        double s = 0.0;
        for (double v : dist) s += v * v;
        return s;
    }

    // One seeded run: the seeds, then the rounds. When a cluster empties, the run draws its seeds again
    // from its generator, up to kKShapeRestarts times; after that an empty cluster is refilled.
    State run(std::size_t k, std::uint64_t seed, SeedStrategy strategy, unsigned t) const {
        SplitMix64 rng(seed);
        for (int attempt = 0;; ++attempt) {
            State s = start(k, rng, strategy, t);
            if (converge(s, k, t, std::numeric_limits<double>::infinity(), attempt < kKShapeRestarts)) return s;
        }
    }

    // Any seeds can leave two clusters on one shape and one cluster over two shapes, or an outlier seed alone
    // in its cluster, a state that the rounds do not leave. Each pass merges two clusters, bisects the cluster
    // with the largest sum of squares among the others into the freed place and runs the rounds again (given up
    // when the first round does not lower the sum of squares); its result replaces the run's when its sum of
    // squares is lower. The merge tried first is that of the two clusters with the nearest centroids; when it
    // gains nothing, each cluster of a single series (in order) joins the cluster whose centroid is nearest to
    // that series, which the nearest pair seldom is. The passes stop at the first whose merges all gain nothing,
    // after k at most; a run of fewer than three clusters is left as it is.
    void refine(State& s, std::size_t k, unsigned t) const {
        if (k < 3) return;
        const std::size_t m = d_.m;
        double ss = sum_of_squares(s.dist);
        for (std::size_t pass = 0; pass < k; ++pass) {
            std::vector<std::vector<cpx>> sc(k);
            std::vector<double> nc(k);
            for (std::size_t c = 0; c < k; ++c) {
                const std::span<const double> cen(s.centroids.data() + c * m, m);
                sc[c] = corr_.spectrum(cen);
                nc[c] = norm(cen);
            }
            SbdWork work;
            // The merges to try, (into, from): the members of `from` join `into`.
            std::vector<std::pair<std::size_t, std::size_t>> merges(1, {0, 1});
            double nearest = std::numeric_limits<double>::infinity();
            for (std::size_t a = 0; a < k; ++a)
                for (std::size_t b = a + 1; b < k; ++b) {
                    const double v = corr_.sbd(sc[a], nc[a], sc[b], nc[b], work).first;
                    if (v < nearest) nearest = v, merges[0] = {a, b};
                }
            std::vector<std::size_t> counts(k, 0), member(k, 0);
            for (std::size_t i = 0; i < d_.n; ++i) {
                const auto c = static_cast<std::size_t>(s.labels[i]);
                ++counts[c];
                member[c] = i;
            }
            for (std::size_t c = 0; c < k; ++c) {
                if (counts[c] != 1) continue;
                const std::size_t i = member[c];
                std::size_t into = k;
                double best = std::numeric_limits<double>::infinity();
                for (std::size_t a = 0; a < k; ++a) {
                    if (a == c) continue;
                    const double v = corr_.sbd(sc[a], nc[a], spectra_[i], norms_[i], work).first;
                    if (into == k || v < best) best = v, into = a;
                }
                if (std::find(merges.begin(), merges.end(), std::pair{into, c}) == merges.end())
                    merges.emplace_back(into, c);
            }
            bool gained = false;
            for (const auto& [into, from_merged] : merges) {
                const std::size_t from = worst_cluster(s, k, into, from_merged);
                if (from == k) continue;
                State next = s;
                for (std::size_t i = 0; i < d_.n; ++i)
                    if (static_cast<std::size_t>(next.labels[i]) == from_merged) {
                        next.labels[i] = static_cast<std::int64_t>(into);
                        next.al.known[i] = 0;
                    }
                split(next, from, from_merged, t);
                if (!converge(next, k, t, ss)) continue;
                const double next_ss = sum_of_squares(next.dist);
                if (!(next_ss < ss * (1.0 - 1e-9))) continue;  // a gain beyond rounding
                s = std::move(next);
                ss = next_ss;
                gained = true;
                break;
            }
            if (!gained) return;
        }
    }

private:
    // The seeds of a run and the first labels: each series with its nearest seed, or drawn labels (Zero).
    State start(std::size_t k, SplitMix64& rng, SeedStrategy strategy, unsigned t) const {
        const std::size_t n = d_.n, m = d_.m;
        State s{std::vector<std::int64_t>(n, 0), std::vector<double>(k * m, 0.0), std::vector<double>(n, 1.0),
                Alignment{std::vector<std::int64_t>(n, 0), std::vector<char>(n, 0)}};
        auto set_centroid = [&](std::size_t c, std::size_t i) {
            std::copy_n(d_.x.begin() + static_cast<std::ptrdiff_t>(i * m), m,
                        s.centroids.begin() + static_cast<std::ptrdiff_t>(c * m));
        };
        if (strategy == SeedStrategy::Zero) {
            for (auto& l : s.labels) l = static_cast<std::int64_t>(rng.below(k));
            return s;
        }
        // SBD and shift of every series to each seed (row c), reused for the first assignment.
        std::vector<double> sd(k * n);
        std::vector<std::int64_t> sh(k * n);
        auto seed_row = [&](std::size_t c) { to_centroid(s.centroids, c, &sd[c * n], &sh[c * n], t); };
        if (strategy == SeedStrategy::Random) {
            std::vector<std::size_t> idx(n);
            std::iota(idx.begin(), idx.end(), 0);
            for (std::size_t c = 0; c < k; ++c) {
                std::swap(idx[c], idx[c + rng.below(n - c)]);
                set_centroid(c, idx[c]);
                seed_row(c);
            }
        } else {
            std::vector<char> chosen(n, 0);
            std::size_t first = rng.below(n);
            set_centroid(0, first);
            chosen[first] = 1;
            seed_row(0);
            std::vector<double> near(sd.begin(), sd.begin() + static_cast<std::ptrdiff_t>(n));
            for (std::size_t c = 1; c < k; ++c) {
                double total = 0.0;
                for (double v : near) total += v * v;
                std::size_t pick = n;
                if (total > 0) {
                    const double u = rng.uniform() * total;
                    double acc = 0.0;
                    for (std::size_t i = 0; i < n && pick == n; ++i) {
                        acc += near[i] * near[i];
                        if (acc > u) pick = i;
                    }
                    if (pick == n)
                        for (std::size_t i = n; i-- > 0 && pick == n;)
                            if (near[i] > 0) pick = i;
                } else {
                    for (std::size_t i = 0; i < n && pick == n; ++i)
                        if (!chosen[i]) pick = i;
                }
                chosen[pick] = 1;
                set_centroid(c, pick);
                seed_row(c);
                for (std::size_t i = 0; i < n; ++i) near[i] = std::min(near[i], sd[c * n + i]);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best = 0;
            for (std::size_t c = 1; c < k; ++c)
                if (sd[c * n + i] < sd[best * n + i]) best = c;
            s.labels[i] = static_cast<std::int64_t>(best);
            s.dist[i] = sd[best * n + i];
            s.al.shift[i] = sh[best * n + i];
            s.al.known[i] = 1;
        }
        return s;
    }

    // Shape extraction and assignment in turn until no label changes (at most kKShapeMaxRounds rounds).
    // False, and the rounds given up, when the sum of squares after the first round is not below `bound`
    // or, with `stop_on_empty`, when a cluster is empty.
    bool converge(State& s, std::size_t k, unsigned t, double bound = std::numeric_limits<double>::infinity(),
                  bool stop_on_empty = false) const {
        for (int round = 0; round < kKShapeMaxRounds; ++round) {
            poll_interrupt();
            if (stop_on_empty && first_empty(s, k) != k) return false;
            fix_empty(s, k, t);
            extract_all(s.labels, s.centroids, k, s.al, t);
            std::vector<std::int64_t> next(d_.n);
            assign(s.centroids, k, next, s.dist, s.al, t);
            if (round == 0 && !(sum_of_squares(s.dist) < bound)) return false;
            const bool same = next == s.labels;
            s.labels = std::move(next);
            if (same) return true;
        }
        if (fix_empty(s, k, t)) {
            extract_all(s.labels, s.centroids, k, s.al, t);
            own_distances(s.centroids, s.labels, s.dist, t);
        }
        return true;
    }

    // Bisects cluster `from` (two members or more) into `from` and `to`: its member farthest from the
    // centroid (the first on ties) seeds `to`, the member farthest from that one seeds `from`, and every
    // member joins the nearer seed (`from` on ties).
    void split(State& s, std::size_t from, std::size_t to, unsigned t) const {
        const std::size_t m = d_.m;
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < d_.n; ++i)
            if (static_cast<std::size_t>(s.labels[i]) == from) members.push_back(i);
        const std::size_t size = members.size();
        std::size_t ra = 0;
        for (std::size_t r = 1; r < size; ++r)
            if (s.dist[members[r]] > s.dist[members[ra]]) ra = r;
        auto to_seed = [&](std::size_t seed, std::vector<double>& dist, std::vector<std::int64_t>& shift) {
            dist.resize(size);
            shift.resize(size);
            std::vector<SbdWork> works(std::max(1u, t));
            parallel_for(size, t, [&](unsigned worker, std::size_t r) {
                SbdWork& work = works[worker];
                const std::size_t i = members[r];
                std::tie(dist[r], shift[r]) = corr_.sbd(spectra_[seed], norms_[seed], spectra_[i], norms_[i], work);
            });
        };
        std::vector<double> da, db;
        std::vector<std::int64_t> sa, sb;
        to_seed(members[ra], da, sa);
        std::size_t rb = ra == 0 ? 1 : 0;
        for (std::size_t r = 0; r < size; ++r)
            if (r != ra && da[r] > da[rb]) rb = r;
        to_seed(members[rb], db, sb);
        for (std::size_t r = 0; r < size; ++r) {
            const std::size_t i = members[r];
            const bool to_a = r == ra || (r != rb && da[r] < db[r]);
            s.labels[i] = static_cast<std::int64_t>(to_a ? to : from);
            s.dist[i] = to_a ? da[r] : db[r];
            s.al.shift[i] = to_a ? sa[r] : sb[r];
            s.al.known[i] = 1;
        }
        std::copy_n(d_.x.begin() + static_cast<std::ptrdiff_t>(members[ra] * m), m,
                    s.centroids.begin() + static_cast<std::ptrdiff_t>(to * m));
        std::copy_n(d_.x.begin() + static_cast<std::ptrdiff_t>(members[rb] * m), m,
                    s.centroids.begin() + static_cast<std::ptrdiff_t>(from * m));
    }

    // The first cluster without a member; k when every cluster has one.
    static std::size_t first_empty(const State& s, std::size_t k) {
        std::vector<char> used(k, 0);
        for (auto l : s.labels) used[static_cast<std::size_t>(l)] = 1;
        return static_cast<std::size_t>(std::find(used.begin(), used.end(), 0) - used.begin());
    }

    // The cluster of more than one member with the largest sum of squared SBD (the first on ties), other
    // than `skip_a` and `skip_b`; k when there is none.
    std::size_t worst_cluster(const State& s, std::size_t k, std::size_t skip_a, std::size_t skip_b) const {
        std::vector<double> sums(k, 0.0);
        std::vector<std::size_t> counts(k, 0);
        for (std::size_t i = 0; i < d_.n; ++i) {
            const auto c = static_cast<std::size_t>(s.labels[i]);
            sums[c] += s.dist[i] * s.dist[i];
            ++counts[c];
        }
        std::size_t worst = k;
        for (std::size_t c = 0; c < k; ++c)
            if (c != skip_a && c != skip_b && counts[c] > 1 && (worst == k || sums[c] > sums[worst])) worst = c;
        return worst;
    }

    // Each empty cluster, in order, takes one half of the cluster with the largest sum of squares among
    // those of more than one member (the first on ties), bisected as above. True when a series moved.
    bool fix_empty(State& s, std::size_t k, unsigned t) const {
        bool moved = false;
        for (;;) {
            const std::size_t empty = first_empty(s, k);
            const std::size_t from = worst_cluster(s, k, k, k);
            if (empty == k || from == k) return moved;
            split(s, from, empty, t);
            moved = true;
        }
    }

    // SBD (and shift onto the centroid) of every series to centroid c.
    void to_centroid(const std::vector<double>& cents, std::size_t c, double* dist, std::int64_t* shift,
                     unsigned t) const {
        const std::span<const double> cen(cents.data() + c * d_.m, d_.m);
        const auto sc = corr_.spectrum(cen);
        const double nc = norm(cen);
        std::vector<SbdWork> works(std::max(1u, t));
        parallel_for(d_.n, t, [&](unsigned worker, std::size_t i) {
            poll_interrupt();
            SbdWork& work = works[worker];
            std::tie(dist[i], shift[i]) = corr_.sbd(sc, nc, spectra_[i], norms_[i], work);
        });
    }

    void assign(const std::vector<double>& cents, std::size_t k, std::vector<std::int64_t>& labels,
                std::vector<double>& dist, Alignment& al, unsigned t) const {
        std::vector<std::vector<cpx>> sc(k);
        std::vector<double> nc(k);
        for (std::size_t c = 0; c < k; ++c) {
            const std::span<const double> cen(cents.data() + c * d_.m, d_.m);
            sc[c] = corr_.spectrum(cen);
            nc[c] = norm(cen);
        }
        std::vector<SbdWork> works(std::max(1u, t));
        parallel_for(d_.n, t, [&](unsigned worker, std::size_t i) {
            poll_interrupt();
            SbdWork& work = works[worker];
            double best = std::numeric_limits<double>::infinity();
            std::int64_t label = 0, shift = 0;
            for (std::size_t c = 0; c < k; ++c) {
                const auto [v, sh] = corr_.sbd(sc[c], nc[c], spectra_[i], norms_[i], work);
                if (v < best) best = v, label = static_cast<std::int64_t>(c), shift = sh;
            }
            labels[i] = label;
            dist[i] = best;
            al.shift[i] = shift;
            al.known[i] = 1;
        });
    }

    void own_distances(const std::vector<double>& cents, const std::vector<std::int64_t>& labels,
                       std::vector<double>& dist, unsigned t) const {
        std::vector<SbdWork> works(std::max(1u, t));
        parallel_for(d_.n, t, [&](unsigned worker, std::size_t i) {
            const std::span<const double> cen(cents.data() + static_cast<std::size_t>(labels[i]) * d_.m, d_.m);
            SbdWork& work = works[worker];
            dist[i] = corr_.sbd(corr_.spectrum(cen), norm(cen), spectra_[i], norms_[i], work).first;
        });
    }

    void extract_all(const std::vector<std::int64_t>& labels, std::vector<double>& cents, std::size_t k,
                     const Alignment& al, unsigned t) const {
        parallel_for(k, t, [&](unsigned, std::size_t c) {
            std::vector<std::size_t> members;
            for (std::size_t i = 0; i < labels.size(); ++i)
                if (static_cast<std::size_t>(labels[i]) == c) members.push_back(i);
            if (members.empty()) return;
            auto out = extract(members, std::span<const double>(cents.data() + c * d_.m, d_.m), al);
            std::copy(out.begin(), out.end(), cents.begin() + static_cast<std::ptrdiff_t>(c * d_.m));
        });
    }

    // Shape of the members aligned to the current centroid (unaligned while it is zero). For the
    // eigenvector the shifts are taken relative to the members' median shift: SBD does not see where a
    // shape sits, but zeros enter where a member is moved, so aligning the members around their own
    // middle keeps the most of each and stops a centroid from drifting towards one end over the rounds;
    // each aligned member is z-normalised again before the shape is taken. The plain average takes the
    // members at their own best shifts, as they are.
    std::vector<double> extract(const std::vector<std::size_t>& members, std::span<const double> cen,
                                const Alignment& al) const {
        const auto m = static_cast<Eigen::Index>(d_.m);
        const double nc = norm(cen);
        std::vector<std::int64_t> shifts(members.size(), 0);
        if (nc > 0) {
            std::vector<cpx> sc;
            SbdWork work;
            for (std::size_t r = 0; r < members.size(); ++r) {
                const std::size_t i = members[r];
                if (al.known[i]) {
                    shifts[r] = al.shift[i];
                } else {
                    if (sc.empty()) sc = corr_.spectrum(cen);
                    shifts[r] = corr_.sbd(sc, nc, spectra_[i], norms_[i], work).second;
                }
            }
        }
        if (nc > 0 && use_eigen_) {
            std::vector<std::int64_t> sorted = shifts;
            const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() - 1) / 2);
            std::nth_element(sorted.begin(), mid, sorted.end());
            for (auto& s : shifts) s -= *mid;
        }
        Eigen::MatrixXd xp(static_cast<Eigen::Index>(members.size()), m);
        std::vector<double> row(d_.m), z(d_.m);
        for (std::size_t r = 0; r < members.size(); ++r) {
            shifted(d_.row(members[r]), shifts[r], row.data());
            if (use_eigen_) z_normalise_into(row, z.data());
            xp.row(static_cast<Eigen::Index>(r)) =
                Eigen::Map<const Eigen::RowVectorXd>(use_eigen_ ? z.data() : row.data(), m);
        }
        const Eigen::VectorXd sum = xp.colwise().sum().transpose();
        if (!use_eigen_) return znorm_vector(sum / static_cast<double>(members.size()));
        if (xp.squaredNorm() == 0.0) return std::vector<double>(d_.m, 0.0);  // rows already centred: X Q
        Eigen::VectorXd v = top_eigenvector(xp);
        if (sum.dot(v) < 0) v = -v;  // the sign closer to the members
        return znorm_vector(v);
    }

    const Data& d_;
    bool use_eigen_;
    unsigned threads_;
    Correlator corr_;
    std::vector<std::vector<cpx>> spectra_;
    std::vector<double> norms_;
};

Data prepare_data(const std::vector<std::vector<double>>& series) {
    if (series.empty()) throw InvalidArgument("k-Shape needs at least one series");
    Data d;
    d.n = series.size();
    d.m = series.front().size();
    if (d.m < 2) throw InvalidArgument("k-Shape needs series of at least 2 values");
    d.x.resize(d.n * d.m);
    for (std::size_t i = 0; i < d.n; ++i) {
        if (series[i].size() != d.m)
            throw InvalidArgument("k-Shape needs series of equal length; series " + std::to_string(i) + " has " +
                                  std::to_string(series[i].size()) + " values, the first " + std::to_string(d.m));
        for (double v : series[i])
            if (!std::isfinite(v))
                throw InvalidArgument("k-Shape needs finite values; series " + std::to_string(i) + " holds " +
                                      varnex::fixed_text(v));
        const auto z = z_normalise(series[i]);
        std::copy(z.begin(), z.end(), d.x.begin() + static_cast<std::ptrdiff_t>(i * d.m));
    }
    return d;
}

std::shared_ptr<KShapeModel> best_of_runs(std::vector<Value> keys, const Data& d, const Fitter& f, std::int64_t k,
                                          std::int64_t num_runs, bool use_eigen, SeedStrategy strategy, double* ss) {
    if (k < 1 || static_cast<std::size_t>(k) > d.n)
        throw InvalidArgument("the number of clusters must lie between 1 and the number of series (" +
                              std::to_string(d.n) + "), got " + std::to_string(k));
    if (num_runs < 1) throw InvalidArgument("num_runs must be at least 1");
    // Runs in parallel, one per thread (the loops inside a run then run on its thread alone); a single
    // run spreads its loops over every thread. Every run is refined; the first of the least sums of squares wins.
    const auto runs = static_cast<std::size_t>(num_runs);
    const unsigned threads = f.threads();
    const unsigned outer = static_cast<unsigned>(std::min<std::size_t>(runs, threads));
    const unsigned inner = outer == 1 ? threads : 1;
    // Each thread keeps the best of its runs only (a state per run held every run's labels,
    // centroids and distances until the end: gigabytes for millions of runs of a small set).
    struct Kept {
        std::size_t run = 0;
        double sum = std::numeric_limits<double>::infinity();
        Fitter::State state;
        bool any = false;
    };
    std::vector<Kept> kept(outer);
    parallel_for(runs, outer, [&](unsigned worker, std::size_t r) {
        Fitter::State state = f.run(static_cast<std::size_t>(k), kKShapeSeed + r, strategy, inner);
        f.refine(state, static_cast<std::size_t>(k), inner);
        const double sum = Fitter::sum_of_squares(state.dist);
        Kept& mine = kept[worker];
        if (!mine.any || sum < mine.sum || (sum == mine.sum && r < mine.run)) mine = {r, sum, std::move(state), true};
    });
    std::size_t pick = 0;
    for (std::size_t w = 0; w < kept.size(); ++w) {
        if (!kept[w].any) continue;
        if (!kept[pick].any || kept[w].sum < kept[pick].sum ||
            (kept[w].sum == kept[pick].sum && kept[w].run < kept[pick].run))
            pick = w;
    }
    Fitter::State best = std::move(kept[pick].state);
    if (ss) *ss = kept[pick].sum;
    return std::make_shared<KShapeModel>(std::move(keys), d.m, d.x, std::move(best.labels), std::move(best.centroids),
                                         use_eigen);
}

const char* kModelType = "com.norvell.research.time_series.ml.clustering.k_shape.KShapeModel";

}  // namespace

std::vector<double> z_normalise(std::span<const double> x) {
    std::vector<double> z(x.size());
    z_normalise_into(x, z.data());
    return z;
}

std::pair<double, std::int64_t> sbd(std::span<const double> x, std::span<const double> y) {
    if (x.empty() || y.empty()) throw InvalidArgument("the shape-based distance needs two non-empty series");
    const Correlator c(x.size(), y.size());
    SbdWork work;
    return c.sbd(c.spectrum(x), norm(x), c.spectrum(y), norm(y), work);
}

KShapeModel::KShapeModel(std::vector<Value> keys, std::size_t length, std::vector<double> data,
                         std::vector<std::int64_t> labels, std::vector<double> centroids, bool use_eigen)
    : keys_(std::move(keys)),
      length_(length),
      data_(std::move(data)),
      labels_(std::move(labels)),
      centroids_(std::move(centroids)),
      use_eigen_(use_eigen) {}

std::string KShapeModel::class_name() const { return kModelType; }

std::string KShapeModel::to_string() const {
    return "KShapeModel(clusters=" + std::to_string(clusters()) + ", series=" + std::to_string(series()) +
           ", length=" + std::to_string(length_) + ")";
}

CollectionPtr KShapeModel::centroid_series(std::size_t j) const {
    if (j >= clusters()) throw OutOfRange("centroid index out of range");
    auto [ticks, tp] = Buffer<std::int64_t>::allocate(length_);
    auto [vals, vp] = Buffer<double>::allocate(length_);
    for (std::size_t t = 0; t < length_; ++t) {
        tp[t] = static_cast<std::int64_t>(t);
        vp[t] = centroids_[j * length_ + t];
    }
    Column col;
    col.data = vals;
    return ObservationCollection::from_sorted_buffers(ticks, std::move(col), nullptr);
}

std::vector<double> KShapeModel::score(std::span<const double> values) const {
    if (values.empty()) throw InvalidArgument("cannot score an empty series");
    for (double v : values)
        if (!std::isfinite(v)) throw InvalidArgument("cannot score a series with values that are not finite");
    const auto z = z_normalise(values);
    std::vector<double> out(clusters());
    for (std::size_t j = 0; j < out.size(); ++j) out[j] = sbd(z, centroid(j)).first;
    return out;
}

std::pair<std::vector<double>, double> KShapeModel::score_with_silhouette(std::span<const double> values) const {
    auto s = score(values);
    const std::size_t k = clusters();
    if (k < 2) return {s, 0.0};
    const auto z = z_normalise(values);
    const std::size_t own = static_cast<std::size_t>(std::min_element(s.begin(), s.end()) - s.begin());
    std::vector<double> sum(k, 0.0);
    std::vector<std::size_t> count(k, 0);
    for (std::size_t i = 0; i < series(); ++i) {
        const auto c = static_cast<std::size_t>(labels_[i]);
        sum[c] += sbd(z, row(i)).first;
        ++count[c];
    }
    if (count[own] == 0) return {s, 0.0};
    const double a = sum[own] / static_cast<double>(count[own]);
    double b = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < k; ++c)
        if (c != own && count[c] > 0) b = std::min(b, sum[c] / static_cast<double>(count[c]));
    if (!std::isfinite(b)) return {s, 0.0};
    const double d = std::max(a, b);
    return {s, d > 0 ? (b - a) / d : 0.0};
}

const std::vector<double>& KShapeModel::silhouette_coefficients() const {
    std::call_once(silhouette_once_, [&] { silhouette_ = silhouettes(); });
    return silhouette_;
}

std::vector<double> KShapeModel::silhouettes() const {
    const std::size_t n = series(), k = clusters();
    const Correlator c(length_, length_);
    std::vector<std::vector<cpx>> spec(n);
    std::vector<double> norms(n);
    const unsigned t = threads_for(0);
    parallel_for(n, t, [&](unsigned, std::size_t i) {
        spec[i] = c.spectrum(row(i));
        norms[i] = norm(row(i));
    });
    // sums[i * k + c]: the SBDs of series i to the members of cluster c, added in key order. The SBD
    // of a pair i < j is computed once, as sbd(i, j), for a block of rows i at a time, and added to
    // the sums of both series; no n x n matrix is held.
    std::vector<double> sums(n * k, 0.0);
    const std::size_t block = std::clamp<std::size_t>((std::size_t{1} << 22) / std::max<std::size_t>(n, 1), 1, n);
    std::vector<double> d(block * n);
    std::vector<SbdWork> work(std::max(1u, t));
    for (std::size_t r0 = 0; r0 < n; r0 += block) {
        const std::size_t r1 = std::min(n, r0 + block);
        // d[(i - r0) * n + j] = sbd(i, j) for r0 <= i < r1, i < j < n.
        parallel_for(n - r0 - 1, t, [&](unsigned worker, std::size_t q) {
            const std::size_t j = r0 + 1 + q;
            for (std::size_t i = r0; i < std::min(r1, j); ++i)
                d[(i - r0) * n + j] = c.sbd(spec[i], norms[i], spec[j], norms[j], work[worker]).first;
        });
        for (std::size_t i = r0; i < r1; ++i) {
            const auto own = static_cast<std::size_t>(labels_[i]);
            double* si = sums.data() + i * k;
            si[own] += 0.0;  // the series to itself
            const double* di = d.data() + (i - r0) * n;
            for (std::size_t j = i + 1; j < n; ++j) {
                si[static_cast<std::size_t>(labels_[j])] += di[j];
                sums[j * k + own] += di[j];
            }
        }
    }
    std::vector<std::size_t> count(k, 0);
    for (auto l : labels_) ++count[static_cast<std::size_t>(l)];
    std::vector<double> out(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto own = static_cast<std::size_t>(labels_[i]);
        if (count[own] < 2) continue;
        const double* sum = sums.data() + i * k;
        const double a = sum[own] / static_cast<double>(count[own] - 1);
        double b = std::numeric_limits<double>::infinity();
        for (std::size_t c2 = 0; c2 < k; ++c2)
            if (c2 != own && count[c2] > 0) b = std::min(b, sum[c2] / static_cast<double>(count[c2]));
        if (!std::isfinite(b)) continue;
        const double den = std::max(a, b);
        out[i] = den > 0 ? (b - a) / den : 0.0;
    }
    return out;
}

std::vector<double> KShapeModel::own_distances() const {
    const Correlator c(length_, length_);
    std::vector<std::vector<cpx>> spec(clusters());
    std::vector<double> norms(clusters());
    for (std::size_t j = 0; j < clusters(); ++j) {
        spec[j] = c.spectrum(centroid(j));
        norms[j] = norm(centroid(j));
    }
    std::vector<double> out(series());
    SbdWork work;
    for (std::size_t i = 0; i < series(); ++i) {
        const auto j = static_cast<std::size_t>(labels_[i]);
        out[i] = c.sbd(spec[j], norms[j], c.spectrum(row(i)), norm(row(i)), work).first;
    }
    return out;
}

std::vector<double> KShapeModel::intra_cluster_distances() const {
    const std::size_t k = clusters();
    std::vector<double> sum(k, 0.0);
    std::vector<std::size_t> count(k, 0);
    const auto own = own_distances();
    for (std::size_t i = 0; i < series(); ++i) {
        const auto c = static_cast<std::size_t>(labels_[i]);
        sum[c] += own[i];
        ++count[c];
    }
    for (std::size_t c = 0; c < k; ++c) sum[c] = count[c] ? sum[c] / static_cast<double>(count[c]) : 0.0;
    return sum;
}

std::vector<std::vector<double>> KShapeModel::inter_cluster_distances() const {
    const std::size_t k = clusters();
    std::vector<std::vector<double>> out(k, std::vector<double>(k, 0.0));
    for (std::size_t a = 0; a < k; ++a)
        for (std::size_t b = a + 1; b < k; ++b) out[a][b] = out[b][a] = sbd(centroid(a), centroid(b)).first;
    return out;
}

double KShapeModel::sum_squares() const {
    double s = 0.0;
    for (double v : own_distances()) s += v * v;
    return s;
}

std::string KShapeModel::serialize() const {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& k : keys_) keys.push_back(serial::value_to_json(k));
    nlohmann::json state = {{"length", length_}, {"use_eigen", use_eigen_}, {"keys", std::move(keys)},
                            {"data", data_},     {"labels", labels_},       {"centroids", centroids_}};
    return serial::write(kModelType, state);
}

void KShapeModel::save(FileOutputStream& out) const {
    out.write(serialize());
    out.flush();
}

std::shared_ptr<KShapeModel> KShapeModel::deserialize(const std::string& text) {
    nlohmann::json state = serial::read(text, kModelType);
    auto bad = [](const std::string& what) { return FormatError("malformed engine text: " + what); };
    auto field = [&](const char* name) -> nlohmann::json& {
        if (!state.is_object() || !state.contains(name)) throw bad(std::string("missing \"") + name + "\"");
        return state[name];
    };
    const auto& len = field("length");
    if (!len.is_number_unsigned() || len.get<std::uint64_t>() < 2 || len.get<std::uint64_t>() > (1ULL << 32))
        throw bad("\"length\" must be an integer of at least 2");
    const auto m = static_cast<std::size_t>(len.get<std::uint64_t>());
    const auto& eig = field("use_eigen");
    if (!eig.is_boolean()) throw bad("\"use_eigen\" must be a boolean");
    auto& jkeys = field("keys");
    if (!jkeys.is_array() || jkeys.empty()) throw bad("\"keys\" must be a non-empty array");
    std::vector<Value> keys;
    for (auto& k : jkeys) keys.push_back(serial::value_from_json(k));
    const std::size_t n = keys.size();
    auto numbers = [&](const char* name, std::size_t want) {
        auto& a = field(name);
        if (!a.is_array() || a.size() != want) throw bad(std::string("\"") + name + "\" has the wrong length");
        std::vector<double> out;
        out.reserve(want);
        for (const auto& v : a) {
            if (!v.is_number() || !std::isfinite(v.get<double>()))
                throw bad(std::string("\"") + name + "\" holds a value that is not a finite number");
            out.push_back(v.get<double>());
        }
        return out;
    };
    if (n > (std::size_t{1} << 40) / m) throw bad("the model is too large");
    auto data = numbers("data", n * m);
    const auto& cents = field("centroids");
    if (!cents.is_array() || cents.empty() || cents.size() % m != 0 || cents.size() / m > n)
        throw bad("\"centroids\" must hold between 1 and as many centroids as series");
    const std::size_t k = cents.size() / m;
    auto centroids = numbers("centroids", k * m);
    const auto& jl = field("labels");
    if (!jl.is_array() || jl.size() != n) throw bad("\"labels\" must hold one label per series");
    std::vector<std::int64_t> labels;
    for (const auto& v : jl) {
        if (!v.is_number_integer() || v.get<std::int64_t>() < 0 ||
            v.get<std::int64_t>() >= static_cast<std::int64_t>(k))
            throw bad("a label is not a cluster index");
        labels.push_back(v.get<std::int64_t>());
    }
    return std::make_shared<KShapeModel>(std::move(keys), m, std::move(data), std::move(labels), std::move(centroids),
                                         eig.get<bool>());
}

std::shared_ptr<KShapeModel> k_shape(std::vector<Value> keys, std::vector<std::vector<double>> series, std::int64_t k,
                                     std::int64_t num_runs, bool use_eigen, SeedStrategy strategy) {
    const Data d = prepare_data(series);
    if (k < 1 || static_cast<std::size_t>(k) > d.n)
        throw InvalidArgument("the number of clusters must lie between 1 and the number of series (" +
                              std::to_string(d.n) + "), got " + std::to_string(k));
    const Fitter f(d, use_eigen, threads_for(0));
    return best_of_runs(std::move(keys), d, f, k, num_runs, use_eigen, strategy, nullptr);
}

std::shared_ptr<KShapeModel> k_shape_explore(std::vector<Value> keys, std::vector<std::vector<double>> series,
                                             std::int64_t num_runs, std::int64_t k_a, std::int64_t k_b, bool use_eigen,
                                             SeedStrategy strategy) {
    const Data d = prepare_data(series);
    const std::int64_t lo = std::min(k_a, k_b), hi = std::max(k_a, k_b);
    if (lo < 1 || static_cast<std::size_t>(hi) > d.n)
        throw InvalidArgument("the cluster counts must lie between 1 and the number of series (" + std::to_string(d.n) +
                              ")");
    const Fitter f(d, use_eigen, threads_for(0));
    std::shared_ptr<KShapeModel> best;
    double best_ss = std::numeric_limits<double>::infinity();
    for (std::int64_t k = lo; k <= hi; ++k) {
        double ss = 0.0;
        auto model = best_of_runs(keys, d, f, k, num_runs, use_eigen, strategy, &ss);
        if (!best || ss < best_ss) best = std::move(model), best_ss = ss;
    }
    return best;
}

}  // namespace varnex::engine::ml
