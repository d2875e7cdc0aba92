#pragma once
// A gate the test holds shut while the code under test waits at it (a helper that still runs, a
// scan, a silent server), to show that another call does not wait for it. Should that call wait
// after all, the gate's breaker opens it after a generous real time so that the test fails on
// its assertion (`opened_by_breaker`) instead of hanging.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velqora::testing {

class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() {
        open();
        if (breaker_.joinable()) breaker_.join();
    }

    // The code under test: waits here until the test opens the gate.
    void pass() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    // The test: until someone waits at the gate; then the breaker starts.
    void wait_entered(double breaker_seconds = 60.0) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return entered_; });
        }
        if (breaker_.joinable()) breaker_.join();
        breaker_ = std::thread([this, breaker_seconds] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::duration<double>(breaker_seconds), [this] { return open_; })) {
                broken_ = true;
                open_ = true;
                cv_.notify_all();
            }
        });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Shut again for the next case.
    void reset() {
        open();
        if (breaker_.joinable()) breaker_.join();
        std::lock_guard lock(mutex_);
        open_ = false;
        entered_ = false;
        broken_ = false;
    }
    bool is_open() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    bool opened_by_breaker() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
    bool broken_ = false;
    std::thread breaker_;
};

}  // namespace velqora::testing
