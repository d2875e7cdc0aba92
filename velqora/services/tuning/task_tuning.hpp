#pragma once
// Task tuning: which rows of a task's proposal (a work program or a game) start out selected, from
// the hardware tier and three load samples only. A starting selection for the user's review, not a
// measured optimum: it writes nothing and sets only the selection fields (`recommended`,
// `recommendation_reason` and their companions); what a row applies stays with its service. The
// analysis's automatic selections read VISUAL and NATIVE_CANDIDATES too.
#include <span>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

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

// Windows rows that are a person's own choice: never selected for a task.
inline constexpr FixedSet<15> PERSONAL = {{
    "filter_hotkey",
    "sticky_hotkey",
    "toggle_hotkey",
    "privacy_camera",
    "game_dvr_policy",
    "privacy_capture",
    "drag_full_windows",
    "user_game_capture",
    "list_smooth_scroll",
    "mouse_acceleration",
    "privacy_microphone",
    "mouse_pointer_speed",
    "keyboard_repeat_delay",
    "keyboard_repeat_speed",
    "windows_background_apps",
}};

namespace detail {
inline constexpr std::string_view LIGHT_WORK[] = {"transparency", "menu_animation", "window_animation"};
inline constexpr std::string_view EDITOR_WORK[] = {"transparency", "menu_animation", "window_animation",
                                                   "taskbar_animations"};
inline constexpr std::string_view HEAVY_WORK[] = {"transparency", "menu_animation", "client_animation",
                                                  "window_animation", "taskbar_animations"};
inline constexpr std::string_view IMAGE_WORK[] = {"transparency", "menu_animation", "window_animation",
                                                  "desktop_icon_shadow"};
inline constexpr std::string_view PAINT_WORK[] = {"transparency", "cursor_shadow", "menu_animation",
                                                  "window_animation"};
inline constexpr std::string_view CUT_WORK[] = {"transparency", "menu_animation", "selection_fade",
                                                "window_animation"};
}  // namespace detail

// Per work program, the Windows rows proposed when the machine is limited.
inline constexpr FixedMap<std::span<const std::string_view>, 14> WORK_CANDIDATES = {{{
    {"discord", detail::LIGHT_WORK},
    {"steam", detail::LIGHT_WORK},
    {"tiktok", detail::LIGHT_WORK},
    {"vscode", detail::EDITOR_WORK},
    {"webstorm", detail::EDITOR_WORK},
    {"obs", detail::EDITOR_WORK},
    {"idea", detail::HEAVY_WORK},
    {"pycharm", detail::HEAVY_WORK},
    {"kdenlive", detail::HEAVY_WORK},
    {"androidstudio", detail::EDITOR_WORK},
    {"photoshop", detail::IMAGE_WORK},
    {"gimp", detail::IMAGE_WORK},
    {"krita", detail::PAINT_WORK},
    {"shotcut", detail::CUT_WORK},
}}};

// The task a work program stands for, as the proposal names it.
inline constexpr FixedMap<std::string_view, 12> TASKS = {{{
    {"discord", "Chamadas e comunicação"},
    {"steam", "Biblioteca de jogos"},
    {"tiktok", "Transmissão e gravação"},
    {"vscode", "Programação"},
    {"pycharm", "Programação Python"},
    {"androidstudio", "Desenvolvimento Android"},
    {"photoshop", "Edição de fotos"},
    {"gimp", "Edição de imagens"},
    {"krita", "Pintura e animação"},
    {"kdenlive", "Edição de vídeo"},
    {"shotcut", "Edição de vídeo"},
    {"obs", "Transmissão e gravação"},
}}};

struct GameFocus {
    std::string_view title;
    std::span<const std::string_view> keys;  // proposed on any tiered machine
};

namespace detail {
inline constexpr std::string_view MINECRAFT_KEYS[] = {"particles", "entityShadows", "renderDistance", "simulationDistance"};
inline constexpr std::string_view ROCKET_KEYS[] = {"MotionBlur", "DynamicShadows", "AmbientOcclusion"};
inline constexpr std::string_view GTA_KEYS[] = {"CityDensity", "MaxLodScale", "GrassQuality", "ShadowQuality",
                                                "ReflectionMSAA"};
inline constexpr std::string_view SIMS4_KEYS[] = {"simquality", "viewdistance", "objectquality", "lightingquality"};
inline constexpr std::string_view FORTNITE_KEYS[] = {"sg.ShadowQuality", "sg.EffectsQuality", "sg.ReflectionQuality",
                                                     "sg.GlobalIlluminationQuality"};
inline constexpr std::string_view APEX_KEYS[] = {"setting.csm_enabled", "setting.ssao_enabled", "setting.shadow_enable",
                                                 "setting.volumetric_lighting"};
inline constexpr std::string_view CS2_KEYS[] = {"setting.r_ssao", "setting.msaa_samples", "setting.r_particle_shadows"};
inline constexpr std::string_view PALWORLD_KEYS[] = {"sg.ShadowQuality", "sg.FoliageQuality", "sg.LandscapeQuality"};
inline constexpr std::string_view ARK_KEYS[] = {"sg.ShadowQuality", "sg.FoliageQuality", "sg.ViewDistanceQuality"};
}  // namespace detail

// Per game, the focus of its review; other games get DEFAULT_GAME_FOCUS and no keys.
inline constexpr FixedMap<GameFocus, 9> GAME_REVIEW_FOCUS = {{{
    {"minecraft", {"Simulação e construção", detail::MINECRAFT_KEYS}},
    {"rocket", {"Competitivo", detail::ROCKET_KEYS}},
    {"gta", {"Mundo aberto", detail::GTA_KEYS}},
    {"sims4", {"Simulação e construção", detail::SIMS4_KEYS}},
    {"fortnite", {"Competitivo", detail::FORTNITE_KEYS}},
    {"apex", {"Competitivo", detail::APEX_KEYS}},
    {"cs2", {"Competitivo", detail::CS2_KEYS}},
    {"palworld", {"Mundo aberto", detail::PALWORLD_KEYS}},
    {"ark", {"Mundo aberto", detail::ARK_KEYS}},
}}};
inline constexpr std::string_view DEFAULT_GAME_FOCUS = "Diagnóstico";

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

// What the proposal rests on: {tier ("fraco", "medio", "forte" or "desconhecido"), complete,
// memory_pressure, cpu_busy, samples (the count when at least 3, else 0)}. `hardware` is the
// hardware tier object ({tier, classified, missing}); `load` the load evidence or null.
Json evidence(const Json& hardware, const Json& load = nullptr);

// Copies of the Windows rows with `recommended`, `recommendation_reason` and `task_specific`, after
// the live-stream protection. `program` is the work program's identity, or null for a game.
Json windows(const Json& rows, const Json& hardware, const Json& context, const Json& load = nullptr,
             const Json& program = nullptr, const Json& game = nullptr);

// The internal offers' rows (scopes "vscode", "native" and "obs") get `recommended` and
// `recommendation_reason` in place; answers `offers`.
Json& internal(Json& offers, const Json& program, const Json& hardware, const Json& load = nullptr);

// The task plan: what was proposed, on what evidence, and what stays preserved.
Json plan(const Json& hardware, const Json& context, const Json& load, const Json& rows, const Json& offers = nullptr,
          const Json& program = nullptr, const Json& game = nullptr);

// A game proposal's checked rows and offered rows annotated in place (`recommended`,
// `profile_focus`, `recommendation_reason`, `session_selected`), with its `selection_note`;
// answers `proposal`.
Json& game_internal(Json& proposal, const Json& game);

}  // namespace velqora::services::task_tuning
