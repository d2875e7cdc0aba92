#pragma once
// Discord's and Steam's local client preferences; for now, where Steam is installed.
#include <string>
#include <vector>

#include "velqora/platform/platform.hpp"

namespace velqora::services::social_preferences {

// The candidate Steam installation folders, best first, each once (compared as Windows compares
// paths): the current user's registered SteamPath when it is a plain absolute path text, then
// Steam under the 32-bit and the 64-bit program-files folders as the system names them (never
// from environment variables). Never raises.
std::vector<std::string> steam_roots(platform::Platform& platform);

}  // namespace velqora::services::social_preferences
