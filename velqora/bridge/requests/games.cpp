// Games: the games page, the batch over installed games, game settings and their conflicts.
#include "velqora/base/errors.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/game_recommendations.hpp"

namespace velqora {

namespace {

// The manual guide of a game card, with this PC's hardware tier beside its steps. A withdrawn
// title (or the old Bedrock id) gets no new guide, though its help link stays.
Json game_recommendations(DesktopAPI& api, const Json& game) {
    if (game.is_string()) {
        const std::string& id = game.get_ref<const std::string&>();
        if (services::unreal_game_catalog::REMOVED_GAMES.contains(id) ||
            services::game_marks::LEGACY_GAMES.contains(id)) {
            throw RefusalError(std::string(services::unreal_game_catalog::WITHDRAWN_GAME));
        }
    }
    namespace guides = services::game_recommendations;
    if (!game.is_string() || !guides::GAMES.contains(game.get_ref<const std::string&>())) {
        throw RefusalError(std::string(guides::UNKNOWN_GAME));
    }
    return guides::recommend(game, api.static_inventory());
}

}  // namespace

void register_games_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.locked(LockKind::change, "game_recommendations", {{"game", ArgKind::any}},
                  [&api](const Json& args) { return game_recommendations(api, args[0]); });

    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("game_status", LockKind::read_only);
    family.declare("preview_game_close", LockKind::read_only);
    family.declare("analyze_installed_game_batch", LockKind::analysis);
    family.declare("review_game_conflicts", LockKind::read_only);
    family.declare("review_minecraft_restore", LockKind::read_only);
}

}  // namespace velqora
