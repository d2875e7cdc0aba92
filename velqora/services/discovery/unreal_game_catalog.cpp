#include "velqora/services/discovery/unreal_game_catalog.hpp"

// Set by the build (VELQORA_STEAM_SUPPORT_HOST); this is its default.
#ifndef VELQORA_STEAM_SUPPORT_HOST
#define VELQORA_STEAM_SUPPORT_HOST "help.steampowered.com"
#endif

namespace velqora::services::unreal_game_catalog {

std::string_view support_host() { return VELQORA_STEAM_SUPPORT_HOST; }

std::string support(const UnrealGame& game) {
    std::string url = "https://";
    url += support_host();
    url += "/pt-br/wizard/HelpWithGame/?appid=";
    url += game.steam;
    return url;
}

}  // namespace velqora::services::unreal_game_catalog
