#pragma once
// The action lock: one change of the machine at a time.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "velqora/platform/clock.hpp"

namespace velqora {

// Waiting is measured on the platform's monotonic clock, so a test moves time instead of
// sleeping; wake() makes waiters look at a moved clock at once.
class ActionLock {
public:
    bool try_acquire();
    // Waits at most `wait_s` on `clock`; gives up as soon as `give_up` turns true. The thread that
    // holds the lock never waits for itself: it is answered false at once.
    bool acquire(platform::Clock& clock, double wait_s, const std::function<bool()>& give_up);
    void release();
    bool held() const;
    int waiters() const;
    void wake();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    std::thread::id owner_;
    int waiters_ = 0;
    std::uint64_t wakes_ = 0;
};

}  // namespace velqora
