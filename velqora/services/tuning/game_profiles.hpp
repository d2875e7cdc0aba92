#pragma once
// Guided profiles: for a kind of use (work, competitive games, e-sports, simulation and building,
// open world, games in general, work and games) they choose and pre-mark, among the analysed
// Windows user adjustments, the ones worth proposing, and say why in Portuguese. A profile only
// selects existing rows: it writes nothing and adds no adjustment of its own.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::game_profiles {

struct Profile {
    std::string_view id;
    std::string_view title;
    std::string_view description;
    std::span<const std::string_view> settings;  // user-adjustment names
    std::span<const std::string_view> benefits;  // three texts for three profiles, else none
    std::string_view preserves;                  // empty when the profile has no such note
};

namespace detail {
inline constexpr std::string_view WORK_SETTINGS[] = {
    "window_animation", "menu_animation", "client_animation", "combo_animation", "tooltip_animation",
    "tooltip_fade", "menu_fade", "menu_shadow", "edge_efficiency", "edge_background", "edge_startup_boost",
    "chrome_background", "menu_show_delay", "chrome_network_prediction", "edge_network_prediction",
    "gradient_captions",
};
inline constexpr std::string_view COMPETITIVE_SETTINGS[] = {
    "game_mode", "window_animation", "menu_animation", "client_animation", "combo_animation",
    "tooltip_animation", "selection_fade", "list_smooth_scroll", "cursor_shadow", "drag_full_windows",
    "menu_shadow", "menu_fade", "tooltip_fade", "edge_background", "edge_startup_boost", "chrome_background",
    "menu_show_delay", "chrome_network_prediction", "edge_network_prediction", "gradient_captions",
    "windows_background_apps", "mouse_trails", "keyboard_repeat_delay", "keyboard_repeat_speed",
    "mouse_pointer_speed", "transparency", "taskbar_animations", "desktop_icon_shadow", "desktop_peek",
    "explorer_infotips", "explorer_folder_tooltips", "sticky_hotkey", "filter_hotkey", "toggle_hotkey",
    "mouse_acceleration", "game_dvr_policy", "edge_background_timers", "sync_provider_tips",
    "third_party_suggestions", "tailored_experiences", "spotlight_notifications", "spotlight_welcome",
    "news_interests", "widgets_policy", "search_highlights", "taskbar_chat", "delivery_peers",
    "delivery_bandwidth", "copilot_classic", "advertising_id", "taskbar_widgets", "taskbar_people",
    "feedback_notifications", "chrome_memory_saver", "chrome_memory_savings", "edge_sleeping_tabs",
    "edge_sleeping_timeout", "chrome_autoplay", "edge_autoplay", "search_backoff", "spotlight_settings",
    "foreground_scheduling", "game_mmcss_priority", "windows_tips", "cloud_optimized_content",
    "consumer_account_content", "taskbar_taskview", "taskbar_cortana", "clipboard_sync", "settings_online_tips",
    "search_on_battery", "edge_newtab_preload", "edge_sidebar", "edge_recommendations", "edge_shopping",
    "brave_background", "brave_prediction", "firefox_network_prediction", "firefox_studies",
    "firefox_home_sponsored",
};
inline constexpr std::string_view ESPORTS_SETTINGS[] = {
    "game_mode", "window_animation", "menu_animation", "client_animation", "combo_animation",
    "tooltip_animation", "selection_fade", "cursor_shadow", "menu_shadow", "menu_show_delay",
    "chrome_network_prediction", "edge_network_prediction", "gradient_captions", "windows_background_apps",
    "transparency", "taskbar_animations", "desktop_icon_shadow", "explorer_infotips", "sticky_hotkey",
    "filter_hotkey", "toggle_hotkey", "mouse_acceleration", "edge_background", "edge_startup_boost",
    "chrome_background", "edge_background_timers", "third_party_suggestions", "spotlight_notifications",
    "spotlight_welcome", "news_interests", "widgets_policy", "search_highlights", "taskbar_chat",
    "copilot_classic", "taskbar_widgets", "feedback_notifications", "chrome_memory_saver",
    "chrome_memory_savings", "edge_sleeping_tabs", "edge_sleeping_timeout", "chrome_autoplay", "edge_autoplay",
    "search_backoff", "delivery_peers", "delivery_bandwidth", "spotlight_settings", "foreground_scheduling",
    "game_mmcss_priority", "windows_tips", "taskbar_taskview", "clipboard_sync", "settings_online_tips",
    "search_on_battery", "tailored_experiences", "edge_newtab_preload", "edge_sidebar", "edge_recommendations",
    "brave_background", "firefox_network_prediction",
};
inline constexpr std::string_view BALANCED_SETTINGS[] = {
    "game_mode", "window_animation", "menu_animation", "client_animation", "combo_animation",
    "tooltip_animation", "tooltip_fade", "menu_fade", "selection_fade", "menu_shadow", "edge_background",
    "edge_startup_boost", "chrome_background", "menu_show_delay", "chrome_network_prediction",
    "edge_network_prediction", "gradient_captions", "windows_background_apps", "transparency",
    "taskbar_animations", "desktop_icon_shadow", "desktop_peek", "explorer_infotips",
    "explorer_folder_tooltips", "game_dvr_policy", "edge_background_timers", "third_party_suggestions",
    "tailored_experiences", "spotlight_notifications", "spotlight_welcome", "news_interests", "widgets_policy",
    "search_highlights", "delivery_peers", "copilot_classic", "sync_provider_tips", "feedback_notifications",
    "chrome_memory_saver", "chrome_memory_savings", "edge_sleeping_tabs", "edge_sleeping_timeout",
    "search_backoff", "delivery_bandwidth", "spotlight_settings", "windows_tips", "cloud_optimized_content",
    "consumer_account_content", "start_recommended", "start_sites", "settings_online_tips", "search_on_battery",
    "edge_efficiency", "edge_newtab_preload", "edge_news", "brave_background", "brave_prediction",
    "firefox_network_prediction",
};
inline constexpr std::string_view STORY_SETTINGS[] = {
    "game_mode", "window_animation", "menu_animation", "tooltip_animation", "selection_fade", "menu_shadow",
    "cursor_shadow", "edge_background", "edge_startup_boost", "chrome_background", "menu_show_delay",
    "chrome_network_prediction", "edge_network_prediction", "gradient_captions", "windows_background_apps",
    "transparency", "explorer_infotips", "explorer_folder_tooltips", "game_dvr_policy", "sync_provider_tips",
    "edge_background_timers", "third_party_suggestions", "spotlight_notifications", "spotlight_welcome",
    "news_interests", "search_highlights", "copilot_classic", "advertising_id", "taskbar_chat",
    "feedback_notifications", "chrome_memory_saver", "edge_sleeping_tabs", "edge_sleeping_timeout",
    "search_backoff", "widgets_policy", "spotlight_settings", "windows_tips", "cloud_optimized_content",
    "start_recommended", "start_sites", "settings_online_tips", "search_on_battery", "chrome_memory_savings",
    "chrome_autoplay", "edge_autoplay", "consumer_account_content", "tailored_experiences",
    "edge_newtab_preload", "edge_recommendations", "brave_background", "brave_prediction",
    "firefox_network_prediction",
};
inline constexpr std::string_view GAMING_WITHOUT[] = {
    "mouse_trails", "keyboard_repeat_delay", "keyboard_repeat_speed", "mouse_pointer_speed", "taskbar_chat",
    "advertising_id", "taskbar_widgets", "taskbar_people", "taskbar_taskview", "taskbar_cortana",
};
inline constexpr std::string_view BOTH_PLUS[] = {
    "game_mode", "selection_fade", "cursor_shadow", "transparency", "taskbar_animations", "desktop_icon_shadow",
    "desktop_peek", "explorer_infotips",
};
inline constexpr std::string_view COMPETITIVE_BENEFITS[] = {
    "Interface mais direta para partidas", "Opções manuais de mouse e atalhos",
    "Navegador em segundo plano sob revisão",
};
inline constexpr std::string_view COMPETITIVE_PRESERVES = "Gráficos do jogo e ferramentas de transmissão exigem revisão própria.";
inline constexpr std::string_view BALANCED_BENEFITS[] = {
    "Revisão de memória quando o PC precisa", "Menos efeitos durante sessões longas",
    "Rolagem e arraste completos preservados",
};
inline constexpr std::string_view BALANCED_PRESERVES = "Controles de mouse e atalhos de acessibilidade permanecem fora deste perfil.";
inline constexpr std::string_view STORY_BENEFITS[] = {
    "Conforto visual durante exploração", "Menos dicas e distrações do Windows",
    "Mais animações e navegação preservadas",
};
inline constexpr std::string_view STORY_PRESERVES = "Não altera texturas, distância de visão ou qualidade do jogo sem a análise dele.";
inline constexpr std::string_view BALANCED_PRESERVED[] = {
    "cursor_shadow", "drag_full_windows", "list_smooth_scroll", "mouse_acceleration", "game_mmcss_priority",
    "mouse_pointer_speed", "foreground_scheduling", "keyboard_repeat_delay", "keyboard_repeat_speed",
};
inline constexpr std::string_view STORY_PRESERVED[] = {
    "desktop_peek", "client_animation", "drag_full_windows", "list_smooth_scroll", "mouse_acceleration",
    "taskbar_animations", "desktop_icon_shadow", "game_mmcss_priority", "mouse_pointer_speed",
    "foreground_scheduling", "keyboard_repeat_delay", "keyboard_repeat_speed",
};

inline constexpr std::string_view COMPETITIVE_OPTIONAL[] = {
    "mouse_trails", "keyboard_repeat_delay", "keyboard_repeat_speed", "mouse_pointer_speed", "transparency",
    "taskbar_animations", "desktop_icon_shadow", "desktop_peek", "explorer_infotips", "explorer_folder_tooltips",
    "sticky_hotkey", "filter_hotkey", "toggle_hotkey", "mouse_acceleration",
};
inline constexpr std::string_view ESPORTS_OPTIONAL[] = {
    "transparency", "taskbar_animations", "desktop_icon_shadow", "explorer_infotips",
    "sticky_hotkey", "filter_hotkey", "toggle_hotkey", "mouse_acceleration",
};
inline constexpr std::string_view SCENE_OPTIONAL[] = {
    "transparency", "taskbar_animations", "desktop_icon_shadow", "desktop_peek", "explorer_infotips",
    "explorer_folder_tooltips",
};
inline constexpr std::string_view GAMING_OPTIONAL[] = {
    "transparency", "taskbar_animations", "desktop_icon_shadow", "desktop_peek", "explorer_infotips",
    "explorer_folder_tooltips", "sticky_hotkey", "filter_hotkey", "toggle_hotkey", "mouse_acceleration",
};
inline constexpr std::string_view BOTH_OPTIONAL[] = {
    "transparency", "taskbar_animations", "desktop_icon_shadow", "desktop_peek", "explorer_infotips",
};

template <std::size_t N, std::size_t M>
consteval std::size_t count_without(const std::string_view (&list)[N], const std::string_view (&drop)[M]) {
    std::size_t n = 0;
    for (auto item : list) {
        bool dropped = false;
        for (auto d : drop) dropped = dropped || d == item;
        n += dropped ? 0 : 1;
    }
    return n;
}

// "gaming": the competitive list without its personal input and taskbar rows.
inline constexpr auto GAMING_SETTINGS = [] {
    std::array<std::string_view, count_without(COMPETITIVE_SETTINGS, GAMING_WITHOUT)> out{};
    std::size_t n = 0;
    for (auto item : COMPETITIVE_SETTINGS) {
        bool dropped = false;
        for (auto d : GAMING_WITHOUT) dropped = dropped || d == item;
        if (!dropped) out[n++] = item;
    }
    return out;
}();

// "both": the work list and a few game rows.
inline constexpr auto BOTH_SETTINGS = [] {
    std::array<std::string_view, std::size(WORK_SETTINGS) + std::size(BOTH_PLUS)> out{};
    std::size_t n = 0;
    for (auto item : WORK_SETTINGS) out[n++] = item;
    for (auto item : BOTH_PLUS) out[n++] = item;
    return out;
}();
}  // namespace detail

