#include "velqora/ui/window_shape.hpp"

#include <exception>
#include <string>

namespace velqora::window_shape {

bool square_window(platform::HostWindow& window) {
    if (!window.native() || window.minimised()) return false;
    if (!window.clear_region()) {
        throw platform::WindowError(std::string(SQUARE_NOT_CONFIRMED));
    }
    try {
        window.set_square_corners();
    } catch (const std::exception&) {
        // Older systems have no corner preference; the corners stay as they are.
    }
    window.forget_region();
    return true;
}

bool darken_host(platform::HostWindow& window) {
    if (!window.native()) return false;
    window.set_form_background(HOST_COLOUR);
    try {
        window.set_view_background(HOST_COLOUR);
    } catch (const std::exception&) {
        // The page paints the same colour; the view's own default only covers the first frame.
    }
    if (window.real_build() >= WINDOWS_11_BUILD) {
        try {
            window.set_no_border();
        } catch (const std::exception&) {
        }
    }
    return true;
}

}  // namespace velqora::window_shape
