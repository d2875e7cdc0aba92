#pragma once
// Game focus: the Windows preferences a game session may apply for its duration only. For now
// its two scopes, which the PC analysis reads to offer the same rows as optional ones.
#include "velqora/base/fixed_map.hpp"

namespace velqora::services::game_focus {

// The visual preferences of a weak PC's session.
inline constexpr FixedSet<10> WEAK = {{
    "window_animation",
    "menu_animation",
    "client_animation",
    "combo_animation",
    "tooltip_animation",
    "selection_fade",
    "menu_shadow",
    "menu_fade",
    "tooltip_fade",
    "drag_full_windows",
}};

// The further preferences a session offers with all options.
inline constexpr FixedSet<12> EXTRA = {{
    "transparency",
    "game_mode",
    "user_game_capture",
    "game_dvr_policy",
    "delivery_peers",
    "windows_background_apps",
    "search_web",
    "diagnostic_required",
    "diagnostic_disabled",
    "typing_data",
    "online_speech",
    "recall_snapshots",
}};

}  // namespace velqora::services::game_focus
