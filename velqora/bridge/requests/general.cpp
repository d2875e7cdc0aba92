// Start-up payload, onboarding and the general requests of the window.
#include <string>
#include <string_view>
#include <vector>

#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/discovery/game_catalog.hpp"

namespace velqora {

namespace {

constexpr std::string_view USER_CATALOG = "games.json";
constexpr std::size_t CATALOG_WARNINGS_SHOWN = 3;

// The games of the profile cards: the installation's catalogue merged with the user's
// games.json, as {games: [{name, profile}], warnings: the first three}.
Json catalog(DesktopAPI& api) {
    const std::vector<std::string> files = {
        platform::path::join(platform::path::join(api.assets_dir(), "games"), "catalog.json"),
        platform::path::join(api.data_dir(), USER_CATALOG),
    };
    const auto loaded = services::game_catalog::load_catalog(api.platform().fs(), files);
    Json games = Json::array();
    for (const auto& e : loaded.entries) games.push_back(Json{{"name", e.name}, {"profile", e.profile}});
    Json warnings = Json::array();
    for (std::size_t i = 0; i < loaded.warnings.size() && i < CATALOG_WARNINGS_SHOWN; ++i) {
        warnings.push_back(loaded.warnings[i]);
    }
    return Json{{"games", std::move(games)}, {"warnings", std::move(warnings)}};
}

}  // namespace

void register_general_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.enveloped("catalog", {}, [&api](const Json&) { return catalog(api); });

    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("guide_quick_diagnostic", LockKind::read_only);
}

}  // namespace velqora
