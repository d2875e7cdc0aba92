// The conflict review of the game adapters as the bridge keeps it: one over every adapter whose
// records the review covers, in its fixed order (Minecraft, Sodium, Roblox, then the INI games in
// catalogue order). VALORANT's Riot limits adapter is not among them.
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/game_config/game_conflicts.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/roblox_options.hpp"
#include "velqora/services/game_config/sodium_options.hpp"

namespace velqora {

void DesktopAPI::build_game_conflicts() {
    namespace conflicts = services::game_conflicts;
    std::vector<conflicts::Service> services;
    services.push_back(conflicts::minecraft_service(platform_, *minecraft_));
    services.push_back(conflicts::sodium_service(platform_, *sodium_));
    services.push_back(conflicts::roblox_service(platform_, *roblox_));
    for (const auto& adapter : ini_games_) services.push_back(conflicts::ini_service(platform_, *adapter));
    game_conflicts_ = std::make_unique<conflicts::GameConflicts>(platform_, std::move(services));
}

}  // namespace velqora
