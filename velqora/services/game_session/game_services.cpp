/*
 * Loads the journal of paused services and accepts it whole or not at all. read_journal checks the
 * path, then the outer document, then passes the records to check_record, which throws at the
 * first one that does not fit.
 */
#include "velqora/services/game_session/game_services.hpp"

#include <algorithm>

#include "velqora/base/errors.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_services {

namespace {

bool text_in(const Json& value, std::initializer_list<std::string_view> allowed) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

void check_record(const Json& record) {
    // The size of 4 together with the four named keys rules out extra fields. The order matters:
    // each key is tested for presence before it is read, and its type before its text is taken.
    const bool shaped = record.is_object() && record.size() == 4 && record.contains("id") &&
                        record["id"].is_string() && record.contains("name") && record["name"].is_string() &&
                        find(record["name"].get_ref<const std::string&>()) != nullptr && record.contains("start") &&
                        text_in(record["start"], {"Automatic", "Manual"}) && record.contains("state") &&
                        text_in(record["state"], {"prepared", "stopped", "restored"});
    if (!shaped) throw AdjustmentError(RECORD_INVALID);
}

}  // namespace

Json read_journal(platform::Platform& platform, const std::string& path) {
    platform::FileSystem& fs = platform.fs();
    // A journal that does not exist yet is a normal start, answered before the path check and the
    // strict read.
    if (!fs.stat_nofollow(path).exists) return Json{{"version", 1}, {"records", Json::array()}};
    storage::validate_chain(fs, path);
    Json document = storage::read_json_strict(platform, path, Json::object());
    const auto version = document.find("version");
    const auto records = document.find("records");
    // Version 1 exactly: true, 1.0 and "1" are not it.
    if (version == document.end() || !version->is_number_integer() || *version != Json(1) ||
        records == document.end() || !records->is_array() || records->size() > MAX_RECORDS) {
        throw AdjustmentError(JOURNAL_INVALID);
    }
    // One bad record rejects the journal, so callers do not act on a partial list of held
    // services.
    for (const auto& record : *records) check_record(record);
    return document;
}

}  // namespace velqora::services::game_services
