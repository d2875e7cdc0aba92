#include "velqora/host/signals.hpp"

#include <atomic>
#include <csignal>

#include "velqora/host/threads.hpp"

namespace velqora::host {

namespace {

std::atomic<int> g_stop_requests{0};
// Bumped by the handler and by an object that goes; the waker sleeps on it. A lock-free int's
// notify is a bare futex wake on Linux (nothing the handler could deadlock on); on Windows the
// C runtime runs the handler on a thread of its own, where anything may be called.
std::atomic<int> g_wake{0};
std::atomic<bool> g_closing{false};

extern "C" void on_stop_signal(int) {
    g_stop_requests.fetch_add(1);
    g_wake.fetch_add(1);
    g_wake.notify_all();
}

}  // namespace

StopRequests::StopRequests(std::function<void()> on_request)
    : previous_int_(std::signal(SIGINT, on_stop_signal)),
      previous_term_(std::signal(SIGTERM, on_stop_signal)),
      on_request_(std::move(on_request)) {
    if (!on_request_) return;
    g_closing.store(false);
    // Taken here, not on the thread: a request that comes before the thread runs still wakes it.
    const int from = g_wake.load();
    waker_ = logging::start_thread("velqora-stop-requests", [this, from]() {
        int seen = from;
        for (;;) {
            g_wake.wait(seen);
            seen = g_wake.load();
            if (g_closing.load()) return;
            on_request_();
        }
    });
}

StopRequests::~StopRequests() {
    std::signal(SIGINT, previous_int_ == SIG_ERR ? SIG_DFL : previous_int_);
    std::signal(SIGTERM, previous_term_ == SIG_ERR ? SIG_DFL : previous_term_);
    if (waker_.joinable()) {
        g_closing.store(true);
        g_wake.fetch_add(1);
        g_wake.notify_all();
        waker_.join();
    }
}

int StopRequests::count() { return g_stop_requests.load(); }

}  // namespace velqora::host
