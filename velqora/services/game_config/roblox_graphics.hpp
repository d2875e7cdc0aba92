#pragma once
// The Roblox player's local fast flags, ClientAppSettings.json in a version folder's
// ClientSettings: the strict reader, the canonical text of a stored value, the proposal of ten
// allow-listed rendering flags by tier (all ten with the pixelated preset), the rule on flags that
// go in pairs, and the writer, which keeps each flag's JSON type and spelling, adds new flags as
// text at the end, removes flags, and keeps every other entry as it was. Pure: bytes in, values or
// bytes out. The format module of the adapter id `robloxflags`.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::roblox_graphics {

inline constexpr std::size_t MAX_SIZE = 65536;
inline constexpr std::size_t MAX_KEYS = 128;
inline constexpr std::size_t MAX_DEPTH = 16;

struct Flag {
    std::string_view key;
    std::string_view title;
    int low;   // allowed integers low..high, or the two booleans when `boolean`
    int high;
    bool boolean = false;
    bool msaa = false;  // only 1, 2, 4, 8
};

// FIELDS then GEOMETRY_FIELDS: ALL_FIELDS, in this order.
inline constexpr std::array<Flag, 10> ALL_FIELDS = {{
    {"DFFlagTextureQualityOverrideEnabled", "Ativar controle manual de texturas", 0, 0, true},
    {"DFIntTextureQualityOverride", "Texturas em baixa resolução", 0, 3},
    {"FIntDebugForceMSAASamples", "Antisserrilhamento MSAA", 1, 8, false, true},
    {"DFIntDebugFRMQualityLevelOverride", "Nível de qualidade do renderizador", -1, 21},
    {"FIntFRMMinGrassDistance", "Distância mínima de grama", 0, 1000},
    {"FIntFRMMaxGrassDistance", "Distância máxima de grama", 0, 1000},
    {"DFIntCSGLevelOfDetailSwitchingDistance", "LOD mínimo antecipado · malhas", 0, 1000},
    {"DFIntCSGLevelOfDetailSwitchingDistanceL12", "LOD mínimo antecipado · etapa 1→2", 0, 1000},
    {"DFIntCSGLevelOfDetailSwitchingDistanceL23", "LOD mínimo antecipado · etapa 2→3", 0, 1000},
    {"DFIntCSGLevelOfDetailSwitchingDistanceL34", "LOD mínimo antecipado · etapa 3→4", 0, 1000},
}};
// The first six are the main flags; the last four, the mesh level-of-detail flags, are proposed
// only with the pixelated preset.
inline constexpr std::size_t MAIN_COUNT = 6;

const Flag* flag(std::string_view key);
bool geometry(std::string_view key);

// The file's JSON object; AdjustmentError "Configuração Roblox grande demais; preservada." or
// "JSON Roblox não reconhecido; preservado.".
Json decode(std::string_view data);
// "true"/"false" for a boolean or a text of either in any case, an integer's decimal text, any
// other text itself; nothing for a fraction, null, a list or an object.
std::optional<std::string> canonical(const Json& value);
// Flag → canonical text (null when it has none) of the allow-listed flags present, in file order.
Json parse(std::string_view data);
bool allowed(std::string_view key, const Json& value);
// The proposal: flags absent or at another value get the tier's (or the preset's) target; a flag
// held with a value that is not allowed is skipped by title. AdjustmentError "Preset visual
// Roblox inválido." when `pixelated` is not a boolean.
game_proposal::Targets targets(const Json& values, std::string_view tier, const Json& pixelated = false);
// The bytes with `changes` (flag → text) written and `remove` (a list of flags) deleted.
std::string replace(std::string_view data, const Json& changes, const Json& remove = nullptr);
// The rule on the texture and grass pairs for the selected changes over the current values.
void validate_selection(const Json& changes, const Json& values);

}  // namespace velqora::services::roblox_graphics
