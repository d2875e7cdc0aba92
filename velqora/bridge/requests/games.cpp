// Games: the games page, the batch over installed games, game settings and their conflicts.
#include "velqora/base/errors.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/game_mod_inventory.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_recommendations.hpp"

namespace velqora {

namespace {

constexpr const char* UNKNOWN_GAME = "Jogo não reconhecido.";

// A withdrawn title or the old Bedrock id: no new work starts for it.
bool withdrawn(const std::string& id) {
    return services::unreal_game_catalog::REMOVED_GAMES.contains(id) || services::game_marks::LEGACY_GAMES.contains(id);
}

// The INI game of a request: a withdrawn id (and the retired Bedrock adapter) is refused before
// anything is read.
services::game_ini_options::GameIniOptions& ini_game_of(DesktopAPI& api, const Json& game) {
    if (game.is_string()) {
        const std::string& id = game.get_ref<const std::string&>();
        if (withdrawn(id)) throw RefusalError(std::string(services::unreal_game_catalog::WITHDRAWN_GAME));
        if (auto* adapter = api.ini_game(id)) return *adapter;
    }
    throw RefusalError(UNKNOWN_GAME);
}

std::optional<std::string> installation_folder(DesktopAPI& api, const std::string& id) {
    const auto locations = api.game_installations().locations();
    const auto at = locations.find(id);
    return at == locations.end() ? std::nullopt : std::optional<std::string>(at->second);
}

Json analyze_game_ini(DesktopAPI& api, const Json& game, const Json& preferences) {
    // 1, 2.
    auto& adapter = ini_game_of(api, game);
    const std::string id = adapter.game();
    // 3, 4.
    const Json hardware = api.static_inventory();
    Json result = adapter.analyze(hardware, preferences);
    // 6. A version the settings file could not tell: the installed games are scanned again and
    // the installation folder asked.
    if (result.contains("game_version") && !result["game_version"].value("identified", false)) {
        (void)api.game_installations().scan({}, true);
        result["game_version"] = adapter.version_info();
        if (!result["game_version"].value("identified", false)) {
            if (const auto folder = installation_folder(api, id)) {
                result["game_version"] = services::game_version::detect(api.platform(), id, *folder);
            }
        }
    }
    // 7.
    result["mods"] = services::game_mod_inventory::scan(api.platform(), id, installation_folder(api, id),
                                                        adapter.selected_file());
    // 8, 9.
    return api.bind_recent_game_point(id, result);
}

Json apply_game_ini(DesktopAPI& api, const Json& game, const Json& token, const Json& selected, const Json& consent) {
    // 1.
    auto& adapter = ini_game_of(api, game);
    // 2.
    api.require_game_point(adapter.game(), token.is_string() ? token.get<std::string>() : std::string());
    // 4, 5.
    return adapter.apply(token, selected, consent);
}

// The manual guide of a game card, with this PC's hardware tier beside its steps. A withdrawn
// title (or the old Bedrock id) gets no new guide, though its help link stays.
Json game_recommendations(DesktopAPI& api, const Json& game) {
    if (game.is_string()) {
        const std::string& id = game.get_ref<const std::string&>();
        if (withdrawn(id)) throw RefusalError(std::string(services::unreal_game_catalog::WITHDRAWN_GAME));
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
    family.locked(LockKind::change, "analyze_game_ini", {{"game", ArgKind::any}, {"preferences", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return analyze_game_ini(api, args[0], args[1]); });
    family.locked(LockKind::change, "apply_game_ini",
                  {{"game", ArgKind::any},
                   {"token", ArgKind::any, nullptr},
                   {"selected", ArgKind::any, nullptr},
                   {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return apply_game_ini(api, args[0], args[1], args[2], args[3]); });

    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("game_status", LockKind::read_only);
    family.declare("preview_game_close", LockKind::read_only);
    family.declare("analyze_installed_game_batch", LockKind::analysis);
    family.declare("review_game_conflicts", LockKind::read_only);
    family.declare("review_minecraft_restore", LockKind::read_only);
}

}  // namespace velqora
