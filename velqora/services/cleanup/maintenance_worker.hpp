#pragma once
// The maintenance worker: one operation on a fresh thread of its own, named velqora-maintenance,
// that asks Windows to run it power-throttled (execution speed, from Windows 10 build 16299 on).
// The caller waits for it, so the caller's locks (the bridge's action lock) stay held meanwhile;
// the operation's own failure is raised again on the caller's thread.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velqora/platform/system_info.hpp"

namespace velqora::services::maintenance_worker {

inline constexpr const char* THREAD_NAME = "velqora-maintenance";
inline constexpr std::uint32_t THROTTLING_MINIMUM_BUILD = 16299;

// What the worker thread asks of the system for itself; true when it was granted.
using ThreadRequest = std::function<bool()>;
// The system's own request (host::request_power_throttling).
ThreadRequest system_throttling();

// Whether a thread of this system asks for throttling: Windows, from build 16299 on, by the
// kernel library's own build (unknown asks nothing).
bool asks_throttling(platform::SystemInfo& system);

// Runs `body` on a new worker thread and waits for it; whatever `body` raises is raised again
// here. `throttle` runs first on the worker thread, where asks_throttling allows it; its answer is
// logged when the operation ends.
void run_body(platform::SystemInfo& system, const std::function<void()>& body,
              const ThreadRequest& throttle = system_throttling());

// `run`: the operation's result, computed on the worker thread.
template <class Operation>
auto run(platform::SystemInfo& system, Operation&& operation, const ThreadRequest& throttle = system_throttling()) {
    using Result = std::invoke_result_t<Operation&>;
    if constexpr (std::is_void_v<Result>) {
        run_body(system, [&] { operation(); }, throttle);
    } else {
        std::optional<Result> result;
        run_body(system, [&] { result.emplace(operation()); }, throttle);
        return std::move(*result);
    }
}

}  // namespace velqora::services::maintenance_worker
