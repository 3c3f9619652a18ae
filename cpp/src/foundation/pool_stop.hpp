// The link between the pool (parallel.cpp) and the polls for requests to stop (interrupt.cpp): a
// worker of a loop that has failed ends its item at its next poll.
#pragma once

#include <atomic>

namespace varnex::detail {

// For its lifetime, the calling thread works for the pool loop whose failure flag is `failed`.
class PoolStop {
public:
    explicit PoolStop(const std::atomic<bool>* failed) noexcept;
    ~PoolStop();
    PoolStop(const PoolStop&) = delete;
    PoolStop& operator=(const PoolStop&) = delete;

private:
    const std::atomic<bool>* was_;
};

}  // namespace varnex::detail
