/*
 * Posts a request for the low memory target to the window; a missing native view, a refused post
 * or a standard exception ends in a debug log line, not an error.
 */
#include "velqora/ui/webview_memory.hpp"

#include <exception>
#include <string>

#include "velqora/base/logging.hpp"

namespace velqora::webview_memory {

void background_target(platform::HostWindow& window, bool background, bool can_suspend) {
    (void)background;
    (void)can_suspend;
    auto log = logging::get("velqora.web.memory");
    // Raised before the native check, so even a call that returns early outdates pending work: a
    // callback holding 4 does nothing once this reads 5.
    const std::uint64_t request = ++window.memory_requests();
    if (!window.native()) {
        log->debug("Runtime sem preferência de consumo: {}", "janela sem web view nativo");
        return;
    }
    platform::HostWindow* target = &window;
    bool posted = false;
    try {
        // The callback keeps a raw pointer, so the window must outlive it.
        posted = window.post([target, request, log]() {
            if (target->memory_requests().load() != request) return;  // a newer request acts instead
            try {
                target->set_memory_target_low();
            } catch (const std::exception& e) {
                log->debug("Preferência de consumo indisponível: {}", e.what());
            }
        });
    } catch (const std::exception& e) {
        log->debug("Runtime sem preferência de consumo: {}", e.what());
        return;
    }
    if (!posted) log->debug("Runtime sem preferência de consumo: {}", "postagem recusada");
}

}  // namespace velqora::webview_memory
