/*
 * Decides, without reading or changing the system, which snapshots of a Windows choice are well
 * formed, what applying a choice turns one into, and how a state found later relates to a recorded
 * original and target. The catalogue row of a key selects the rule for its kind. The comparisons
 * and the target computation validate their snapshots first, and that is why they can index
 * members and loop by position without further checks. The one piece of shared state is the System
 * Protection consent, a deadline behind a mutex that callers compare with their own clock reading.
 */
#include "velqora/services/tuning/windows_choices.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::windows_choices {

namespace {

namespace wcc = windows_choice_catalog;
using wcc::Kind;

// A SHA-256 digest has 32 bytes, written as two hexadecimal digits each.
constexpr std::size_t HASH_DIGITS = 64;

bool same(const Json& a, const Json& b) { return journal::same_value(a, b); }

// An object with exactly these members.
bool members_are(const Json& value, std::initializer_list<const char*> names) {
    // Equal counts plus every name present leave no room for an extra member, so an object with an
    // unknown field is refused.
    if (!value.is_object() || value.size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](const char* n) { return value.contains(n); });
}

// A whole number (never true, never 1.0) among `allowed`.
bool recognised(const Json& v, const std::vector<Json>& allowed) {
    // Null gets past the integer test because the list below decides whether absence is a
    // recognised state for this field.
    if (!v.is_null() && !jsonutil::integer_of(v)) return false;
    return std::any_of(allowed.begin(), allowed.end(), [&](const Json& a) { return same(a, v); });
}

bool valid_registry(const wcc::Row& row, const Json& value) {
    if (!members_are(value, {"values"})) return false;
    const Json& values = value["values"];
    // Values carry no names; position i belongs to field i of the row, so a missing or extra item
    // would shift their meaning.
    if (!values.is_array() || values.size() != row.fields.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!recognised(values[i], row.fields[i].values)) return false;
    }
    return true;
}

bool valid_services(const wcc::Row& row, const Json& value) {
    if (!members_are(value, {"services"})) return false;
    const Json& services = value["services"];
    // There may be fewer entries than the row names, as services that are not installed are left
    // out, but an empty list identifies nothing.
    if (!services.is_array() || services.empty() || services.size() > row.names.size()) return false;
    std::ptrdiff_t last = -1;  // names in catalogue order, so without repeats
    for (const auto& s : services) {
        if (!members_are(s, {"name", "start", "delayed", "running"}) || !s["name"].is_string()) return false;
        const auto it = std::find(row.names.begin(), row.names.end(), s["name"].get<std::string>());
        // For a row naming A, B, C, the list A, C gives positions 0 and 2 and passes; C, A fails
        // because 0 is not above 2.
        if (it == row.names.end() || it - row.names.begin() <= last) return false;
        last = it - row.names.begin();
        const auto start = jsonutil::integer_of(s["start"]);
        // The write script can set 2 (automatic), 3 (manual) and 4 (disabled); any other start
        // type could not be written back.
        if (!start || *start < 2 || *start > 4) return false;
        // A disabled service cannot be started, and the script sets the start type before
        // starting, so running with start 4 could not be restored.
        if (!s["running"].is_boolean() || (s["running"].get<bool>() && *start == 4)) return false;
        const Json& delayed = s["delayed"];
        if (!delayed.is_null()) {
            const auto d = jsonutil::integer_of(delayed);
            if (!d || (*d != 0 && *d != 1)) return false;
        }
    }
    return true;
}

