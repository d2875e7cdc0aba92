#pragma once
// The extra on/off visual switches of some Unreal Engine titles, read from the settings-class
// section of their GameUserSettings.ini. The INI format recognises them; the adapter proposes the
// value of the table whenever the key exists with an allowed value, as optional rows.
#include <span>
#include <string_view>

#include "velqora/base/fixed_map.hpp"

namespace velqora::services::game_effects {

struct Effect {
    std::string_view key;
    std::string_view title;
    std::string_view proposed;
};

namespace detail {
inline constexpr Effect FORTNITE[] = {{"bMotionBlur", "Desfoque de movimento", "False"}};
inline constexpr Effect PUBG[] = {{"bMotionBlur", "Desfoque de movimento", "False"}};
// A withdrawn id: its rows serve the titles and the validation of existing records only.
inline constexpr Effect ARK[] = {
    {"bMotionBlur", "Desfoque de movimento", "False"},
    {"bFilmGrain", "Granulação da imagem", "False"},
    {"bDisableBloom", "Desativar brilho Bloom", "True"},
    {"bDisableLightShafts", "Desativar feixes de luz", "True"},
};
}  // namespace detail

// Game id → its switches.
inline constexpr FixedMap<std::span<const Effect>, 3> FIELDS = {{{
    {"fortnite", detail::FORTNITE},
    {"pubg", detail::PUBG},
    {"ark", detail::ARK},
}}};

// The game's switch of that key, or nullptr.
constexpr const Effect* effect(std::string_view game, std::string_view key) { return find_row(FIELDS, game, key); }

}  // namespace velqora::services::game_effects
