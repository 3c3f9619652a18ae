#include "varnex/foundation/interrupt.hpp"

#include <atomic>

#include "pool_stop.hpp"

namespace varnex {

namespace {

std::atomic<InterruptCheck> g_check{nullptr};
thread_local int t_held = 0;
thread_local const std::atomic<bool>* t_pool_failed = nullptr;

}  // namespace

void set_interrupt_check(InterruptCheck check) noexcept { g_check.store(check, std::memory_order_release); }

void poll_interrupt() {
    if (t_held > 0) return;
    // Another item of the loop failed (the caller's own check among them): this one is dropped too.
    if (t_pool_failed != nullptr && t_pool_failed->load(std::memory_order_relaxed)) throw Interrupted();
    const InterruptCheck check = g_check.load(std::memory_order_acquire);
    if (check != nullptr) check();
}

detail::PoolStop::PoolStop(const std::atomic<bool>* failed) noexcept : was_(t_pool_failed) { t_pool_failed = failed; }
detail::PoolStop::~PoolStop() { t_pool_failed = was_; }

HeldInterrupts::HeldInterrupts() noexcept { ++t_held; }
HeldInterrupts::~HeldInterrupts() { --t_held; }

}  // namespace varnex
