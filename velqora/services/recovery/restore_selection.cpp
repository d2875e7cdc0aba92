/*
 * Works out which changes of a history row are still to be restored, checks a caller's choice
 * among them and records the outcome. A row holds a "changes" object and two optional key lists,
 * "restored_keys" and "missing_keys"; remaining_keys() validates all three and returns the keys in
 * neither list. Both selecting and marking go through it, so a malformed row is refused with an
 * AdjustmentError before anything is chosen or stored.
 */
#include "velqora/services/recovery/restore_selection.hpp"

#include <set>

#include "velqora/base/errors.hpp"

namespace velqora::services::restore_selection {

namespace {

constexpr const char* BAD_RESTORED = "Seleção do histórico inválida. Preserve o backup.";
constexpr const char* BAD_MISSING = "Registro de opções ausentes inválido. Preserve o backup.";
constexpr const char* BAD_SELECTION = "Opções de restauração mudaram. Confira o histórico novamente.";

// The reference points into `row` and is valid only as long as the row is neither changed nor
// destroyed.
const Json& changes_of(const Json& row) {
    if (!row.is_object()) throw AdjustmentError(BAD_RESTORED);
    const auto it = row.find("changes");
    if (it == row.end() || !it->is_object()) throw AdjustmentError(BAD_RESTORED);
    return *it;
}

// A list of distinct strings, each a key of `changes`; absent counts as empty.
std::set<std::string> key_list(const Json& row, const char* field, const Json& changes, const char* sentence) {
    std::set<std::string> out;
    const auto it = row.find(field);
    if (it == row.end()) return out;
    if (!it->is_array()) throw AdjustmentError(sentence);
    for (const auto& item : *it) {
        if (!item.is_string()) throw AdjustmentError(sentence);
        const auto& key = item.get_ref<const std::string&>();
        // Refuses a key that "changes" does not have, and a repeated one, for which insert()
        // reports false.
        if (!changes.contains(key) || !out.insert(key).second) throw AdjustmentError(sentence);
    }
    return out;
}

void append_keys(Json& row, const char* field, const std::vector<std::string>& keys) {
    Json& list = row[field];
    if (list.is_null()) list = Json::array();
    // A malformed stored list is left for the check to refuse.
    if (!list.is_array()) return;
    std::set<std::string> present;
    for (const auto& item : list) {
        // Entries that are not strings stay in the list, where key_list() refuses them afterwards.
        if (item.is_string()) present.insert(item.get<std::string>());
    }
    for (const auto& key : keys) {
        // Keys already listed, or given twice, are added once, so marking the same key again in
        // the same list does no harm.
        if (present.insert(key).second) list.push_back(key);
    }
}

void mark(Json& row, const char* field, const std::vector<std::string>& keys) {
    if (!row.is_object()) throw AdjustmentError(BAD_RESTORED);
    // Works on a copy because remaining_keys() may throw, for an unknown key or one already in the
    // other list; the caller's row then stays untouched.
    Json copy = row;
    append_keys(copy, field, keys);
    // Missing keys count as settled too. With changes a, b and c, a restored and b missing,
    // marking c leaves nothing and the state becomes "restored".
    if (remaining_keys(copy).empty()) copy["state"] = "restored";
    row = std::move(copy);
}

}  // namespace

std::vector<std::string> remaining_keys(const Json& row) {
    const Json& changes = changes_of(row);
    const auto restored = key_list(row, "restored_keys", changes, BAD_RESTORED);
    const auto missing = key_list(row, "missing_keys", changes, BAD_MISSING);
    for (const auto& key : missing) {
        // A key cannot be both restored and missing; such a row is refused rather than one list
        // being preferred.
        if (restored.count(key)) throw AdjustmentError(BAD_MISSING);
    }
    std::vector<std::string> out;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (!restored.count(it.key()) && !missing.count(it.key())) out.push_back(it.key());
    }
    return out;
}

std::vector<std::string> selected_keys(const Json& row, const Json& selected) {
    auto remaining = remaining_keys(row);
    // Null means everything still open, which may be an empty list; an empty array is refused as a
    // choice of nothing.
    if (selected.is_null()) return remaining;
    if (!selected.is_array() || selected.empty()) throw AdjustmentError(BAD_SELECTION);
    const std::set<std::string> open(remaining.begin(), remaining.end());
    std::set<std::string> chosen;
    for (const auto& item : selected) {
        if (!item.is_string()) throw AdjustmentError(BAD_SELECTION);
        const auto& key = item.get_ref<const std::string&>();
        // Only open keys are accepted, so a key settled since the user saw the list makes the
        // whole selection fail.
        if (!open.count(key) || !chosen.insert(key).second) throw AdjustmentError(BAD_SELECTION);
    }
    std::vector<std::string> out;
    // The result follows the order of the row, not of the selection: with a, b and c open,
    // choosing c and a returns a, c.
    for (const auto& key : remaining) {
        if (chosen.count(key)) out.push_back(key);
    }
    return out;
}

void mark_restored(Json& row, const std::vector<std::string>& keys) { mark(row, "restored_keys", keys); }

void mark_missing(Json& row, const std::vector<std::string>& keys) { mark(row, "missing_keys", keys); }

}  // namespace velqora::services::restore_selection
