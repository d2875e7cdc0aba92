/*
 * Marks the analysis rows that suit the machine's condition. select collects wanted ids from the
 * tier, memory load, context and profile, then removes those the profile preserves or that lack
 * the setting they depend on, and finally copies the rows, raising the recommendation flags on the
 * eligible ones. The removals must follow the additions, or a preserved id could come back.
 * Incomplete hardware leaves the wanted set empty, so the rows return unchanged.
 */
#include "velqora/services/analysis/diagnostic_selection.hpp"

#include <set>
#include <string>
#include <string_view>

#include "velqora/services/tuning/game_profiles.hpp"
#include "velqora/services/tuning/task_tuning.hpp"

namespace velqora::services::diagnostic_selection {

namespace {

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool flag(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && jsonutil::is_exactly_true(*value);
}

std::string text_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool low_ram(const Json& context) {
    const Json* ram = member(context, "ram_bytes");
    if (ram == nullptr || !ram->is_number() || ram->is_boolean()) return false;
    const double bytes = ram->get<double>();
    // A zero or negative amount means unknown, not low; exactly LOW_RAM_BYTES still counts as low.
    return bytes > 0 && bytes <= static_cast<double>(LOW_RAM_BYTES);
}

// Whether the rows offer the memory saver itself, whose savings level means nothing without it.
bool memory_saver_usable(const Json& rows) {
    if (!rows.is_array()) return false;
    for (const auto& row : rows) {
        if (text_of(row, "id") != "chrome_memory_saver") continue;
        const std::string status = text_of(row, "status");
        // A row in another status does not end the search, so a later duplicate can still qualify.
        if (status == "ready" || status == "already") return true;
    }
    return false;
}

template <class Set>
void add_all(std::set<std::string, std::less<>>& wanted, const Set& items) {
    for (auto item : items) wanted.emplace(item);
}

// The order decides for an id in several sets: distractions come first, then memory, and whatever
// remains is given the visual reason.
const char* reason_for(std::string_view id) {
    if (DISTRACTIONS.contains(id)) return DISTRACTIONS_REASON;
    if (BROWSER_BACKGROUND.contains(id) || MEMORY.contains(id)) return MEMORY_REASON;
    return VISUAL_REASON;
}

}  // namespace

bool hardware_complete(const Json& hardware) {
    if (!flag(hardware, "classified")) return false;
    const Json* missing = member(hardware, "missing");
    // Absent, null and an empty array all mean nothing is missing; a value of another type counts
    // as incomplete.
    return missing == nullptr || missing->is_null() || (missing->is_array() && missing->empty());
}

Json select(const Json& rows, const Json& hardware, const Json& context, const Json& load, const Json& profile) {
    const std::string tier = text_of(hardware, "tier");
    const bool complete = hardware_complete(hardware);
    const bool pressure = flag(load, "ram_pressure") || flag(load, "memory_pressure");
    // Completeness gates every cause: a complete "medio" machine under ram_pressure is limited,
    // but the same machine with a non-empty `missing` list is not.
    const bool limited = complete && (tier == "fraco" || pressure || low_ram(context));
    const bool live = flag(context, "live_active");
    const std::string profile_id = profile.is_string() ? profile.get<std::string>() : std::string();

    std::set<std::string, std::less<>> wanted;
    if (complete) add_all(wanted, DISTRACTIONS);
    if (complete && tier == "fraco") {
        add_all(wanted, task_tuning::VISUAL);
    } else if (complete && tier == "medio" && MEDIUM_VISUAL_PROFILES.contains(profile_id)) {
        add_all(wanted, MEDIUM_VISUAL);
    }
    // A live session or the esports profile withholds the browser and memory rows even on a
    // limited machine.
    if (limited && !live && profile_id != "esports") {
        add_all(wanted, BROWSER_BACKGROUND);
        add_all(wanted, MEMORY);
    }
    if (const auto* preserved = game_profiles::PROFILE_PRESERVED.find(profile_id)) {
        for (auto id : *preserved) wanted.erase(std::string(id));
    }
    // Has to come after MEMORY is added, so that the savings level is not recommended without a
    // usable saver.
    if (!memory_saver_usable(rows)) wanted.erase("chrome_memory_savings");

    Json out = Json::array();
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        // Every row is copied in its original order; an ineligible one keeps whatever flags it
        // arrived with, including an earlier recommendation.
        Json copy = row;
        const std::string id = text_of(row, "id");
        // Being wanted is not enough: the row must be ready and need no administrator, restart or
        // manual step, and session and service rows are excluded by their id prefix.
        const bool eligible = wanted.contains(id) && text_of(row, "status") == "ready" && !flag(row, "manual_only") &&
                              !flag(row, "experimental") && !flag(row, "requires_admin") &&
                              !flag(row, "restart_required") && !starts_with(id, "session:") &&
                              !starts_with(id, "service:");
        if (eligible && copy.is_object()) {
            copy["recommended"] = true;
            copy["default_enabled"] = true;
            // automatic_selection reads this flag in chosen_by_rule, and the true
            // `default_enabled` set beside it keeps that module's veto from dropping the row.
            copy["diagnostic_preselected"] = true;
            copy["recommendation_reason"] = reason_for(id);
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace velqora::services::diagnostic_selection
