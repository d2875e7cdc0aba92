#include "velqora/host/stop_wake.hpp"

#include <atomic>

namespace velqora::host::stop_wake {

namespace {

// A lock-free int's notify is a bare futex wake on Linux: nothing a handler could deadlock on.
std::atomic<int> g_posts{0};

}  // namespace

void post() noexcept {
    g_posts.fetch_add(1);
    g_posts.notify_all();
}

int posted() noexcept { return g_posts.load(); }

void wait_past(int seen) noexcept { g_posts.wait(seen); }

}  // namespace velqora::host::stop_wake
