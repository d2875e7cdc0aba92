#pragma once
// Opening a text of one of the families' closed lists (a settings page, an https address, a
// folder) through the shell's default action, for the user. Never a text from the page.
#include <string>

namespace velqora {

class DesktopAPI;

// What a machine without Windows' shell answers.
inline constexpr const char* OPENING_OUTSIDE_WINDOWS = "Atalho disponível no Windows.";

// Opens `location` (Shell::open_location); refuses with AdjustmentError `outside` on a machine
// without the shell, and with the code Windows gave when it did not open `what`.
void open_fixed_location(DesktopAPI& api, const std::string& location, const char* what,
                         const char* outside = OPENING_OUTSIDE_WINDOWS);

}  // namespace velqora
