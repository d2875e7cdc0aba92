#pragma once
// How many controls the program implements, by area, independent of this PC: the home screen's
// catalogue count and the total the availability inventory is measured against. Pure: it reads
// only the constant tables of the catalogues this build has. An area whose catalogue is not part
// of the program yet is absent, and so counts nowhere.
#include <cstddef>
#include <string_view>

#include "velqora/base/jsonutil.hpp"

namespace velqora::services::control_catalog {

inline constexpr std::string_view NOTE =
    "Catálogo ativo entre Windows, jogos e programas de trabalho. Minecraft Bedrock foi retirado do catálogo; "
    "registros antigos permanecem somente para restauração.";

// {areas: [{id, title, count}], total, game_total, game_titles, game_ini_fields,
// minecraft_java_fields, sodium_fields, windows_preferences, work_total, guided_controls,
// archived_legacy_controls, windows_only, browser_controls, note}.
Json counts();

// How many rows the PC analysis can show, whatever this PC is: every Windows adjustment of the
// catalogue (a withdrawn one too, shown as unavailable), the session experiments it lists, the
// guidance rows and the pausable services.
std::size_t analysis_rows();

}  // namespace velqora::services::control_catalog
