#include "velqora/bridge/action_lock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velqora {

bool ActionLock::try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
}

bool ActionLock::acquire(platform::Clock& clock, double wait_s, const std::function<bool()>& give_up) {
    const double deadline = clock.monotonic() + (std::isnan(wait_s) ? 0.0 : std::max(wait_s, 0.0));
    std::unique_lock lock(mutex_);
    if (held_ && owner_ == std::this_thread::get_id()) return false;  // would wait for itself
    ++waiters_;
    struct Leave {
        int& waiters;
        ~Leave() { --waiters; }
    } leave{waiters_};
    for (;;) {
        if (!held_) break;
        const std::uint64_t seen = wakes_;  // before the clock is read: a wake in between counts
        // The give-up test and the clock may take locks of their own: never under this one.
        lock.unlock();
        const bool stop = give_up && give_up();
        const double left = deadline - clock.monotonic();
        lock.lock();
        if (!held_) break;
        if (stop || !(left > 0)) return false;
        // The slice bounds how late a moved clock or a give-up without wake() is noticed.
        const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(left, 1.0)));
        cv_.wait_for(lock, slice, [&] { return !held_ || wakes_ != seen; });
    }
    held_ = true;
    owner_ = std::this_thread::get_id();
    return true;
}

void ActionLock::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
        owner_ = std::thread::id();
    }
    cv_.notify_all();
}

bool ActionLock::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

int ActionLock::waiters() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

void ActionLock::wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    cv_.notify_all();
}

}  // namespace velqora
