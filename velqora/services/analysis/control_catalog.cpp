/*
 * Counts the controls in the constant tables of the other services. counts tallies the Windows and
 * session tables, appends one record per area, then walks the finished list for the totals, so a
 * new area reaches `total` by itself but reaches `game_total` or `work_total` only if its id is
 * recognised. analysis_rows adds up tables separately and with looser filters, so its result need
 * not equal `total`.
 */
#include "velqora/services/analysis/control_catalog.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/compatibility_inventory.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_config/roblox_options.hpp"
#include "velqora/services/game_config/sodium_options.hpp"
#include "velqora/services/game_session/game_services.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"

namespace velqora::services::control_catalog {

namespace {

// Session rows another area counts, or that a game session always takes.
constexpr std::array<std::string_view, 2> SESSION_NOT_OPTIONAL = {"foreground", "mmcss_games"};
// The areas of the games besides the INI games'.
constexpr std::array<std::string_view, 4> GAME_AREAS = {"minecraft", "sodium", "roblox", "robloxflags"};

// An INI game the catalogue still offers: neither withdrawn nor the retired Bedrock adapter.
bool supported_ini_game(std::string_view id) {
    return id != "bedrock" && !unreal_game_catalog::REMOVED_GAMES.contains(id);
}

bool listed(std::string_view name, const auto& list) {
    for (const auto item : list) {
        if (item == name) return true;
    }
    return false;
}

// The prefix lengths 5 and 7 must match "work_" and "native_"; an id shorter than the prefix
// simply compares unequal.
bool work_area(std::string_view id) {
    return id.substr(0, 5) == "work_" || id.substr(0, 7) == "native_" || id == "vscode_settings";
}

Json area(std::string_view id, std::string_view title, std::int64_t count) {
    return Json{{"id", id}, {"title", title}, {"count", count}};
}

}  // namespace

Json counts() {
    std::int64_t windows = 0;
    std::int64_t windows_only = 0;
    std::int64_t browsers = 0;
    for (const auto& spec : user_adjustments::SPECS()) {
        // Skipping the withdrawn entry before any increment keeps it out of all three counters.
        if (spec.name == user_adjustments::WITHDRAWN) continue;
        ++windows;
        // The conditional yields one of the two counters itself, not a copy, so exactly one grows
        // and `windows` stays equal to `browsers` plus `windows_only`.
        ++(compatibility_inventory::browser_row(spec.name) ? browsers : windows_only);
    }
    std::int64_t session_optional = 0;
    for (const auto& [key, row] : session_tweaks::SPECS()) {
        // A row without `network_only` counts as not network-only. Keys that the choice catalogue
        // knows are left out here because that catalogue has its own area below.
        if (row.value("network_only", false) || listed(key, SESSION_NOT_OPTIONAL) || windows_choice_catalog::find(key)) {
            continue;
        }
        ++session_optional;
    }

    Json areas = Json::array();
    areas.push_back(area("windows", "Windows e navegadores", windows));
    areas.push_back(area("minecraft", "Minecraft Java", static_cast<std::int64_t>(minecraft_options::TITLES.size())));
    areas.push_back(area("sodium", "Minecraft · Sodium", static_cast<std::int64_t>(sodium_options::ALL_FIELDS.size())));
    areas.push_back(area("roblox", "Roblox · preferências básicas", static_cast<std::int64_t>(roblox_options::FIELDS.size())));
    std::int64_t ini_titles = 0;
    std::int64_t ini_fields = 0;
    // Each offered INI game adds an area, a title and its number of keys: two games with 12 and 8
    // keys give 2 titles and 20 fields.
    for (const auto& [id, keys] : adapter_catalog::SPECS) {
        if (!supported_ini_game(id)) continue;
        const auto count = static_cast<std::int64_t>(keys.size());
        areas.push_back(area(id, adapter_catalog::NAMES.at(id), count));
        ++ini_titles;
        ini_fields += count;
    }
    // Roblox's advanced graphics: an INI adapter of a withdrawn id, counted in an area of its own.
    if (adapter_catalog::SPECS.contains("robloxflags")) {
        // This area adds to the totals but not to ini_titles or ini_fields, which are closed by
        // now.
        areas.push_back(area("robloxflags", adapter_catalog::NAMES.at("robloxflags"),
                             static_cast<std::int64_t>(adapter_catalog::SPECS.at("robloxflags").size())));
    }
    areas.push_back(area("gaming_services", "Serviços opcionais · parada temporária",
                         static_cast<std::int64_t>(game_services::SERVICES.size())));
    areas.push_back(area("gaming_session_optional", "Sessão de jogo · controles opcionais", session_optional));
    areas.push_back(area("windows_optional_system", "Windows · escolhas manuais do sistema",
                         static_cast<std::int64_t>(windows_choice_catalog::offered_count())));

    std::int64_t total = 0;
    std::int64_t game_total = 0;
    std::int64_t work_total = 0;
    // The totals come from the list itself, so it must be complete before this loop and may be
    // moved into the result only after it.
    for (const auto& a : areas) {
        const auto count = a["count"].get<std::int64_t>();
        // A reference into the area's record, valid because the loop leaves the list unchanged.
        const auto& id = a["id"].get_ref<const std::string&>();
        total += count;
        // GAME_AREAS names the game areas that the INI test may not recognise, such as
        // robloxflags. The two tests are joined by an or, so an area that passes both is still
        // added once.
        if (listed(id, GAME_AREAS) || (adapter_catalog::SPECS.contains(id) && supported_ini_game(id))) game_total += count;
        // Tested apart from the game check, so an area that satisfied both would enter both
        // subtotals.
        if (work_area(id)) work_total += count;
    }

    Json out = Json::object();
    out["areas"] = std::move(areas);
    out["total"] = total;
    out["game_total"] = game_total;
    // Minecraft Java and Roblox beside the INI games.
    out["game_titles"] = ini_titles + 2;
    out["game_ini_fields"] = ini_fields;
    out["minecraft_java_fields"] = static_cast<std::int64_t>(minecraft_options::TITLES.size());
    out["sodium_fields"] = static_cast<std::int64_t>(sodium_options::ALL_FIELDS.size());
    out["windows_preferences"] = windows;
    out["work_total"] = work_total;
    out["guided_controls"] = 0;
    // Reads the size of the bedrock entry, which supported_ini_game keeps out of the areas; the
    // entry therefore has to stay in SPECS although it is no longer offered.
    out["archived_legacy_controls"] = static_cast<std::int64_t>(adapter_catalog::SPECS.at("bedrock").size());
    out["windows_only"] = windows_only;
    out["browser_controls"] = browsers;
    out["note"] = NOTE;
    return out;
}

// Unlike counts, this keeps the withdrawn adjustment, the SESSION_NOT_OPTIONAL rows and the
// session keys shared with the choice catalogue; only network-only session rows are dropped.
std::size_t analysis_rows() {
    std::size_t session = 0;
    for (const auto& [key, row] : session_tweaks::SPECS()) {
        if (!row.value("network_only", false)) ++session;
    }
    return user_adjustments::SPECS().size() + session + session_tweaks::MANUAL().size() + game_services::SERVICES.size();
}

}  // namespace velqora::services::control_catalog
