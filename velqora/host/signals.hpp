#pragma once
// The terminal's requests to stop the program (Ctrl+C, SIGTERM), through the C runtime's
// signals on every host. The native fault signals are fault_hooks'.
#include <functional>
#include <thread>

namespace velqora::host {

// While it lives, SIGINT and SIGTERM only count a request, and `on_request` (when given) is
// called after each one from a thread of this object's own, never from the handler itself, so
// that a waiting loop wakes at once without polling. The handlers that were there before come
// back when it goes. One at a time.
class StopRequests {
public:
    explicit StopRequests(std::function<void()> on_request = {});
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Requests seen since the process started (not only since this was made).
    static int count();

private:
    using Handler = void (*)(int);
    Handler previous_int_;
    Handler previous_term_;
    std::function<void()> on_request_;
    std::thread waker_;
};

}  // namespace velqora::host
