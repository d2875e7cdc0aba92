#pragma once
// The editable keys of the two competitive INI files, League of Legends' game.cfg and Rainbow Six
// Siege's GameSettings.ini: each key's title, the INI section it is read in, and its allowed
// values. The INI format reads them through this table.
#include <span>
#include <string>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::competitive_configs {

enum class Allowed {
    listed,       // one of `values`
    frame_limit,  // one to four decimal digits, 0 to 1000
};

struct Field {
    std::string_view key;
    std::string_view title;
    std::string_view section;
    Allowed rule;
    std::span<const std::string_view> values;
};

namespace detail {
inline constexpr std::string_view SWITCH[] = {"0", "1"};
inline constexpr std::string_view LEVEL[] = {"0", "1", "2", "3", "4"};
inline constexpr std::string_view WINDOW[] = {"0", "1", "2"};

inline constexpr Field LOL[] = {
    {"EnableHUDAnimations", "Animações da interface", "Performance", Allowed::listed, SWITCH},
    {"CharacterQuality", "Qualidade dos personagens", "Performance", Allowed::listed, LEVEL},
    {"EnvironmentQuality", "Qualidade do ambiente", "Performance", Allowed::listed, LEVEL},
    {"EffectsQuality", "Qualidade dos efeitos", "Performance", Allowed::listed, LEVEL},
    {"ShadowQuality", "Qualidade das sombras", "Performance", Allowed::listed, LEVEL},
    {"CharacterInking", "Contorno dos personagens", "Performance", Allowed::listed, SWITCH},
    {"EnableGrassSwaying", "Animação da vegetação", "Performance", Allowed::listed, SWITCH},
    {"EnableFXAA", "Filtro FXAA", "Performance", Allowed::listed, SWITCH},
    {"HideEyeCandy", "Reduzir detalhes decorativos", "General", Allowed::listed, SWITCH},
    {"AntiAliasing", "Antisserrilhamento", "Performance", Allowed::listed, SWITCH},
    {"WaitForVerticalSync", "V-Sync", "Performance", Allowed::listed, SWITCH},
    {"EnableParticleOptimizations", "Otimização de partículas", "Performance", Allowed::listed, SWITCH},
    {"EnableSoftParticleSupport", "Transições suaves de partículas", "General", Allowed::listed, SWITCH},
    {"ShowGodray", "Feixes de luz decorativos", "General", Allowed::listed, SWITCH},
    {"WindowMode", "Tela cheia", "General", Allowed::listed, WINDOW},
};
// A withdrawn id: its records are only validated and restored.
inline constexpr Field RAINBOW6[] = {
    {"FPSLimit", "Teto de FPS para aliviar saturação", "DISPLAY", Allowed::frame_limit, {}},
};
}  // namespace detail

// Game id → its keys. WaitForVerticalSync of `lol` is also read in the section General.
inline constexpr FixedMap<std::span<const Field>, 2> FIELDS = {{{
    {"lol", detail::LOL},
    {"rainbow6", detail::RAINBOW6},
}}};

// The game's field of that key, or nullptr.
constexpr const Field* field(std::string_view game, std::string_view key) { return find_row(FIELDS, game, key); }

// Whether `value` is a text allowed for the game's key; a key outside the table never is.
bool allowed(std::string_view game, std::string_view key, const Json& value);

// League of Legends' proposal for the parsed values on a tier ("fraco", "medio" or "forte"), with
// the validated preference flags `disable_vsync` and `fullscreen`. Rainbow Six Siege, a withdrawn
// id, gets no proposal, label or description.
game_proposal::Targets targets(std::string_view game, const Json& values, std::string_view tier, const Json& preferences);

// The text shown for a value of the key.
std::string label(std::string_view game, std::string_view key, std::string_view value);

// The description shown under the key's row.
std::string_view description(std::string_view game, std::string_view key);

}  // namespace velqora::services::competitive_configs
