/*
 * Sizes a journal to just under its byte limit by stretching the device id in its records. It
 * dumps one journal with a one-character id, works out from the room left how long the id may be,
 * then dumps the final one and keeps it for later calls.
 */
#include "support/session_journal.hpp"

#include <stdexcept>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"

namespace velqora::bench {

namespace {

namespace tweaks = services::session_tweaks;
namespace experiments = services::machine_experiments;

// A GPU interrupt snapshot of one device whose instance id has `length` characters.
Json msi(std::size_t length, int value) {
    std::string path = experiments::ENUM_PREFIX;
    path.append("PCI\\VEN_10DE&DEV_").append(length, 'A').append("\\0").append(experiments::MSI_SUFFIX);
    return Json{{"items", Json::array({Json{{"path", path}, {"name", "MSISupported"}, {"kind", "dword"}, {"value", value}}})},
                {"cpus", 0}};
}

Json journal_of(std::size_t length) {
    Json records = Json::array();
    for (std::size_t i = 0; i < tweaks::MAX_RECORDS; ++i) {
        std::string id = std::to_string(100000 + i);
        id.append(26, '0');
        const bool live = i + 1 == tweaks::MAX_RECORDS;
        records.push_back(Json{{"id", id},
                               {"key", "gpu_msi"},
                               {"before", msi(length, 0)},
                               {"after", msi(length, 1)},
                               {"state", live ? "applied" : "restored"}});
    }
    return records;
}

}  // namespace

const std::string& session_journal_near_limit() {
    static const std::string b = [] {
        // Each character of the device id is in both paths of every record.
        const std::size_t shortest = jsonutil::dump_state(journal_of(1)).size();
        // The sizes are unsigned, so without this test the subtraction below would wrap to a huge
        // length.
        if (shortest > tweaks::MAX_BYTES - 2048) throw std::logic_error("the shortest journal is already too large");
        // One more character costs 2 * MAX_RECORDS bytes, 512 for 256 records. With 5200 bytes to
        // spare the id grows by 10 characters, using 5120. Rounding down keeps the text at least
        // 2048 bytes under the limit.
        const std::size_t length = 1 + (tweaks::MAX_BYTES - 2048 - shortest) / (2 * tweaks::MAX_RECORDS);
        return jsonutil::dump_state(journal_of(length));
    }();
    return b;
}

}  // namespace velqora::bench
