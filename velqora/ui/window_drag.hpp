#pragma once
// The native drag of the frameless window from the page's own title bar.
#include <string_view>

#include "velqora/platform/window.hpp"

namespace velqora::window_drag {

inline constexpr std::string_view NATIVE_ONLY = "Arraste nativo disponível no Windows.";

// Hands the drag to the system's own move loop on the UI thread. Without a native host form
// (outside Windows, or a browser-drawn window) fails with AdjustmentError NATIVE_ONLY.
void drag_window(platform::HostWindow& window);

}  // namespace velqora::window_drag
