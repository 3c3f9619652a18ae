// Maximum mean discrepancy between sets of rows under Gaussian (RBF) kernels.
#include "varnex/mmd.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace varnex::mmd {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMap = Eigen::Map<const RowMatrix>;

// Rejects empty sets and non-finite values up front. A NaN that got through could vanish in
// rbf_mmd, because std::max(0.0, NaN) returns 0.0 and would report identical sets.
void check_set(const SampleSet& s, std::size_t width, const char* what) {
    if (s.data == nullptr || s.rows == 0) throw std::invalid_argument(std::string("rbf_mmd: empty set in ") + what);
    const std::size_t n = s.rows * width;
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(s.data[k])) throw std::invalid_argument(std::string("rbf_mmd: non-finite value in ") + what);
    }
}

// Squared Euclidean distances between the rows of a and b (a == b: exact zeros on the diagonal).
RowMatrix squared_distances(const ConstMap& a, const ConstMap& b, bool same) {
    // Uses |x - y|^2 = |x|^2 + |y|^2 - 2 x.y, so the costly part is one matrix product. For x =
    // (1, 2) and y = (4, 6) that is 5 + 52 - 2 * 16 = 25.
    const Eigen::VectorXd na = a.rowwise().squaredNorm();
    const Eigen::VectorXd nb = same ? na : Eigen::VectorXd(b.rowwise().squaredNorm());
    RowMatrix d(a.rows(), b.rows());
    // noalias writes the product straight into d, which is allowed because d shares no storage
    // with a or b.
    d.noalias() = -2.0 * a * b.transpose();
    d.colwise() += na;
    d.rowwise() += nb.transpose();
    // Cancellation can leave a tiny negative value for nearly equal rows, and a squared distance
    // must not be below 0.
    d = d.cwiseMax(0.0);
    if (same) d.diagonal().setZero();
    return d;
}

// Mean of exp(-gamma * d) over all elements, for every gamma.
void kernel_means(const RowMatrix& d, std::span<const double> gammas, double* out, std::size_t stride) {
    for (std::size_t g = 0; g < gammas.size(); ++g) {
        // Results for successive gammas land stride slots apart, so the caller passes the address
        // of its own slot for the first gamma.
        out[g * stride] = (d.array() * (-gammas[g])).exp().mean();
    }
}

// Runs task(0 .. n_tasks-1) on up to `threads` threads; rethrows the first exception.
template <class Task>
void run_tasks(std::size_t n_tasks, std::size_t threads, const Task& task) {
    // Serial path: an exception leaves at once and later tasks do not run, whereas the threaded
    // path still runs the remaining tasks before rethrowing.
    if (threads <= 1 || n_tasks <= 1) {
        for (std::size_t t = 0; t < n_tasks; ++t) task(t);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto worker = [&] {
        // fetch_add hands each index to exactly one worker, and a worker stops once it draws an
        // index past the end.
        for (std::size_t t = next.fetch_add(1); t < n_tasks; t = next.fetch_add(1)) {
            // An exception that escaped a std::thread function would call std::terminate, so it is
            // stored here instead.
            try {
                task(t);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    const std::size_t n = std::min(threads, n_tasks);
    // The calling thread is a worker too, hence n - 1 new threads: 4 threads over 10 tasks start
    // 3.
    pool.reserve(n - 1);
    for (std::size_t k = 1; k < n; ++k) pool.emplace_back(worker);
    worker();
    // Joining comes before reading error, which is why that read needs no lock, and the workers
    // refer to locals of this function.
    for (auto& th : pool) th.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace

// Fills out in the order gamma, X set, Y set, at index (g * nx + i) * ny + j. With nx = 2 and ny =
// 3, g = 1, i = 0, j = 2 is slot 8.
void rbf_mmd(std::span<const SampleSet> xs, std::span<const SampleSet> ys, std::size_t width,
             std::span<const double> gammas, bool squared, std::size_t n_jobs, std::span<double> out,
             std::span<double> x_diag) {
    if (xs.empty() || ys.empty()) throw std::invalid_argument("rbf_mmd: X and Y must each hold at least one set");
    if (width == 0) throw std::invalid_argument("rbf_mmd: sets must have at least one column");
    for (double g : gammas) {
        if (!std::isfinite(g)) throw std::invalid_argument("rbf_mmd: gammas must be finite");
    }
    for (const auto& s : xs) check_set(s, width, "X");
    for (const auto& s : ys) check_set(s, width, "Y");
    const std::size_t nx = xs.size();
    const std::size_t ny = ys.size();
    const std::size_t ng = gammas.size();
    if (out.size() != ng * nx * ny) throw std::invalid_argument("rbf_mmd: output has the wrong size");
    if (!x_diag.empty() && x_diag.size() != ng * nx) throw std::invalid_argument("rbf_mmd: diagonal output has the wrong size");
    if (ng == 0) return;

    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // An n_jobs of 0 still gives one thread, and requests above the hardware count are cut down to
    // it.
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(n_jobs, hw));

    // Mean kernel values: within every X set, within every Y set, across every pair.
    std::vector<double> kxx(ng * nx), kyy(ng * ny), kxy(ng * nx * ny);
    const std::size_t n_tasks = nx + ny + nx * ny;
    // Task numbers run through X sets, then Y sets, then pairs. With nx = 2 and ny = 3 there are
    // 11 tasks, and t = 9 gives p = 4, so i = 1 and j = 1. Each task writes its own slots, so the
    // vectors need no lock.
    run_tasks(n_tasks, threads, [&](std::size_t t) {
        if (t < nx) {
            const ConstMap a(xs[t].data, static_cast<Eigen::Index>(xs[t].rows), static_cast<Eigen::Index>(width));
            kernel_means(squared_distances(a, a, true), gammas, &kxx[t], nx);
        } else if (t < nx + ny) {
            const std::size_t j = t - nx;
            const ConstMap b(ys[j].data, static_cast<Eigen::Index>(ys[j].rows), static_cast<Eigen::Index>(width));
            kernel_means(squared_distances(b, b, true), gammas, &kyy[j], ny);
        } else {
            const std::size_t p = t - nx - ny;
            const std::size_t i = p / ny;
            const std::size_t j = p % ny;
            const ConstMap a(xs[i].data, static_cast<Eigen::Index>(xs[i].rows), static_cast<Eigen::Index>(width));
            const ConstMap b(ys[j].data, static_cast<Eigen::Index>(ys[j].rows), static_cast<Eigen::Index>(width));
            kernel_means(squared_distances(a, b, false), gammas, &kxy[i * ny + j], nx * ny);
        }
    });

    for (std::size_t g = 0; g < ng; ++g) {
        for (std::size_t i = 0; i < nx; ++i) {
            for (std::size_t j = 0; j < ny; ++j) {
                // Squared MMD from the three means, diagonal terms included, clamped because
                // rounding can push it below 0. Two single-row sets at squared distance 1 with
                // gamma 1 give 1 + 1 - 2 * 0.368 = 1.264, or 1.124 after the root.
                const double v = std::max(0.0, kxx[g * nx + i] + kyy[g * ny + j] - 2.0 * kxy[(g * nx + i) * ny + j]);
                out[(g * nx + i) * ny + j] = squared ? v : std::sqrt(v);
            }
        }
    }
    // The within-X means are already laid out as gamma by X set, which is the layout x_diag
    // receives.
    if (!x_diag.empty()) std::copy(kxx.begin(), kxx.end(), x_diag.begin());
}

}  // namespace varnex::mmd
