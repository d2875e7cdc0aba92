/*
 * Builds the four journals as text in memory, without touching a disk. Three builders here fill an
 * array up to a record count taken from the owning service, so they follow when that constant
 * changes; the fourth text comes from session_journal_near_limit(). Older records are "restored"
 * and the newest are "applied". The list is put together on the first call and pairs each text
 * with its file name and byte limit.
 */
#include "support/owner_journals.hpp"

#include "support/session_journal.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::bench {

namespace {

constexpr const char* BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* HIGH = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

// Six digits and 26 zeros make 32 characters: 7 gives 100007 followed by the zeros. Ids stay
// distinct and equally long for i below 900000.
std::string id_of(std::size_t i) {
    std::string id = std::to_string(100000 + i);
    id.append(26, '0');
    return id;
}

std::string power_journal() {
    Json records = Json::array();
    for (std::size_t i = 0; i < services::power_adjustment::MAX_RECORDS; ++i) {
        // True for the last index only, so the single pending record is also the newest.
        const bool live = i + 1 == services::power_adjustment::MAX_RECORDS;
        records.push_back({{"id", id_of(i)},
                           {"created_at", "2026-12-01T10:00:00+00:00"},
                           {"before", BALANCED},
                           {"after", HIGH},
                           {"before_name", "Equilibrado"},
                           {"after_name", "Alto desempenho"},
                           {"state", live ? "applied" : "restored"},
                           {"updated_at", "2026-12-01T10:00:01+00:00"}});
    }
    return jsonutil::dump_state(Json{{"schema", 1}, {"records", records}});
}

std::string adjustments_journal() {
    Json records = Json::array();
    // The count stops at the trim threshold itself, not above it.
    for (std::size_t i = 0; i < services::user_adjustment_journal::TRIM_THRESHOLD; ++i) {
        const bool live = i + 1 == services::user_adjustment_journal::TRIM_THRESHOLD;
        records.push_back({{"id", id_of(i)},
                           {"name", "menu_show_delay"},
                           {"before", 400},
                           {"after", 200},
                           {"state", live ? "applied" : "restored"},
                           {"created_at", "2026-12-01T10:00:00+00:00"},
                           {"updated_at", "2026-12-01T10:00:01+00:00"}});
    }
    return jsonutil::dump_state(Json{{"schema", 1}, {"records", records}});
}

std::string cpu_journal() {
    // Taken in turn by i % 5, so five neighbouring records carry five different keys. The pending
    // range below relies on this: its width must equal the number of keys.
    static const char* const KEYS[] = {"parking", "minimum", "maximum", "epp", "boost"};
    Json records = Json::array();
    for (std::size_t i = 0; i < services::cpu_power::MAX_RECORDS; ++i) {
        // One pending record per key, the newest ones.
        const bool live = i + 5 >= services::cpu_power::MAX_RECORDS;
        records.push_back({{"id", id_of(i)},
                           {"key", KEYS[i % 5]},
                           {"plan", HIGH},
                           {"before", 1},
                           {"after", 0},
                           {"state", live ? "applied" : "restored"}});
    }
    // This journal is a bare array, without the schema object the two builders above wrap around
    // their records.
    return jsonutil::dump_state(records);
}

}  // namespace

// The reference stays valid until the program ends, and later calls cost nothing, so a benchmark
// may call this inside its setup without rebuilding the texts.
const std::vector<JournalFile>& owner_journals_near_limits() {
    static const std::vector<JournalFile> files = {
        {services::power_adjustment::JOURNAL_FILE, power_journal(), storage::MAX_STATE_BYTES},
        {services::user_adjustment_journal::MANUAL_FILE, adjustments_journal(), storage::MAX_STATE_BYTES},
        {services::cpu_power::JOURNAL_FILE, cpu_journal(), services::cpu_power::MAX_JOURNAL_BYTES},
        {services::session_tweaks::PROFILE_FILE, session_journal_near_limit(), services::session_tweaks::MAX_BYTES},
    };
    return files;
}

}  // namespace velqora::bench
