#pragma once
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace velqora {

// How a cancelled operation ends. It carries no message: the caller knows why it cancelled.
class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "OperationCancelled"; }
};

// One cooperative cancellation signal shared by long reads. Once set it stays set. Setting and
// reading are safe from any thread; every waiter wakes at once when it is set.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void cancel();
    bool cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }
    void raise_if_cancelled() const;
    // An interruptible sleep: true as soon as the token is set (at once when it already is),
    // false when `seconds` passed first. Zero, negative or NaN seconds only look at the flag;
    // an infinite wait lasts until the token is set.
    bool wait(double seconds) const;

private:
    std::atomic<bool> flag_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
};

}  // namespace velqora