inline constexpr FixedMap<Profile, 7> PROFILES = {{{
    {"work",
     {"work", "Trabalho",
      "Interface simples para tarefas diárias, preservando rolagem, arraste, captura e aplicativos de trabalho.",
      detail::WORK_SETTINGS, {}, {}}},
    {"competitive",
     {"competitive", "Competitivo / FPS",
      "Competitivos: resposta da interface, revisão de captura e opções de entrada. Preferências de mouse e teclado são opcionais.",
      detail::COMPETITIVE_SETTINGS, detail::COMPETITIVE_BENEFITS, detail::COMPETITIVE_PRESERVES}},
    {"esports",
     {"esports", "E-Sports",
      "Modo de Jogo, menos animações e sombras. Preserva o arraste completo e a rolagem suave.",
      detail::ESPORTS_SETTINGS, {}, {}}},
    {"balanced",
     {"balanced", "Simulação e Construção",
      "Simulação e construção: revisão de memória e atividades em segundo plano, preservando navegação e controles de entrada.",
      detail::BALANCED_SETTINGS, detail::BALANCED_BENEFITS, detail::BALANCED_PRESERVES}},
    {"story",
     {"story", "Mundo aberto",
      "Mundo aberto: menos distrações e revisão de memória, preservando mais efeitos e a navegação do Windows.",
      detail::STORY_SETTINGS, detail::STORY_BENEFITS, detail::STORY_PRESERVES}},
    {"gaming",
     {"gaming", "Jogos",
      "Modo de Jogo e simplificação da interface do Windows.",
      detail::GAMING_SETTINGS, {}, {}}},
    {"both",
     {"both", "Trabalho e jogos",
      "Modo de Jogo e interface simples para uso misto. Preserva rolagem, arraste e apps de trabalho.",
      detail::BOTH_SETTINGS, {}, {}}},
}}};

