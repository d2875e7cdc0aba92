/*
 * Looks a game id up in GAMES and answers with its help page or its whole manual guide; the guide
 * takes its source from help_link, so both name the same page.
 */
#include "velqora/services/game_config/game_recommendations.hpp"

#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace velqora::services::game_recommendations {

namespace {
// Counter-Strike 2's Steam app.
constexpr std::string_view CS2_APP = "730";
}  // namespace

std::optional<std::string> help_link(std::string_view id) {
    const GuideRow* row = GAMES.find(id);
    if (row == nullptr) return std::nullopt;
    // A page written in the row wins. The rows that leave it empty are the Unreal titles and cs2;
    // a new row of neither sort without a page ends in the InternalError.
    if (!row->source.empty()) return std::string(row->source);
    if (const auto* unreal = unreal_game_catalog::GAMES.find(id)) return unreal_game_catalog::support(*unreal);
    if (id == "cs2") return unreal_game_catalog::steam_support(CS2_APP);
    throw InternalError("the guide row " + std::string(id) + " has no help page");
}

Json recommend(const Json& id, const Json& hardware) {
    const GuideRow* row = id.is_string() ? GAMES.find(id.get_ref<const std::string&>()) : nullptr;
    // An empty menu marks a row kept for its link, such as rainbow6, so it is refused like an
    // unknown id.
    if (row == nullptr || row->menu.empty()) throw RefusalError(std::string(UNKNOWN_GAME));
    Json steps = Json::array({row->menu});
    if (!row->steps.empty()) {
        for (const std::string_view step : row->steps) steps.push_back(step);
    } else {
        steps.push_back(row->first_tip);
        steps.push_back(row->second_tip);
        steps.push_back(CLOSING_STEP);
    }
    return Json{{"name", row->name},
                {"hardware", minecraft_options::hardware_profile(hardware)},
                {"manual", true},
                {"source", *help_link(id.get_ref<const std::string&>())},
                {"steps", std::move(steps)}};
}

}  // namespace velqora::services::game_recommendations
