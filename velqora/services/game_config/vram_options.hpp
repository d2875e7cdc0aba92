#pragma once
// The explicit reduce-texture-memory choice of a game proposal: it replaces every other proposal
// by a single texture key (for Minecraft, mipmaps and the packs from the resource-pack folder).
// Pure.
#include <functional>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::vram_options {

struct Reduction {
    std::string_view key;
    std::string_view target;
};

// The INI adapter's ids that offer the choice, with their texture key and its lightest value.
inline constexpr FixedMap<Reduction, 10> REDUCE = {{{
    {"fortnite", {"sg.TextureQuality", "0"}},
    {"valorant", {"sg.TextureQuality", "0"}},
    {"gta", {"TextureQuality", "0"}},
    {"warzone", {"TextureQuality", "Very Low"}},
    {"overwatch", {"TextureDetail", "1"}},
    {"sims4", {"uncompressedtextures", "0"}},
    {"pubg", {"sg.TextureQuality", "0"}},
    {"palworld", {"sg.TextureQuality", "0"}},
    {"dbd", {"sg.TextureQuality", "0"}},
    {"ark", {"sg.TextureQuality", "0"}},
}}};

inline constexpr std::size_t MAX_PACKS_CHARACTERS = 8192;
inline constexpr std::size_t MAX_PACKS = 128;
inline constexpr std::size_t MAX_PACK_CHARACTERS = 256;

// The adapter's test of allowed values, called as (game, value, key).
using Allowed = std::function<bool(std::string_view, const Json&, std::string_view)>;

// The reduce-texture targets of an INI-adapter game: the single pair of its texture key, or
// nothing when the game has none, the file lacks it, or its value or the target is not allowed.
Json ini_targets(std::string_view game, const Json& values, const Allowed& allowed);

// Minecraft's: mipmapLevels to "0", and resourcePacks without its "file/" packs, written in
// Python's compact JSON form; a pack list that cannot be read is a skipped note.
game_proposal::Targets minecraft_targets(const Json& values);

}  // namespace velqora::services::vram_options
