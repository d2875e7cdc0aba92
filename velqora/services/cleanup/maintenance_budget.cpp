/*
 * Answers whether a known game is running by comparing case-folded process names with a set built
 * once. A match answers true at once, while false needs a full walk within the count and time
 * limits, so an unfinished look is never reported as "no game".
 */
#include "velqora/services/cleanup/maintenance_budget.hpp"

#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"

namespace velqora::services::maintenance_budget {

const std::set<std::string>& game_names() {
    // Built on the first call and kept until exit, so the returned reference stays valid. Fixed
    // names must be written in lower case, because known_game folds the running names before the
    // lookup.
    static const std::set<std::string> names = [] {
        std::set<std::string> out = {"cs2.exe",
                                     "gta5.exe",
                                     "java.exe",
                                     "dota2.exe",
                                     "javaw.exe",
                                     "r5apex.exe",
                                     "eldenring.exe",
                                     "overwatch.exe",
                                     "rocketleague.exe",
                                     "gta5_enhanced.exe",
                                     "league of legends.exe",
                                     "minecraft.windows.exe",
                                     "valorant-win64-shipping.exe",
                                     "fortniteclient-win64-shipping.exe"};
        for (const auto& [id, processes] : game_marks::GAME_PROCESSES) {
            if (unreal_game_catalog::REMOVED_GAMES.contains(id)) continue;
            for (const std::string_view name : processes) out.insert(text::fold_case(name));
        }
        return out;
    }();
    return names;
}

std::optional<bool> known_game(platform::Platform& platform) {
    const double started = platform.clock().monotonic();
    try {
        // One more than the bound tells a list that passes it.
        const platform::Listing<platform::ProcessEntry> listing = platform.metrics().processes(MAX_PROCESSES + 1);
        const auto& names = game_names();
        std::size_t seen = 0;
        for (const platform::ProcessEntry& entry : listing.entries) {
            // Tested before the name: entry 2048 is still compared, entry 2049 ends the walk
            // without an answer. The time includes the listing itself.
            if (++seen > MAX_PROCESSES || platform.clock().monotonic() - started > SCAN_SECONDS) return std::nullopt;
            if (names.count(text::fold_case(entry.name)) != 0) return true;
        }
        // Truncation matters only without a match; a game already found stays true.
        if (listing.truncated) return std::nullopt;
        return false;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velqora::services::maintenance_budget
