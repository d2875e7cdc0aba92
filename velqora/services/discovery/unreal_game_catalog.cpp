/*
 * Builds a game's support link by joining a host fixed at compile time, a fixed Portuguese help
 * path and the game's Steam app id, which is appended exactly as the catalogue holds it.
 */
#include "velqora/services/discovery/unreal_game_catalog.hpp"

// Set by the build (VELQORA_STEAM_SUPPORT_HOST); this is its default.
#ifndef VELQORA_STEAM_SUPPORT_HOST
#define VELQORA_STEAM_SUPPORT_HOST "help.steampowered.com"
#endif

namespace velqora::services::unreal_game_catalog {

std::string_view support_host() { return VELQORA_STEAM_SUPPORT_HOST; }

std::string steam_support(std::string_view app) {
    std::string url = "https://";
    url += support_host();
    url += "/pt-br/wizard/HelpWithGame/?appid=";
    url += app;
    return url;
}

std::string support(const UnrealGame& game) { return steam_support(game.steam); }

}  // namespace velqora::services::unreal_game_catalog
