#pragma once
// A light memory profile for the web view that never suspends it, so the page's timers and
// events keep running while the window is hidden.
#include "velqora/platform/window.hpp"

namespace velqora::webview_memory {

// Asks for the Low memory target on every call (hiding, minimising, restoring and showing alike);
// overlapping requests collapse to the latest. `can_suspend` is accepted and never used: the web
// view is not suspended. Logs on "velqora.web.memory".
void background_target(platform::HostWindow& window, bool background, bool can_suspend = false);

}  // namespace velqora::webview_memory
