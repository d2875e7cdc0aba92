#pragma once
// Task tuning: which rows of a task's proposal (a work program or a game) start out selected.
// For now its two tables, which the analysis's automatic selections read: the visual effects a
// task proposal may select among the Windows rows (besides game_mode), and, per work program, the
// internal preferences proposed when the machine is limited.
#include <span>
#include <string_view>

#include "velqora/base/fixed_map.hpp"

namespace velqora::services::task_tuning {

inline constexpr FixedSet<13> VISUAL = {{
    "menu_fade",
    "menu_shadow",
    "tooltip_fade",
    "transparency",
    "cursor_shadow",
    "menu_animation",
    "selection_fade",
    "combo_animation",
    "client_animation",
    "window_animation",
    "tooltip_animation",
    "taskbar_animations",
    "desktop_icon_shadow",
}};

namespace detail {
inline constexpr std::string_view STEAM[] = {"low_performance"};
inline constexpr std::string_view VSCODE[] = {
    "editor.minimap.enabled",          "editor.smoothScrolling",
    "workbench.reduceMotion",          "workbench.list.smoothScrolling",
    "editor.cursorSmoothCaretAnimation", "terminal.integrated.smoothScrolling",
};
inline constexpr std::string_view KDENLIVE[] = {"preview_scale", "proxy_preview", "browser_inline", "browser_autoplay"};
inline constexpr std::string_view SHOTCUT[] = {"preview_scale"};
inline constexpr std::string_view GIMP[] = {"group_previews", "layer_previews", "file_thumbnails", "file_preview_size"};
inline constexpr std::string_view KRITA[] = {"region", "frame_size", "limit_frames", "background_cache"};
inline constexpr std::string_view ANDROIDSTUDIO[] = {"avd_cores", "gradle_cache", "gradle_workers"};
}  // namespace detail

// The programs without candidates are listed too, with none.
inline constexpr FixedMap<std::span<const std::string_view>, 14> NATIVE_CANDIDATES = {{{
    {"steam", detail::STEAM},
    {"vscode", detail::VSCODE},
    {"kdenlive", detail::KDENLIVE},
    {"shotcut", detail::SHOTCUT},
    {"gimp", detail::GIMP},
    {"krita", detail::KRITA},
    {"androidstudio", detail::ANDROIDSTUDIO},
    {"discord", {}},
    {"tiktok", {}},
    {"idea", {}},
    {"webstorm", {}},
    {"pycharm", {}},
    {"photoshop", {}},
    {"obs", {}},
}}};

}  // namespace velqora::services::task_tuning