// What each profile always leaves alone (never pre-marked by it).
inline constexpr FixedMap<std::span<const std::string_view>, 2> PROFILE_PRESERVED = {
    {{{"balanced", detail::BALANCED_PRESERVED}, {"story", detail::STORY_PRESERVED}}}};

// Personal preferences of each profile: never pre-marked unless they are active visual effects.
inline constexpr FixedMap<std::span<const std::string_view>, 7> PROFILE_OPTIONAL = {{{
    {"work", {}},
    {"competitive", detail::COMPETITIVE_OPTIONAL},
    {"esports", detail::ESPORTS_OPTIONAL},
    {"balanced", detail::SCENE_OPTIONAL},
    {"story", detail::SCENE_OPTIONAL},
    {"gaming", detail::GAMING_OPTIONAL},
    {"both", detail::BOTH_OPTIONAL},
}}};

// The browsers' memory rows, proposed only with a memory review (except for work).
inline constexpr FixedSet<4> MEMORY_ROWS = {{"edge_sleeping_tabs", "edge_sleeping_timeout", "chrome_memory_saver",
                                             "chrome_memory_savings"}};
// The visual effects a weak PC (all six) or a medium one (three) proposes while they are active.
inline constexpr FixedSet<6> VISUAL_ROWS = {{"desktop_peek", "transparency", "explorer_infotips", "taskbar_animations",
                                             "desktop_icon_shadow", "explorer_folder_tooltips"}};
