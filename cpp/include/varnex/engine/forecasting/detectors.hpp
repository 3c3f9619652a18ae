// Anomaly detectors over forecasting models and over windows of a regularly spaced series.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varnex/engine/core/object_lock.hpp"
#include "varnex/engine/forecasting/fork_gate.hpp"
#include "varnex/engine/forecasting/interpolators.hpp"
#include "varnex/engine/forecasting/model.hpp"

namespace varnex::engine::forecasting {

// Point-wise test of a value against a model's two-sided `confidence` interval at its tick; NaN
// is anomalous, and nothing is anomalous while the model is untrained.
class BoundForecastingDetector : public Object {
public:
    explicit BoundForecastingDetector(double confidence);  // 0 < confidence < 1
    std::string class_name() const override;
    std::string to_string() const override;
    bool is_anomaly(const ForecastingModel& model, std::int64_t tick, double value) const;
    double confidence() const { return confidence_; }

private:
    double confidence_;
};

// Common interface of the updatable detectors. Each holds its lock in every public member, so
// threads may share one detector.
class UpdatableDetector : public Object {
public:
    virtual bool is_anomaly(std::int64_t tick, double value) = 0;
    virtual void reset() = 0;
    virtual json state() const = 0;

protected:
    ObjectMutex mu_;
};

// Bound to one model (that very object): each value asked is judged, then trained into the model
// unless it is NaN, or it is anomalous and `update_anomalies` is false.
class BoundedPelquine : public UpdatableDetector {
public:
    BoundedPelquine(std::shared_ptr<ForecastingModel> model, double confidence, bool update_anomalies);
    std::string class_name() const override;
    std::string to_string() const override;
    bool is_anomaly(std::int64_t tick, double value) override;
    void reset() override {
        const GatedObjectLock lock(mu_);
        model_->reset();
    }
    json state() const override;
    static std::shared_ptr<BoundedPelquine> from_state(const json& j);
    const std::shared_ptr<ForecastingModel>& model() const { return model_; }

private:
    std::shared_ptr<ForecastingModel> model_;
    BoundForecastingDetector bound_;
    bool update_anomalies_;
};

// Values on a regular grid (ticks first_tick + i * interval); a value between grid points belongs
// to the grid point at or before it, grid points skipped are filled by the interpolator.
class RegularGrid {
public:
    RegularGrid(std::int64_t interval, std::size_t keep, InterpolatorPtr interpolator);
    // Adds a value; returns false when its tick lies at or before the last grid point used.
    bool add(std::int64_t tick, double value);
    const std::deque<double>& values() const { return values_; }
    void clear();
    json state() const;
    void load(const json& j);
    std::int64_t interval() const { return interval_; }
    const InterpolatorPtr& interpolator() const { return interp_; }
    // The values kept since `run()` last changed form one sequence, which only grows at its end and
    // drops at its front: values()[i] is its value number front() + i.
    std::uint64_t run() const { return run_; }
    std::uint64_t front() const { return front_; }

private:
    void restart();

    std::int64_t interval_;
    std::size_t keep_;
    InterpolatorPtr interp_;
    bool started_ = false;
    std::int64_t first_tick_ = 0;
    std::int64_t last_index_ = -1;
    std::deque<double> values_;
    std::uint64_t run_ = 0, front_ = 0;
};

// Each value closes the window of the last `window_size` grid values. It is anomalous when the
// distance of that window to its k-th nearest earlier window (earlier windows ending within the
// last `history_length` values) exceeds the `confidence` quantile of those windows' own k-th
// nearest-neighbour distances among themselves; never before `min_windows` earlier windows exist.
class WindowedKNNPelquine : public UpdatableDetector {
public:
    WindowedKNNPelquine(double confidence, std::int64_t k, std::int64_t min_windows, std::int64_t regular_interval,
                        std::int64_t window_size, std::int64_t history_length, InterpolatorPtr interpolator);
    std::string class_name() const override;
    std::string to_string() const override;
    bool is_anomaly(std::int64_t tick, double value) override;
    void reset() override {
        const GatedObjectLock lock(mu_);
        grid_.clear();
        near_.clear();
    }
    json state() const override;
    // Restores the grid of values from its state (after construction from the same settings).
    void load_grid(const json& g) {
        const GatedObjectLock lock(mu_);
        grid_.load(g);
    }
    // The last window's score against the earlier ones (kNN distance), NaN when not judged.
    double last_score() const {
        const GatedObjectLock lock(mu_);
        return last_score_;
    }

private:
    double confidence_;
    std::size_t k_, min_windows_, window_, history_;
    // The k nearest windows of one earlier window, nearest first (of equal distances the later
    // window first), as (distance, number of the window's first value in the grid's run).
    using Nearest = std::vector<std::pair<double, std::uint64_t>>;
    std::vector<double> score_windows(const std::vector<double>& v, std::size_t earliest, std::size_t last);
    Nearest nearest_of(const std::vector<double>& v, std::uint64_t a, std::uint64_t from, std::uint64_t to) const;

    RegularGrid grid_;
    double last_score_ = 0;
    // The nearest windows of the earlier windows numbered [near_from_, near_to_) of the grid's run
    // near_run_, kept from the last judged value (none when near_ is empty).
    std::deque<Nearest> near_;
    std::uint64_t near_run_ = 0, near_from_ = 0, near_to_ = 0;
};

// The one-step residuals of a model (forecast before each value is trained) on a regular grid;
// the mean residual of the last `window_size` grid points is judged by the given detector: a
// point-wise bound detector tests it against the model's one-step error scaled by 1/sqrt(window);
// an updatable detector is asked about it directly.
class WindowedResidualPelquine : public UpdatableDetector {
public:
    WindowedResidualPelquine(std::int64_t regular_interval, std::int64_t window_size, InterpolatorPtr interpolator,
                             std::shared_ptr<ForecastingModel> model, std::shared_ptr<Object> detector);
    std::string class_name() const override;
    std::string to_string() const override;
    bool is_anomaly(std::int64_t tick, double value) override;
    void reset() override;
    json state() const override;
    void load_grid(const json& g) {
        const GatedObjectLock lock(mu_);
        grid_.load(g);
    }

private:
    std::size_t window_;
    RegularGrid grid_;
    std::shared_ptr<ForecastingModel> model_;
    std::shared_ptr<Object> detector_;  // BoundForecastingDetector or UpdatableDetector
};

// Engine texts of the detectors (envelope of the serialised text, type checked on reading).
std::string serialize_detector(const UpdatableDetector& d);
std::shared_ptr<UpdatableDetector> deserialize_detector(const std::string& text, bool point_wise);

}  // namespace varnex::engine::forecasting
