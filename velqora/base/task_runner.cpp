#include "velqora/base/task_runner.hpp"

#include <chrono>
#include <cmath>

namespace velqora {

void CancelToken::cancel() {
    {
        // Set under the lock so a waiter between its check and its sleep cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        flag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

void CancelToken::raise_if_cancelled() const {
    if (cancelled()) throw OperationCancelled();
}

bool CancelToken::wait(double seconds) const {
    if (cancelled()) return true;
    if (!(seconds > 0)) return false;  // also NaN
    std::unique_lock lock(mutex_);
    const auto is_set = [this] { return flag_.load(std::memory_order_acquire); };
    // Beyond a century the deadline would overflow the clock's range; treat it as no deadline.
    constexpr double FOREVER = 100.0 * 365 * 24 * 3600;
    if (seconds >= FOREVER) {
        cv_.wait(lock, is_set);
        return true;
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    return cv_.wait_for(lock, timeout, is_set);
}

}  // namespace velqora
