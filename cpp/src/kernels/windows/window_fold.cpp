#include "varnex/kernels/windows/window_fold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "varnex/foundation/errors.hpp"

namespace varnex::window_fold {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double at(const MatrixView& x, std::size_t r, std::size_t c) {
    return x.data[static_cast<std::ptrdiff_t>(r) * x.row_stride + static_cast<std::ptrdiff_t>(c) * x.col_stride];
}

// The mean of `count` values that `value(i)` gives, each taken by 2^-600 first: a sum of finite
// values near the largest double overflows where their mean does not. Scaling by a power of two
// is exact for all but the tiniest values, which cannot move a sum that overflowed.
template <typename Value>
double scaled_mean(std::size_t count, Value value) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += std::ldexp(value(i), -600);
    return std::ldexp(sum / static_cast<double>(count), 600);
}

}  // namespace

void fold_mean(const MatrixView& x, std::size_t n_rows, std::size_t n_cols, std::span<double> out) {
    if (n_cols == 0) throw varnex::InvalidArgument("fold: the table has no column");
    const std::size_t len = x.cols / n_cols;
    if (len == 0) throw varnex::InvalidArgument("fold: the window matrix is narrower than one table row");
    if (x.cols % n_cols != 0)
        throw varnex::InvalidArgument("fold: the window matrix width is no whole number of table rows");
    if (out.size() != n_rows * n_cols) throw varnex::InvalidArgument("fold: output size mismatch");
    const std::size_t n_windows = n_rows >= len ? n_rows - len + 1 : 0;
    if (x.rows < n_windows)
        throw varnex::OutOfRange("fold: the window matrix has fewer rows than the table has windows");
    if (x.rows > n_windows)
        throw varnex::InvalidArgument("fold: the window matrix has more rows than the table has windows");

    std::fill(out.begin(), out.end(), 0.0);
    // Window by window: each window adds its rows to the table rows it covers, reading the
    // matrix in order and writing a block of len * n_cols consecutive values.
    for (std::size_t w = 0; w < n_windows; ++w) {
        double* dst = out.data() + w * n_cols;
        if (x.col_stride == 1) {
            const double* src = x.data + static_cast<std::ptrdiff_t>(w) * x.row_stride;
            for (std::size_t k = 0; k < len * n_cols; ++k) dst[k] += src[k];
        } else {
            for (std::size_t k = 0; k < len * n_cols; ++k) dst[k] += at(x, w, k);
        }
    }
    for (std::size_t t = 0; t < n_rows; ++t) {
        // Windows max(0, t - len + 1) .. min(t, n_windows - 1) hold row t.
        const std::size_t lo = t + 1 >= len ? t + 1 - len : 0;
        const std::size_t hi_plus = std::min(t + 1, n_windows);
        const std::size_t m = hi_plus > lo ? hi_plus - lo : 0;
        double* row = out.data() + t * n_cols;
        if (m == 0) {
            std::fill(row, row + n_cols, kNaN);
        } else {
            const double inv = static_cast<double>(m);
            for (std::size_t c = 0; c < n_cols; ++c) {
                row[c] /= inv;
                // An infinite mean of finite values is a sum that overflowed: taken again in a
                // smaller unit (an infinite value among them gives the same infinity again).
                if (std::isinf(row[c]))
                    row[c] = scaled_mean(m, [&](std::size_t i) { return at(x, lo + i, (t - lo - i) * n_cols + c); });
            }
        }
    }
}

std::size_t nanmean_rows(std::size_t rows, std::size_t cols, std::size_t n_cols) {
    if (n_cols == 0) throw varnex::InvalidArgument("fold: the table has no column");
    if (rows == 0) throw varnex::InvalidArgument("fold: the window matrix has no row");
    // A window holds at least one table row; without columns the table would be sized from the
    // row count alone (two empty windows and 2**31 columns asked for 16 GiB of NaN).
    if (cols == 0) throw varnex::InvalidArgument("fold: the window matrix has no column");
    // The cell count must not wrap around: a wrapped count could be a small multiple of n_cols,
    // and the fold would then write beyond the table it sized from it.
    if (rows - 1 > (std::numeric_limits<std::size_t>::max() - cols) / n_cols)
        throw varnex::InvalidArgument("fold: the folded table is too large");
    const std::size_t cells = (rows - 1) * n_cols + cols;
    if (cells % n_cols != 0) {
        throw varnex::InvalidArgument("fold: the window matrix does not fold into whole table rows");
    }
    return cells / n_cols;
}

namespace {

// The mean of the values that are not NaN among those that fold into cell `p` (window j, entry k
// with j * n_cols + k = p), as `scaled_mean` takes it.
double overflowed_nanmean(const MatrixView& x, std::size_t n_cols, std::size_t p) {
    std::vector<double> values;
    for (std::size_t j = 0; j <= p / n_cols && j < x.rows; ++j) {
        const std::size_t k = p - j * n_cols;
        if (k >= x.cols) continue;
        const double v = at(x, j, k);
        if (!std::isnan(v)) values.push_back(v);
    }
    return scaled_mean(values.size(), [&](std::size_t i) { return values[i]; });
}

}  // namespace

void fold_nanmean(const MatrixView& x, std::size_t n_cols, std::span<double> out) {
    const std::size_t n_rows = nanmean_rows(x.rows, x.cols, n_cols);
    if (out.size() != n_rows * n_cols) throw varnex::InvalidArgument("fold: output size mismatch");
    std::fill(out.begin(), out.end(), 0.0);
    std::vector<std::size_t> count(out.size(), 0);
    for (std::size_t j = 0; j < x.rows; ++j) {
        const std::size_t base = j * n_cols;
        for (std::size_t k = 0; k < x.cols; ++k) {
            const double v = at(x, j, k);
            if (!std::isnan(v)) {
                out[base + k] += v;
                ++count[base + k];
            }
        }
    }
    for (std::size_t p = 0; p < out.size(); ++p) {
        out[p] = count[p] == 0 ? kNaN : out[p] / static_cast<double>(count[p]);
        if (std::isinf(out[p])) out[p] = overflowed_nanmean(x, n_cols, p);
    }
}

}  // namespace varnex::window_fold