inline constexpr FixedSet<3> MEDIUM_VISUAL_ROWS = {{"transparency", "taskbar_animations", "desktop_icon_shadow"}};
// Light effects a strong PC keeps.
inline constexpr FixedSet<10> LIGHT_EFFECT_ROWS = {{"client_animation", "combo_animation", "tooltip_animation",
                                                    "selection_fade", "list_smooth_scroll", "drag_full_windows",
                                                    "cursor_shadow", "menu_shadow", "menu_fade", "tooltip_fade"}};
// What a weak PC adds to any profile.
inline constexpr FixedSet<3> WEAK_ROWS = {{"transparency", "selection_fade", "cursor_shadow"}};

// The profiles whose review shows only their own rows and the recommended ones.
inline constexpr FixedSet<4> SCOPED_PROFILES = {{"competitive", "balanced", "story", "esports"}};

inline constexpr std::string_view UNKNOWN_PROFILE = "Perfil não reconhecido. Nenhuma alteração foi feita.";
inline constexpr std::string_view UNKNOWN_TIER = "desconhecido";

// A copy of the profile {id, title, description, settings[, benefits, preserves]} with its own
// settings list; null for null. Any other value than a profile id (another case, a number...)
// raises AdjustmentError.
Json profile_for(const Json& id);

// The guidance of a profile over the machine context and an optional load reading: {id, title,
// summary, details, hardware, memory_review, samples}; null without a profile. The hardware
// record's tier is "desconhecido" while a figure is missing.
Json profile_context(const Json& profile, const Json& context, const Json& load = nullptr);

// Copies of the analysed rows with `recommended` and `recommendation_reason` set for the profile
// (every row allowed without one), shaped by the tier, the memory review and the power source of
// its guidance, then protected for a running live.
Json recommend_profile(const Json& rows, const Json& profile, const Json& context, const Json& load = nullptr);

// recommend_profile's rows; the scoped profiles keep only their own rows and the recommended ones.
Json profile_rows(const Json& rows, const Json& profile, const Json& context, const Json& load = nullptr);

// Whether the profile's core rows (game_mode, and every row that is neither manual-only,
// experimental nor optional without being recommended) are set: at least one of them, at least
// one "already", and every one "already" or "unavailable".
bool profile_complete(const Json& rows);

}  // namespace velqora::services::game_profiles
