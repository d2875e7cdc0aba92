#pragma once
// The diagnostic preselection of a guided profile's PC analysis: among the rows the analysis
// offered as ready, a few more useful defaults that the machine's diagnosis supports (fewer
// Windows suggestions, lighter visual effects on weak hardware, less browser background activity
// when memory is short). It only marks rows; it never offers one, and unknown or incomplete
// hardware never widens what it marks.
#include <cstdint>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::diagnostic_selection {

inline constexpr FixedSet<4> DISTRACTIONS = {
    {"spotlight_welcome", "tailored_experiences", "spotlight_notifications", "third_party_suggestions"}};
inline constexpr FixedSet<4> BROWSER_BACKGROUND = {
    {"edge_background", "brave_background", "chrome_background", "edge_startup_boost"}};
inline constexpr FixedSet<4> MEMORY = {
    {"edge_sleeping_tabs", "chrome_memory_saver", "chrome_memory_savings", "edge_sleeping_timeout"}};

// The visual effects a medium machine gets for the profiles of fast games.
inline constexpr FixedSet<5> MEDIUM_VISUAL = {
    {"window_animation", "menu_animation", "menu_fade", "tooltip_fade", "menu_shadow"}};
inline constexpr FixedSet<3> MEDIUM_VISUAL_PROFILES = {{"competitive", "gaming", "esports"}};

inline constexpr std::uint64_t LOW_RAM_BYTES = 8589934592ull;  // 8 GiB

inline constexpr const char* DISTRACTIONS_REASON =
    "Menos sugestões e distrações do Windows; desmarque se usa esse recurso.";
inline constexpr const char* MEMORY_REASON =
    "Revisão de memória: limita atividade de navegadores fechados ou abas inativas. Desmarque se precisa de "
    "notificações e abas em execução.";
inline constexpr const char* VISUAL_REASON =
    "Efeito visual ativo e compatível com este perfil e diagnóstico. Pode desmarcar para preservar a aparência.";

// Whether a hardware tier record is complete: `classified` exactly true and nothing `missing`.
bool hardware_complete(const Json& hardware);

// Copies of `rows` in their order; a wanted row that is ready and carries none of the manual,
// experimental, administrator or restart flags (never a session or service row) gets
// `recommended`, `default_enabled` and `diagnostic_preselected` true and its reason.
// `hardware` is the tier record, `context` the analysis context (`ram_bytes`, `live_active`),
// `load` the load evidence or null, `profile` the guided profile's id or null.
Json select(const Json& rows, const Json& hardware, const Json& context, const Json& load, const Json& profile);

}  // namespace velqora::services::diagnostic_selection
