/*
 * Counts which adjustments are ready, already applied, pending or unavailable, and gathers the
 * counts into one JSON summary. Each reading comes through the callbacks in Sources: inventory
 * takes the Windows rows first, then the profile counts, the game and program groups and the
 * restoration state, publishing the growing list of areas on the way. A failure in one of the
 * later readings is caught and leaves a reduced result, while InventorySuperseded is passed on to
 * the caller. windows_fallback builds a smaller summary from the Windows rows alone.
 */
#include "velqora/services/game_config/compatibility_inventory.hpp"

#include <array>
#include <limits>
#include <utility>

#include "velqora/base/logging.hpp"
#include "velqora/services/tuning/game_profiles.hpp"

namespace velqora::services::compatibility_inventory {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.overview"); }

// The underscore is part of each prefix, so an id must continue after the browser's name: "edge_x"
// matches and "edgex" does not.
constexpr std::array<std::string_view, 4> BROWSER_PREFIXES = {"chrome_", "edge_", "firefox_", "brave_"};
constexpr std::array<std::string_view, 3> PROFILES = {"competitive", "balanced", "story"};
constexpr std::string_view UNCONFIRMED = "Compatibilidade não confirmada.";

// A flag that is set: exactly true.
bool set(const Json& row, const char* key) {
    const auto it = row.find(key);
    // A missing key, null, the number 1 and the text "true" all count as not set.
    return it != row.end() && *it == Json(true);
}

// `available`, `changed` and `default_enabled` count as true unless they are exactly false.
bool not_false(const Json& row, const char* key) {
    const auto it = row.find(key);
    // The default is the opposite of `set`: a missing key, null or 0 passes, and only a literal
    // false fails.
    return it == row.end() || *it != Json(false);
}

// The row's status; nothing when it has no text status.
std::optional<std::string> status_of(const Json& row) {
    const auto it = row.find("status");
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Group rows may carry no status and then count as ready; "already" and "pending" do not.
// default_count is stricter and demands the text "ready".
bool ready_or_missing(const Json& row) {
    const auto status = status_of(row);
    return !status || *status == "ready";
}

bool usable(const Json& row) { return not_false(row, "available") && not_false(row, "changed"); }

// An empty string is treated like a missing one, so a row with a blank title still gets the
// fallback.
std::string text_or(const Json& row, const char* key, std::string fallback) {
    const auto it = row.find(key);
    if (it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    return fallback;
}

std::string row_id(const Json& row) { return text_or(row, "id", ""); }

std::int64_t whole_or(const Json& object, const char* key, std::int64_t fallback) {
    const auto it = object.find(key);
    return it != object.end() && jsonutil::is_whole(*it) ? it->get<std::int64_t>() : fallback;
}

// Returns a copy, and an empty array when the key is missing or holds something else, so callers
// can loop without checking.
Json rows_of(const Json& group, const char* key) {
    const auto it = group.find(key);
    return it != group.end() && it->is_array() ? *it : Json::array();
}

// A row without a text status matches nothing here, whereas availability counts it as unavailable.
std::int64_t count_status(const Json& rows, std::string_view status) {
    std::int64_t n = 0;
    for (const auto& row : rows) {
        const auto s = status_of(row);
        if (s && *s == status) ++n;
    }
    return n;
}

Json area_of(std::string_view id, std::string_view title, const Json& rows) {
    Json summary = availability(rows);
    // Unavailable rows stay out of `compatible`: 5 ready, 3 already, 1 pending and 2 unavailable
    // give 9. The sum is taken before `summary` is moved into the area.
    const std::int64_t compatible =
        summary["ready"].get<std::int64_t>() + summary["already"].get<std::int64_t>() + summary["pending"].get<std::int64_t>();
    Json area = Json::object();
    area["id"] = id;
    area["title"] = title;
    area["installed"] = true;
    area["availability"] = std::move(summary);
    area["compatible"] = compatible;
    area["remaining"] = default_count(rows);
    return area;
}

std::int64_t sum_of(const Json& areas, const char* key) {
    std::int64_t n = 0;
    for (const auto& area : areas) n += whole_or(area, key, 0);
    return n;
}

// The hook returns nothing, so the only way it can stop the run is to throw.
void check(const Sources& sources) {
    if (sources.check) sources.check();
}

void publish(const Sources& sources, const Json& areas, std::string_view scope) {
    if (sources.publish) sources.publish(areas, scope);
}

Json analysed_rows(const Sources& sources) {
    // Minus infinity makes the first difference infinite, so the first progress report is
    // published at once. The callback holds this variable by reference, so windows_rows must not
    // keep it after returning.
    double last = -std::numeric_limits<double>::infinity();
    return sources.windows_rows([&](const Json& rows) {
        check(sources);
        const double now = sources.monotonic ? sources.monotonic() : 0.0;
        // The check above runs on every report, ahead of this throttle, so a stop request is
        // noticed even when nothing is published.
        if (now - last < PUBLISH_INTERVAL_S) return;
        last = now;
        publish(sources, windows_areas(rows), PROGRESS_WINDOWS);
    });
}

}  // namespace

bool browser_row(std::string_view id) {
    for (const auto prefix : BROWSER_PREFIXES) {
        if (id.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

Json availability(const Json& rows) {
    std::int64_t ready = 0;
    std::int64_t already = 0;
    std::int64_t pending = 0;
    std::int64_t unavailable = 0;
    Json reasons = Json::array();
    for (const auto& row : rows) {
        const auto status = status_of(row);
        // Comparing an empty optional with text gives false, so a row without a status falls
        // through to the last branch. Unknown statuses end there too, and `reasons` gets one entry
        // per unavailable row.
        if (status == "ready") {
            ++ready;
        } else if (status == "already") {
            ++already;
        } else if (status == "pending") {
            ++pending;
        } else {
            ++unavailable;
            reasons.push_back(Json{{"title", text_or(row, "title", text_or(row, "id", "Ajuste"))},
                                   {"message", text_or(row, "message", std::string(UNCONFIRMED))}});
        }
    }
    return Json{{"ready", ready},       {"already", already}, {"pending", pending},
                {"unavailable", unavailable}, {"reasons", std::move(reasons)}};
}

std::int64_t default_count(const Json& rows) {
    std::int64_t n = 0;
    for (const auto& row : rows) {
        // Counts what a default run would take. Experimental rows and rows needing administrator
        // rights are excluded here, though batch_ready_count does not look at those flags.
        if (SESSION_ONLY.contains(row_id(row)) || status_of(row) != "ready" || !usable(row) ||
            !not_false(row, "default_enabled") || set(row, "manual_only") || set(row, "experimental") ||
            set(row, "requires_admin")) {
            continue;
        }
        ++n;
    }
    return n;
}

std::int64_t batch_ready_count(const Json& rows) {
    std::int64_t n = 0;
    for (const auto& row : rows) {
        if (ready_or_missing(row) && usable(row) && !set(row, "manual_only") && not_false(row, "default_enabled")) ++n;
    }
    return n;
}

std::int64_t manual_ready_count(const Json& rows) {
    std::int64_t n = 0;
    for (const auto& row : rows) {
        // Requires the flag that batch_ready_count rejects, so no row is counted by both. A row
        // with `default_enabled` false and no `manual_only` is counted by neither.
        if (ready_or_missing(row) && usable(row) && set(row, "manual_only")) ++n;
    }
    return n;
}

Json windows_areas(const Json& rows) {
    Json windows = Json::array();
    Json browsers = Json::array();
    // A row without an id has no browser prefix and goes to Windows. Both areas are returned even
    // when one is empty.
    for (const auto& row : rows) (browser_row(row_id(row)) ? browsers : windows).push_back(row);
    return Json::array({area_of("windows", "Windows", windows), area_of("browsers", "Navegadores", browsers)});
}

Json group_area(const Json& group, const Json& windows_rows, const Json& program_settings) {
    const Json rows = rows_of(group, "rows");
    const std::string id = text_or(group, "game", "");
    const std::string state = text_or(group, "availability", "");
    Json area = Json::object();
    area["id"] = id;
    area["title"] = text_or(group, "title", id);
    area["installed"] = true;
    // A whole `recognized_count` from the group wins over the number of rows listed.
    area["compatible"] = whole_or(group, "recognized_count", static_cast<std::int64_t>(rows.size()));
    area["remaining"] = batch_ready_count(rows);
    area["manual_available"] = manual_ready_count(rows);
    area["configuration_state"] = state == "running" ? std::string("blocked") : state;
    area["blocked_count"] = whole_or(group, "blocked_count", 0);
    area["blocked_reason"] = group.contains("message") ? group["message"] : Json("");
    if (id.rfind("work_", 0) == 0) {
        Json shared = Json::array();
        for (const auto& row : windows_rows) {
            const std::string rid = row_id(row);
            bool named = false;
            for (const auto& setting : program_settings) named = named || setting == Json(rid);
            const auto status = status_of(row);
            // A row is shared only if the program names its id and its status is one of these
            // three; unavailable rows are dropped even when named.
            if (named && (status == "ready" || status == "already" || status == "pending")) shared.push_back(row);
        }
        const std::int64_t shared_count = static_cast<std::int64_t>(shared.size());
        area["shared_windows"] = shared_count;
        area["native_controls"] = area["compatible"];
        // The shared rows are already counted in the Windows or browser area, so they go into the
        // profile figures only. With 4 remaining and 2 shared defaults this is 6, while
        // `remaining`, which inventory sums, stays 4.
        area["profile_remaining"] = area["remaining"].get<std::int64_t>() + default_count(shared);
        area["profile_compatible"] = area["compatible"].get<std::int64_t>() + shared_count;
    }
    return area;
}

Json inventory(const Sources& sources) {
    // 1.
    check(sources);
    // 2, 3.
    const Json rows = analysed_rows(sources);
    // Recomputed from the final rows, because the throttle may have skipped the last progress
    // reports.
    Json areas = windows_areas(rows);
    publish(sources, areas, PROGRESS_WINDOWS_DONE);

    // 4. Profile counts.
    Json profile_counts = Json::object();
    try {
        const Json context = sources.profile_context ? sources.profile_context() : Json::object();
        // Filled aside and moved out only when every profile succeeded, so a failure leaves
        // `profile_counts` empty instead of half filled. That failure is logged but does not set
        // `partial`.
        Json counted = Json::object();
        for (const auto profile : PROFILES) {
            counted[std::string(profile)] =
                default_count(game_profiles::profile_rows(rows, game_profiles::profile_for(Json(profile)), context));
        }
        profile_counts = std::move(counted);
    } catch (const InventorySuperseded&) {
        // Handlers are tried in order, so this one must stay ahead of the broad one below, which
        // would reduce a superseded run to a warning.
        throw;
    } catch (const std::exception& e) {
        log()->warn("{} ({})", PROFILE_COUNTS_FAILED, e.what());
    }

    // 5. Games and programs.
    bool partial = false;
    Json discovery_errors = Json::array();
    Json programs = Json::object();
    std::int64_t group_manual = 0;
    check(sources);
    if (sources.batch) {
        try {
            const Json batch = sources.batch();
            if (const auto it = batch.find("warning"); it != batch.end() && it->is_string()) {
                discovery_errors.push_back(*it);
                partial = true;
            }
            for (const auto& group : rows_of(batch, "games")) {
                const std::string id = text_or(group, "game", "");
                Json settings = Json::array();
                if (id.rfind("work_", 0) == 0) {
                    // "work_" has five characters, so "work_abc" is stored under "abc". Other
                    // groups keep an empty `settings` and share no Windows rows.
                    programs[id.substr(5)] = Json{{"state", "installed"}};
                    if (sources.program_settings) settings = sources.program_settings(id.substr(5));
                }
                Json area = group_area(group, rows, settings);
                // Has to be read before the area is moved into the list.
                group_manual += area["manual_available"].get<std::int64_t>();
                if (group.value("availability", Json()) == Json("unconfirmed")) partial = true;
                areas.push_back(std::move(area));
                publish(sources, areas, PROGRESS_GAMES);
            }
        } catch (const InventorySuperseded&) {
            throw;
        } catch (const std::exception& e) {
            // Areas added before the failure stay in the result, which is marked partial.
            log()->error("{} ({})", BATCH_FAILED, e.what());
            partial = true;
            discovery_errors.push_back(BATCH_INCOMPLETE);
        }
    }

    // 6.
    check(sources);

    // 7. Restoration: the warnings of this reading only.
    Json registered = nullptr;
    Json restoration_warnings = Json::array();
    try {
        // A missing source takes the same path as a failed reading. `registered` then stays null,
        // which is distinct from a count of 0.
        if (!sources.restoration) throw std::runtime_error("no restoration source");
        Sources::Restoration reading = sources.restoration();
        registered = reading.count;
        restoration_warnings = std::move(reading.warnings);
        if (!restoration_warnings.empty()) partial = true;
    } catch (const InventorySuperseded&) {
        throw;
    } catch (const std::exception&) {
        registered = nullptr;
        partial = true;
        restoration_warnings = Json::array({Json{{"owner", RESTORATION_OWNER}, {"message", RESTORATION_UNREAD}}});
    }

    // 8.
    const std::int64_t ready_rows = count_status(rows, "ready");
    const std::int64_t ready = default_count(rows);
    Json out = Json::object();
    out["total"] = sources.total;
    // Both sums need `areas` intact, so they come before it is moved into the output. They span
    // all areas, whereas `ready` and `already` cover the Windows rows only.
    out["remaining"] = sum_of(areas, "remaining");
    out["compatible"] = sum_of(areas, "compatible");
    out["ready"] = ready;
    // Ready Windows rows that default_count left out, for whatever reason, plus the groups' manual
    // rows: 10 ready, 7 default and 2 manual give 5. The difference cannot be negative because
    // default_count accepts only ready rows.
    out["manual_available"] = ready_rows - ready + group_manual;
    out["already"] = count_status(rows, "already");
    out["registered"] = std::move(registered);
    out["areas"] = std::move(areas);
    out["programs"] = std::move(programs);
    out["partial"] = partial;
    out["scope"] = SCOPE;
    out["note"] = std::string(NOTE) + (partial ? std::string(NOTE_PARTIAL) : std::string());
    out["profile_counts"] = std::move(profile_counts);
    out["restoration_warnings"] = std::move(restoration_warnings);
    out["discovery_errors"] = std::move(discovery_errors);
    out["last_restore"] = sources.last_restore;
    return out;
}

Json windows_fallback(const Sources& sources) {
    // The progress callback does nothing, so no areas are published and no check runs from here.
    // An exception from windows_rows reaches the caller.
    const Json rows = sources.windows_rows([](const Json&) {});
    Json areas = windows_areas(rows);
    Json out = Json::object();
    out["total"] = sources.total;
    out["remaining"] = sum_of(areas, "remaining");
    out["compatible"] = sum_of(areas, "compatible");
    // Restoration is not read on this path, so the count is null and `partial` is always true.
    out["registered"] = nullptr;
    out["partial"] = true;
    out["areas"] = std::move(areas);
    out["programs"] = Json::object();
    out["scope"] = FALLBACK_SCOPE;
    out["note"] = FALLBACK_NOTE;
    return out;
}

}  // namespace velqora::services::compatibility_inventory
