/*
 * Restores the chosen keys of one recorded settings file in a single pass: load the record, read
 * the file, sort the keys, write at most once, then mark the finished keys in the journal. The
 * bytes of the first read are the reference for what follows, from the comparison of values to the
 * check just before the write. Refusals travel as exceptions and end in the public function as one
 * failed row.
 */
#include "velqora/services/game_config/settings_restore.hpp"

#include "velqora/base/base64.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/host/crypto.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::settings_restore {

namespace {

Json row(const std::string& title, std::string_view status, std::string_view message) {
    return Json{{"title", title}, {"status", status}, {"message", message}};
}

// Missing and null both come back as nullptr; the pointer refers into `values`, which must outlive
// it.
const Json* value_in(const Json& values, const std::string& key) {
    const auto at = values.find(key);
    return at == values.end() || at->is_null() ? nullptr : &*at;
}

Json restore_steps(platform::Platform& platform, const Adapter& a, const Json& selected, bool override_conflicts,
                   const std::optional<std::string>& expected_hash) {
    const auto found = a.read_record();
    if (!found || found->value("state", "") == "restored") return Json::array();
    const Json& record = *found;
    const auto keys = restore_selection::selected_keys(record, selected);
    if (a.running()) throw AdjustmentError(std::string(a.sentences.close_first));
    const std::string file = a.file();
    const std::string bytes = a.read(file);
    const Json current = a.values(bytes);
    // Dereferenced without a check, so read_record must hand over only records whose original is
    // valid base64.
    const std::string original_bytes = *base64::decode(record.at("original").get_ref<const std::string&>());
    const Json original = a.values(original_bytes);
    if (override_conflicts && (!expected_hash || *expected_hash != host::sha256_hex(bytes))) {
        throw AdjustmentError(std::string(a.sentences.review_changed));
    }

    std::vector<std::string> safe, conflicts;
    Json writes = Json::object();
    const Json& changes = record.at("changes");
    // With original false and applied true: a file at false is finished without a write, one at
    // true gets false back, and a key missing on either side is a conflict even when overriding.
    for (const auto& key : keys) {
        const Json* now = value_in(current, key);
        const Json* before = value_in(original, key);
        if (!now || !before) {
            conflicts.push_back(key);
        } else if (a.equal(key, *now, *before)) {
            safe.push_back(key);
        } else if (override_conflicts || a.equal(key, *now, changes.at(key))) {
            writes[key] = *before;
            safe.push_back(key);
        } else {
            conflicts.push_back(key);
        }
    }
    const std::string written = writes.empty() ? bytes : a.replace(bytes, writes, original_bytes);
    // A file rewritten since the first read would lose its new content to the write below, so the
    // bytes must still match.
    if (a.running() || a.read(file) != bytes) throw AdjustmentError(std::string(a.sentences.changed_during));
    if (written != bytes) {
        storage::validate_chain(platform.fs(), file);
        storage::atomic_write_bytes(platform, file, written);
        if (a.read(file) != written) throw AdjustmentError(std::string(a.sentences.unconfirmed));
    }
    // Marked last: a throw above leaves the record as it was, and the same restoration can be
    // tried again.
    if (!safe.empty()) {
        a.closing();
        Json next = record;
        restore_selection::mark_restored(next, safe);
        a.write_record(next);
    }
    Json rows = Json::array();
    if (!safe.empty()) rows.push_back(row(a.title, "done", a.sentences.restored));
    for (const auto& key : conflicts) rows.push_back(a.conflict_row(key));
    return rows;
}

}  // namespace

Json restore(platform::Platform& platform, const Adapter& adapter, const Json& selected, bool override_conflicts,
             const std::optional<std::string>& expected_hash) {
    try {
        return restore_steps(platform, adapter, selected, override_conflicts, expected_hash);
    } catch (const UserError& e) {
        return Json::array({row(adapter.title, "failed", e.what())});
    } catch (const platform::FsError& e) {
        return Json::array({row(adapter.title, "failed", e.what())});
    }
}

}  // namespace velqora::services::settings_restore