// Upper case is refused because TaskHash formats in lower case and the scripts compare hashes with
// case.
bool lower_hex(const std::string& text) {
    return text.size() == HASH_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool valid_tasks(const Json& value) {
    if (!members_are(value, {"tasks"})) return false;
    const Json& tasks = value["tasks"];
    if (!tasks.is_array() || tasks.empty() || tasks.size() > TASKS.size()) return false;
    std::vector<std::string> seen;
    for (const auto& t : tasks) {
        if (!members_are(t, {"name", "enabled", "hash"}) || !t["name"].is_string() || !t["hash"].is_string()) {
            return false;
        }
        const auto& name = t["name"].get_ref<const std::string&>();
        if (std::find(TASKS.begin(), TASKS.end(), name) == TASKS.end()) return false;
        // Order is not checked here, only membership and repeats; rows_mix later compares the
        // lists place by place.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return false;
        seen.push_back(name);
        if (!t["enabled"].is_boolean() || !lower_hex(t["hash"].get_ref<const std::string&>())) return false;
    }
    return true;
}

bool valid_feature(const Json& value) {
    if (!members_are(value, {"enabled", "removed"})) return false;
    if (!value["enabled"].is_boolean() || !value["removed"].is_boolean()) return false;
    // A feature whose payload was removed cannot be enabled; both flags false means disabled with
    // its files still there.
    return !(value["enabled"].get<bool>() && value["removed"].get<bool>());
}

bool desktop_icon(std::string_view key) {
    return std::find(DESKTOP_ICON_KEYS.begin(), DESKTOP_ICON_KEYS.end(), key) != DESKTOP_ICON_KEYS.end();
}

// One absent and one explicit hide, which both mean the icon is hidden.
bool hidden_either_way(const Json& a, const Json& b) {
    // Both arrays hold one item, so this can match only rows with a single field. Two equal states
    // give false here, and the callers test plain equality separately.
    const Json absent = Json::array({nullptr});
    const Json hide = Json::array({1});
    return (same(a, hide) && same(b, absent)) || (same(a, absent) && same(b, hide));
}

// The rows of a services or tasks snapshot, place by place: fixed members equal in all three,
// each changeable member of `current` that of `before` or of `after`.
bool rows_mix(const Json& current, const Json& before, const Json& after, std::initializer_list<const char*> fixed,
              std::initializer_list<const char*> changeable) {
    if (current.size() != before.size() || current.size() != after.size()) return false;
    for (std::size_t i = 0; i < current.size(); ++i) {
        for (const char* m : fixed) {
            if (!same(current[i][m], before[i][m]) || !same(current[i][m], after[i][m])) return false;
        }
        for (const char* m : changeable) {
            // With before {start 2, running} and after {start 4, stopped}, a current {start 2,
            // stopped} passes: the service was stopped and its start type not yet changed. A start
            // of 3 belongs to neither side and fails.
            if (!same(current[i][m], before[i][m]) && !same(current[i][m], after[i][m])) return false;
        }
    }
    return true;
}

}  // namespace

bool valid(std::string_view key, const Json& value) {
    const wcc::Row* row = wcc::find(key);
    if (!row) return false;
    switch (row->kind) {
        case Kind::registry: return valid_registry(*row, value);
        case Kind::services: return valid_services(*row, value);
        case Kind::tasks: return valid_tasks(value);
        case Kind::feature: return valid_feature(value);
        case Kind::unsupported: return false;
    }
    return false;
}

// Applying changes as little as possible outside the registry: a service keeps its delayed value,
// a task its hash and the feature its removed flag. The comparisons below rely on those members
// being equal in original and target.
Json goal(std::string_view key, const Json& before) {
    if (!valid(key, before)) throw AdjustmentError(INVALID_ORIGINAL);
    const wcc::Row& row = *wcc::find(key);
    Json target = before;
    switch (row.kind) {
        case Kind::registry: {
            Json values = Json::array();
            // The original's values do not influence a registry target; they were needed only to
            // pass the validity check.
            for (const auto& field : row.fields) values.push_back(field.target);
            return Json{{"values", std::move(values)}};
        }
        case Kind::services:
            for (auto& s : target["services"]) {
                s["start"] = 4;
                s["running"] = false;
            }
            return target;
        case Kind::tasks:
            for (auto& t : target["tasks"]) t["enabled"] = false;
            return target;
        case Kind::feature: target["enabled"] = false; return target;
        case Kind::unsupported: break;
    }
    throw AdjustmentError(INVALID_ORIGINAL);
}

bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after) {
    // Validity fixes the shape of all three, and for registry rows the same length, so the loops
    // below need no bounds checks.
    if (!valid(key, current) || !valid(key, before) || !valid(key, after)) return false;
    switch (wcc::find(key)->kind) {
        case Kind::registry: {
            const Json& c = current["values"];
            for (std::size_t i = 0; i < c.size(); ++i) {
                if (!same(c[i], before["values"][i]) && !same(c[i], after["values"][i])) return false;
            }
            return true;
        }
        case Kind::feature:
            return same(current["removed"], before["removed"]) && same(current["removed"], after["removed"]) &&
                   (same(current["enabled"], before["enabled"]) || same(current["enabled"], after["enabled"]));
        case Kind::services:
            return rows_mix(current["services"], before["services"], after["services"], {"name", "delayed"},
                            {"start", "running"});
        case Kind::tasks:
            return rows_mix(current["tasks"], before["tasks"], after["tasks"], {"name", "hash"}, {"enabled"});
        case Kind::unsupported: break;
    }
    return false;
}

bool restore_matches(std::string_view key, const Json& current, const Json& before, const Json& after) {
    if (partial_matches(key, current, before, after)) return true;
    // The partial match also fails for malformed snapshots, so they are ruled out again here
    // before goal, which would throw.
    if (!desktop_icon(key) || !valid(key, current) || !valid(key, before) || !valid(key, after)) return false;
    // Only after the icon was shown as reviewed.
    if (!same(after, goal(key, before))) return false;
    // If the original was absent and the target 0, a current 1 may be restored; if the original
    // was 1, so may a current absence.
    return same(after["values"], Json::array({0})) && hidden_either_way(current["values"], before["values"]);
}

bool restored_matches(std::string_view key, const Json& current, const Json& original) {
    if (!valid(key, current) || !valid(key, original)) return false;
    if (same(current, original)) return true;
    return desktop_icon(key) && hidden_either_way(current["values"], original["values"]);
}

bool policy_conflict(std::string_view key, const Json& before) {
    const wcc::Row* row = wcc::find(key);
    // The snapshot is not validated first, so its shape is tested here and the loop below stops at
    // the shorter of the two lists.
    if (!row || row->kind != Kind::registry || !before.is_object() || !before.contains("values") ||
        !before["values"].is_array()) {
        return false;
    }
    const Json& values = before["values"];
    for (std::size_t i = 0; i < values.size() && i < row->fields.size(); ++i) {
        const Json& v = values[i];
        const Json target(row->fields[i].target);
        // With a target of 7, this branch lets absent, 0 and 7 through and blocks 3; the policy
        // branch would block 0 as well. Rows with none of these marks never conflict.
        if (row->preserve_configured) {
            if (!v.is_null() && !same(v, Json(0)) && !same(v, target)) return true;
        } else if (row->policy || row->admx) {
            if (!v.is_null() && !same(v, target)) return true;
        }
    }
    return false;
}

void RestoreConsent::authorize(const Json& consent, double now) {
    // Refusing before the lock leaves an open window exactly as it was.
    if (!consent.is_boolean()) throw AdjustmentError(INVALID_CONSENT);
    std::lock_guard guard(lock_);
    // Consent given at 1000 lasts until 1300: still open at 1299, closed at 1300 itself.
    until_ = consent.get<bool>() ? now + CONSENT_SECONDS : 0;
}

bool RestoreConsent::open(double now) const {
    std::lock_guard guard(lock_);
    return until_ != 0 && now < until_;
}

RestoreConsent& restore_consent() {
    // A local static is created once even when several threads make the first call.
    static RestoreConsent consent;
    return consent;
}

}  // namespace velqora::services::windows_choices
