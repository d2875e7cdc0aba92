#pragma once
// The Unreal Engine titles: one row per game id, the single source of every value for those ids
// (identity, installation, configuration and settings tables take their rows from here), and the
// set of withdrawn ids whose earlier changes stay restorable while no new work starts for them.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "velqora/base/fixed_map.hpp"

namespace velqora::services::unreal_game_catalog {

struct UnrealGame {
    std::string_view title;
    // The project folder: GameUserSettings.ini is accepted only in <folder>/Saved/Config/
    // Windows|WindowsClient|WindowsNoEditor.
    std::string_view folder;
    // The class header of the settings section: /Script/<module>.<settings class>.
    std::string_view header;
    // The main executable, relative to the installation root, with forward slashes.
    std::string_view exe;
    // The Steam app id, decimal.
    std::string_view steam;
    // Lower-case executable names that identify a running copy.
    std::span<const std::string_view> processes;
    // The guided profile the game uses.
    std::string_view profile;
};

namespace detail {
inline constexpr std::string_view PUBG[] = {"tslgame.exe"};
inline constexpr std::string_view PALWORLD[] = {"palworld-win64-shipping.exe", "palworld.exe"};
inline constexpr std::string_view DBD[] = {"deadbydaylight-win64-shipping.exe", "deadbydaylight.exe"};
inline constexpr std::string_view ARK[] = {"shootergame.exe"};
inline constexpr std::string_view HOGWARTS[] = {"hogwartslegacy.exe"};
inline constexpr std::string_view SATISFACTORY[] = {"factorygamesteam.exe", "factorygame-win64-shipping.exe",
                                                    "factorygamesteam-win64-shipping.exe"};
inline constexpr std::string_view BORDERLANDS3[] = {"borderlands3.exe"};
inline constexpr std::string_view CONAN[] = {"conansandbox.exe"};
}  // namespace detail

inline constexpr FixedMap<UnrealGame, 8> GAMES = {{{
    {"pubg",
     {"PUBG: BATTLEGROUNDS", "TslGame", "/Script/TslGame.TslGameUserSettings", "TslGame/Binaries/Win64/TslGame.exe",
      "578080", detail::PUBG, "competitive"}},
    {"palworld",
     {"Palworld", "Pal", "/Script/Pal.PalGameUserSettings", "Pal/Binaries/Win64/Palworld-Win64-Shipping.exe",
      "1623730", detail::PALWORLD, "story"}},
    {"dbd",
     {"Dead by Daylight", "DeadByDaylight", "/Script/DeadByDaylight.DBDGameUserSettings",
      "DeadByDaylight/Binaries/Win64/DeadByDaylight-Win64-Shipping.exe", "381210", detail::DBD, "competitive"}},
    {"ark",
     {"ARK: Survival Evolved", "ShooterGame", "/Script/ShooterGame.ShooterGameUserSettings",
      "ShooterGame/Binaries/Win64/ShooterGame.exe", "346110", detail::ARK, "story"}},
    {"hogwarts",
     {"Hogwarts Legacy", "Hogwarts Legacy", "/Script/Phoenix.PhoenixGameUserSettings",
      "Phoenix/Binaries/Win64/HogwartsLegacy.exe", "990080", detail::HOGWARTS, "story"}},
    {"satisfactory",
     {"Satisfactory", "FactoryGame", "/Script/FactoryGame.FGGameUserSettings",
      "FactoryGame/Binaries/Win64/FactoryGameSteam-Win64-Shipping.exe", "526870", detail::SATISFACTORY, "balanced"}},
    {"borderlands3",
     {"Borderlands 3", "Borderlands3", "/Script/OakGame.OakGameUserSettings", "OakGame/Binaries/Win64/Borderlands3.exe",
      "397540", detail::BORDERLANDS3, "story"}},
    {"conan",
     {"Conan Exiles", "ConanSandbox", "/Script/Engine.GameUserSettings", "ConanSandbox/Binaries/Win64/ConanSandbox.exe",
      "440900", detail::CONAN, "story"}},
}}};

// Withdrawn ids: their rows stay in every table and their records stay restorable, but the
// per-game entry points refuse them. `robloxflags` is the Roblox advanced-graphics adapter's id,
// not a row of the identity table.
inline constexpr FixedSet<9> REMOVED_GAMES = {
    {"palworld", "ark", "satisfactory", "hogwarts", "conan", "borderlands3", "rainbow6", "roblox", "robloxflags"}};
// What an entry point answers for a withdrawn id.
inline constexpr std::string_view WITHDRAWN_GAME =
    "Jogo retirado do catálogo. Ajustes anteriores continuam em Restauração.";

namespace detail {
consteval std::size_t active_count() {
    std::size_t n = 0;
    for (const auto& [id, game] : GAMES) n += REMOVED_GAMES.contains(id) ? 0 : 1;
    return n;
}
consteval std::array<std::string_view, active_count()> active_ids() {
    std::array<std::string_view, active_count()> out{};
    std::size_t n = 0;
    for (const auto& [id, game] : GAMES) {
        if (!REMOVED_GAMES.contains(id)) out[n++] = id;
    }
    return out;
}
}  // namespace detail

// The ids of the rows that are not withdrawn, in catalogue order.
inline constexpr auto ACTIVE_GAMES = detail::active_ids();

// The Steam support site's host (a build setting; only the path and query are fixed).
std::string_view support_host();
// The help page of Steam app `app` (decimal) on the Steam support site:
// https://<host>/pt-br/wizard/HelpWithGame/?appid=<app>.
std::string steam_support(std::string_view app);
// The title's help page: steam_support of its app id.
std::string support(const UnrealGame& game);

}  // namespace velqora::services::unreal_game_catalog
