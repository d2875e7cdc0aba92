/*
 * Posts the start of a caption drag; a missing native form or refused post reaches the caller as
 * AdjustmentError, while a failed start is only logged.
 */
#include "velqora/ui/window_drag.hpp"

#include <exception>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"

namespace velqora::window_drag {

void drag_window(platform::HostWindow& window) {
    if (!window.native()) throw AdjustmentError(std::string(NATIVE_ONLY));
    // The window must outlive the posted callback, which holds this bare pointer.
    platform::HostWindow* target = &window;
    const bool posted = window.post([target]() {
        try {
            target->begin_caption_drag();
        } catch (const std::exception& e) {
            logging::get("velqora.web")->debug("Arraste nativo não iniciado: {}", e.what());
        }
    });
    if (!posted) throw AdjustmentError(std::string(NATIVE_ONLY));
}

}  // namespace velqora::window_drag
