#include "velqora/host/stop_wake.hpp"

#include <windows.h>

#include <atomic>

namespace velqora::host::stop_wake {

namespace {

std::atomic<int> g_posts{0};
// Auto-reset: a set that no wait took yet stays until the next wait, which then looks at the
// count again, so no post between the count's check and the wait is lost.
const HANDLE g_posted = CreateEventW(nullptr, FALSE, FALSE, nullptr);

}  // namespace

void post() noexcept {
    g_posts.fetch_add(1);
    if (g_posted != nullptr) SetEvent(g_posted);
}

int posted() noexcept { return g_posts.load(); }

void wait_past(int seen) noexcept {
    while (g_posts.load() == seen) {
        // Without its event the wait still ends, a second later, to look again.
        if (g_posted == nullptr) {
            Sleep(1000);
        } else {
            WaitForSingleObject(g_posted, INFINITE);
        }
    }
}

}  // namespace velqora::host::stop_wake
