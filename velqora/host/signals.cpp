#include "velqora/host/signals.hpp"

#include <atomic>
#include <csignal>

#include "velqora/host/stop_wake.hpp"
#include "velqora/host/threads.hpp"

namespace velqora::host {

namespace {

std::atomic<int> g_stop_requests{0};
// The waker sleeps on stop_wake's posts: the handler's and those of an object that goes.
std::atomic<bool> g_closing{false};

extern "C" void on_stop_signal(int) {
    g_stop_requests.fetch_add(1);
    stop_wake::post();
}

}  // namespace

StopRequests::StopRequests(std::function<void()> on_request)
    : previous_int_(std::signal(SIGINT, on_stop_signal)),
      previous_term_(std::signal(SIGTERM, on_stop_signal)),
      on_request_(std::move(on_request)) {
    if (!on_request_) return;
    g_closing.store(false);
    // Taken here, not on the thread: a request that comes before the thread runs still wakes it.
    const int from = stop_wake::posted();
    waker_ = logging::start_thread("velqora-stop-requests", [this, from]() {
        int seen = from;
        for (;;) {
            stop_wake::wait_past(seen);
            const int now = stop_wake::posted();
            if (g_closing.load()) return;
            if (now == seen) continue;
            seen = now;
            on_request_();
        }
    });
}

StopRequests::~StopRequests() {
    std::signal(SIGINT, previous_int_ == SIG_ERR ? SIG_DFL : previous_int_);
    std::signal(SIGTERM, previous_term_ == SIG_ERR ? SIG_DFL : previous_term_);
    if (waker_.joinable()) {
        g_closing.store(true);
        stop_wake::post();
        waker_.join();
    }
}

int StopRequests::count() { return g_stop_requests.load(); }

}  // namespace velqora::host
