#pragma once
// What sits in a game's known mod folders, listed within fixed bounds; nothing found there is
// loaded or run.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_mod_inventory {

struct Location {
    std::string_view id;
    std::string_view folder;                // relative to a base, "/" between names; "" is the base
    bool folders = false;                   // folder entries count
    std::vector<std::string_view> endings;  // file endings that count, in lower case
};

// The mod folders of each game, in order; other games have none.
const std::vector<Location>& locations();

inline constexpr std::size_t MAX_ENTRIES = 200;
inline constexpr double SECONDS = 0.3;
inline constexpr std::size_t MAX_NAME_CHARACTERS = 120;

inline constexpr std::string_view FOLDER_SCOPE = "Pastas conhecidas; não é uma varredura completa.";
inline constexpr std::string_view MINECRAFT_SCOPE = "Metadados Fabric; arquivos não são executados.";

// {items: [{name, id, version}], limited, scope}. The bases are the installation folder and, for
// sims4 only, the folder of its settings file. A folder or entry that fails the link guard or
// cannot be listed, the 201st entry and the time bound (the platform clock) only set `limited`.
// Minecraft's mods are read from their Fabric metadata by the Sodium inventory of the game folder
// (the installation; without one the answer is empty and limited), through its cache; a mods
// folder that fails the link guard or cannot be listed raises what that inventory raises, the
// only failure that reaches the caller.
Json scan(platform::Platform& platform, std::string_view id, const std::optional<std::string>& installation,
          const std::optional<std::string>& settings_file);

}  // namespace velqora::services::game_mod_inventory
