/*
 * Builds the list of mods present for one game, as JSON. Minecraft is answered from the Sodium
 * inventory of its game folder; for other games the rows of a fixed table are joined to each base
 * folder, and the entries that count are gathered by name alone. One entry budget and one deadline
 * span all of those folders, so running out of either ends the walk early with the names found so
 * far and limited set.
 */
#include "velqora/services/discovery/game_mod_inventory.hpp"

#include <exception>
#include <set>

#include "velqora/base/text.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/game_config/sodium_options.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_mod_inventory {

namespace {

namespace path = platform::path;

// Only the name is folded, so the endings in the table must be lower case: "Hair.PACKAGE" passes
// for ".package". A row without endings accepts no file.
bool accepted_file(const Location& row, const std::string& name) {
    const std::string folded = text::fold_ascii(name);
    for (const auto ending : row.endings)
        if (folded.ends_with(ending)) return true;
    return false;
}

}  // namespace

const std::vector<Location>& locations() {
    static const std::vector<Location> table = {
        {"sims4", "Mods", false, {".package", ".ts4script"}},
        {"gta", "mods", false, {".rpf"}},
        {"gta", "scripts", false, {".dll", ".cs", ".vb"}},
        {"gta", "", false, {".asi"}},
        {"ark", "ShooterGame/Content/Mods", true, {}},
        {"ark", "Content/Mods", true, {}},
        {"palworld", "Pal/Content/Paks/~mods", false, {".pak"}},
        {"palworld", "Pal/Binaries/Win64/Mods", true, {}},
        {"dbd", "DeadByDaylight/Content/Paks/~mods", false, {".pak"}},
        {"rocket", "Binaries/Win64", false, {".asi"}},
    };
    return table;
}

Json scan(platform::Platform& platform, std::string_view id, const std::optional<std::string>& installation,
          const std::optional<std::string>& settings_file) {
    Json items = Json::array();
    if (id == "minecraft") {
        if (!installation || installation->empty()) return Json{{"items", items}, {"limited", true}, {"scope", MINECRAFT_SCOPE}};
        const Json found = sodium_options::inventory(platform, *installation, true);
        for (const auto& mod : found.at("mods")) {
            items.push_back(Json{{"name", mod.at("name")}, {"id", mod.at("id")}, {"version", mod.at("version")}});
        }
        return Json{{"items", items}, {"limited", found.at("limited")}, {"scope", MINECRAFT_SCOPE}};
    }
    bool limited = false;
    const auto answer = [&] { return Json{{"items", items}, {"limited", limited}, {"scope", FOLDER_SCOPE}}; };
    std::vector<std::string> bases;
    if (installation && !installation->empty()) bases.push_back(*installation);
    if (id == "sims4" && settings_file && !path::parent(*settings_file).empty())
        bases.push_back(path::parent(*settings_file));
    auto& fs = platform.fs();
    const double deadline = platform.clock().monotonic() + SECONDS;
    std::size_t visited = 0;
    std::set<std::string> seen;
    for (const auto& base : bases) {
        for (const auto& row : locations()) {
            if (row.id != id) continue;
            const std::string folder = game_version::join_relative(base, row.folder);
            platform::DirListing listing;
            try {
                // An absent folder is the ordinary case and leaves limited alone; asking first
                // keeps it from being counted as a failure by the checks below.
                const auto st = fs.stat_nofollow(folder);
                if (!st.exists) continue;
                storage::validate_chain(fs, folder);
                if (!st.is_directory) continue;
                // The one extra entry reveals that the budget is exceeded. With 150 entries
                // already visited this asks for 51, and the 51st becomes visit 201, which ends the
                // scan.
                listing = fs.list(folder, MAX_ENTRIES + 1 - visited);
            } catch (const std::exception&) {
                limited = true;
                continue;
            }
            for (const auto& entry : listing.entries) {
                ++visited;
                if (visited > MAX_ENTRIES || platform.clock().monotonic() > deadline) {
                    limited = true;
                    return answer();
                }
                if (entry.is_reparse) {
                    limited = true;
                    continue;
                }
                // Names are compared whole and exactly, across folders and bases, so a mod present
                // in two of them is listed once, from the first. The cut to MAX_NAME_CHARACTERS
                // comes afterwards.
                const bool counts = entry.is_directory ? row.folders : accepted_file(row, entry.name);
                if (!counts || !seen.insert(entry.name).second) continue;
                items.push_back(Json{{"name", text::cut_characters(entry.name, MAX_NAME_CHARACTERS)}, {"id", nullptr}, {"version", nullptr}});
            }
        }
    }
    return answer();
}

}  // namespace velqora::services::game_mod_inventory
