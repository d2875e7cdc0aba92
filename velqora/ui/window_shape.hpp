#pragma once
// Square corners and a dark host surface without a visible border, so that no white flash or
// frame shows around the page. Both run on the host form's UI thread.
#include <cstdint>
#include <string_view>

#include "velqora/platform/window.hpp"

namespace velqora::window_shape {

inline constexpr platform::Rgb HOST_COLOUR{13, 13, 14};
inline constexpr std::uint32_t WINDOWS_11_BUILD = 22000;
inline constexpr std::string_view SQUARE_NOT_CONFIRMED = "Contorno quadrado não confirmado.";

// False without a native form or while it is minimised (nothing changes then). Removes any window
// region (a refusal fails with platform::WindowError SQUARE_NOT_CONFIRMED), asks the window
// manager not to round the corners (its failure is ignored), forgets a custom region; true.
bool square_window(platform::HostWindow& window);

// False without a native form. Sets the opaque #0D0D0E on the form and as the web view's default
// background (a refusal of the view is passed over); on Windows 11 (real build 22000 or higher)
// also removes the border colour, ignoring errors; true.
bool darken_host(platform::HostWindow& window);

}  // namespace velqora::window_shape
