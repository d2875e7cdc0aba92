/*
 * Picks the rows to preselect, in two independent passes over JSON supplied by the caller. windows
 * sorts analysis rows by status, lets chosen_by_rule judge the ready ones, applies the vetoes, and
 * returns the selected ids beside records of the preserved rows. batch derives a tier and a video
 * memory budget from the inventory, then walks the groups and emits "game:key" strings. Fields are
 * read through helpers that turn a missing or mistyped value into null, false or an empty string,
 * so malformed input mostly means "not chosen".
 */
#include "velqora/services/analysis/automatic_selection.hpp"

#include <string>
#include <string_view>

#include "velqora/base/text.hpp"
#include "velqora/services/analysis/diagnostic_selection.hpp"
#include "velqora/services/diagnostics/gpu_memory.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/tuning/task_tuning.hpp"

namespace velqora::services::automatic_selection {

namespace {

// The pointer refers into `object`, so it must not outlive it; null covers both a missing key and
// a value that is no object.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool flag(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && jsonutil::is_exactly_true(*value);
}

// Not the opposite of flag: a missing key makes both false, which lets callers treat an absent
// `plugged` or `available` as unknown instead of as a no.
bool exactly_false(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_boolean() && !value->get<bool>();
}

std::string text_of(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A missing id or title becomes null, so every preserved record has the same four fields.
Json preserved_row(const Json& row, const char* status, const std::string& message) {
    Json out = Json::object();
    out["id"] = member(row, "id") ? row["id"] : Json(nullptr);
    out["title"] = member(row, "title") ? row["title"] : Json(nullptr);
    out["status"] = status;
    out["message"] = message;
    return out;
}

// Whether a ready row is chosen, by the first rule that applies to it.
bool chosen_by_rule(const Json& row, const std::string& id, bool complete, const std::string& tier,
                    const Json& context) {
    // On complete hardware this rule is final for visual ids: with tier "medio",
    // "window_animation" is chosen and a visual id outside MEDIUM_VISUAL is not, even when its row
    // is recommended. With incomplete hardware the id falls through to the later rules.
    if (complete && task_tuning::VISUAL.contains(id)) {
        return tier == "fraco" || (tier == "medio" && MEDIUM_VISUAL.contains(id));
    }
    // Must stay ahead of the DIAGNOSTIC test, since an explicit preselection wins over that
    // exclusion.
    if (flag(row, "diagnostic_preselected")) return true;
    if (DIAGNOSTIC.contains(id)) return false;
    // An unknown power state counts as plugged in, so these rows need an explicit `plugged:
    // false`.
    if (BATTERY_ONLY.contains(id)) return exactly_false(context, "plugged");
    if (id == "game_mode") return flag(context, "capture_confirmed") && !flag(context, "live_active") && complete;
    return flag(row, "recommended") && !flag(row, "manual_only") && !flag(row, "optional");
}

bool personal_key(const std::string& key) {
    // Folding first lets the lower-case parts match any spelling: "FrameRateLimit" becomes
    // "frameratelimit", which contains "framerate".
    const std::string folded = text::fold_ascii(key);
    for (auto part : PERSONAL_PARTS) {
        if (folded.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

Json windows(const Json& rows, const Json& hardware, const Json& context) {
    const bool complete = diagnostic_selection::hardware_complete(hardware);
    const std::string tier = text_of(hardware, "tier");
    Json selected = Json::array();
    Json preserved = Json::array();
    if (rows.is_array()) {
        for (const auto& row : rows) {
            const std::string status = text_of(row, "status");
            // Rows that are not ready are never selected, and one with an unrecognised status
            // appears in neither list.
            if (status != "ready") {
                if (status == "already") {
                    preserved.push_back(preserved_row(row, "already", ALREADY_MESSAGE));
                } else if (status == "pending" || status == "unavailable") {
                    const std::string message = text_of(row, "message");
                    preserved.push_back(preserved_row(row, "not_run", message.empty() ? NOT_RUN_MESSAGE : message));
                }
                continue;
            }
            const std::string id = text_of(row, "id");
            bool chosen = chosen_by_rule(row, id, complete, tier, context);
            // These vetoes run after the rules, so they override even a diagnostic preselection.
            // Only game_mode may be experimental and still be chosen.
            if (exactly_false(row, "default_enabled") || flag(row, "manual_only") ||
                (flag(row, "experimental") && id != "game_mode")) {
                chosen = false;
            }
            if (chosen) {
                selected.push_back(row["id"]);
            } else {
                preserved.push_back(preserved_row(row, "not_run", PRESERVED_MESSAGE));
            }
        }
    }
    Json out = Json::object();
    out["selected"] = std::move(selected);
    out["preserved"] = std::move(preserved);
    out["requires_consent"] = true;
    out["measured_gain"] = false;
    return out;
}

Json batch(const Json& groups, const Json& hardware) {
    // `hardware` is the raw inventory here, not the tier record that windows receives, so the tier
    // is derived first and the completeness test below runs on the derived record.
    const Json tier = minecraft_options::hardware_profile(hardware);
    const bool classified = flag(tier, "classified");
    const bool weak = classified && text_of(tier, "tier") == "fraco";
    const auto budget = gpu_memory::dedicated_budget(hardware);
    // An unknown budget never counts as low, while exactly 4294967296 bytes does.
    const bool low_video_memory = diagnostic_selection::hardware_complete(tier) && budget.has_value() &&
                                  *budget <= LOW_VIDEO_MEMORY_BYTES;

    Json out = Json::array();
    if (!groups.is_array()) return out;
    for (const auto& group : groups) {
        const std::string game = text_of(group, "game");
        const Json* rows = member(group, "rows");
        if (game.empty() || rows == nullptr || !rows->is_array()) continue;
        const bool work = starts_with(game, "work_");
        // Dropping the five characters of "work_" leaves the program's name, so "work_editor"
        // looks up "editor"; a program without candidates gives null and gets nothing preselected.
        const auto* candidates = work ? task_tuning::NATIVE_CANDIDATES.find(std::string_view(game).substr(5)) : nullptr;
        for (const auto& row : *rows) {
            const std::string key = text_of(row, "id");
            // Only an explicit false excludes a row here; one without `available` or `changed`
            // stays in the running.
            if (key.empty() || exactly_false(row, "available") || exactly_false(row, "changed") ||
                flag(row, "manual_only")) {
                continue;
            }
            bool chosen = false;
            if (work) {
                // The key splits at its first slash: "native/a/b" gives scope "native" and field
                // "a/b". A key without a slash is never chosen for a work program.
                const auto slash = key.find('/');
                if (weak && candidates != nullptr && slash != std::string::npos) {
                    const std::string_view scope = std::string_view(key).substr(0, slash);
                    const std::string_view field = std::string_view(key).substr(slash + 1);
                    if (scope == "native" || scope == "vscode") {
                        for (auto candidate : *candidates) chosen = chosen || candidate == field;
                    }
                }
            } else if (!personal_key(key) && !starts_with(key, "advanced:")) {
                // On a weak machine a row need only be not optional; elsewhere it must be
                // recommended, or be a texture key on a low-memory adapter. TEXTURE_KEYS is
                // matched against the key as written, without folding.
                chosen = flag(row, "recommended") || (weak && !flag(row, "optional")) ||
                         (low_video_memory && TEXTURE_KEYS.contains(key));
            }
            if (chosen) out.push_back(game + ":" + key);
        }
    }
    return out;
}

}  // namespace velqora::services::automatic_selection
