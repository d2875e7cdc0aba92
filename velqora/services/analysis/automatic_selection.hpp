#pragma once
// The automatic selections: the recommended set the page offers over a PC analysis's final rows
// (the ids to select and the ones preserved, each with why), and the rows preselected in the
// installed-games batch. Both only list rows the analysis offered; the plan always asks for the
// user's consent and never claims a measured gain.
#include <cstdint>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::automatic_selection {

// Never chosen automatically.
inline constexpr FixedSet<3> DIAGNOSTIC = {{"diagnostic_log_limit", "diagnostic_dump_limit", "diagnostic_device_name"}};
// Chosen only on battery.
inline constexpr FixedSet<2> BATTERY_ONLY = {{"delivery_battery_upload", "search_on_battery"}};
// The visual effects a medium machine gets.
inline constexpr FixedSet<2> MEDIUM_VISUAL = {{"window_animation", "menu_animation"}};

// Texts of game settings keys (folded to lower case) that make them the player's own choice.
inline constexpr FixedSet<8> PERSONAL_PARTS = {
    {"vsync", "fullscreen", "framerate", "resolution", "frame_rate", "fpslimit", "maxfps", "hdr"}};
// Texture keys chosen whenever the one graphics adapter has little memory.
inline constexpr FixedSet<4> TEXTURE_KEYS = {{"sg.TextureQuality", "TextureQuality", "TextureDetail", "uncompressedtextures"}};
inline constexpr std::uint64_t LOW_VIDEO_MEMORY_BYTES = 4294967296ull;  // 4 GiB

inline constexpr const char* ALREADY_MESSAGE = "Já estava na configuração reconhecida; nenhuma nova aplicação.";
inline constexpr const char* NOT_RUN_MESSAGE = "Compatibilidade ou restauração pendente; estado preservado.";
inline constexpr const char* PRESERVED_MESSAGE =
    "Preservado pela seleção automática: benefício ou dependência de recurso não confirmado neste contexto.";

// {selected: row ids, preserved: [{id, title, status, message}], requires_consent: true,
// measured_gain: false} over the analysis rows, the hardware tier record and the analysis context
// (`plugged`, `live_active`, `capture_confirmed`).
Json windows(const Json& rows, const Json& hardware, const Json& context);

// The entries "<group's game>:<row id>" to preselect in the installed-games batch, in group and
// row order. `groups`: [{game (a game id or "work_<program>"), rows}]; `hardware`: the static
// machine inventory as a mapping.
Json batch(const Json& groups, const Json& hardware);

}  // namespace velqora::services::automatic_selection
