/*
 * Runs one operation on its own named thread, optionally power-throttled, and hands its exception
 * back to the waiting caller.
 */
#include "velqora/services/cleanup/maintenance_worker.hpp"

#include <thread>

#include "velqora/base/logging.hpp"
#include "velqora/host/threads.hpp"

namespace velqora::services::maintenance_worker {

ThreadRequest system_throttling() {
    return [] { return host::request_power_throttling(); };
}

bool asks_throttling(platform::SystemInfo& system) {
    if (!system.is_windows()) return false;
    const auto build = system.kernel_build();
    return build && *build >= THROTTLING_MINIMUM_BUILD;
}

void run_body(platform::SystemInfo& system, const std::function<void()>& body, const ThreadRequest& throttle) {
    const bool ask = asks_throttling(system);
    // The worker writes these locals by reference and the caller reads them only after join, so
    // they need no lock, and they outlive the thread.
    bool throttled = false;
    std::exception_ptr failure;
    // The body catches everything itself, so no failure is left to the thread's own last line.
    std::thread worker = logging::start_thread(THREAD_NAME, [&] {
        try {
            // Throttling is a courtesy: an empty request is skipped and a throwing one counts as
            // refused, and the body runs either way.
            throttled = ask && throttle && throttle();
        } catch (...) {
            throttled = false;
        }
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
    logging::get("velqora.maintenance")
        ->debug("Tarefa de manutenção concluída; QoS confirmado={}", throttled ? "true" : "false");
}

}  // namespace velqora::services::maintenance_worker
