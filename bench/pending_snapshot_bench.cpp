// The pending snapshot the exit, the crash watcher and the start-up recovery take, over the
// journals of the owners built so far each filled near its limits (the power plan's 120 records,
// the Windows journal's 240, processor power's 256, the profile's session experiments' 256 near
// their byte limit), each with its pending records; against reading and parsing the same files
// with no check at all.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/host_platform.hpp"
#include "support/session_journal.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/state/storage.hpp"

namespace {

using namespace velqora;

constexpr const char* BALANCED = "381b4222-f694-41f0-9685-ff5bb260df2e";
constexpr const char* HIGH = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

std::string id_of(std::size_t i) {
    std::string id = std::to_string(100000 + i);
    id.append(26, '0');
    return id;
}

std::string power_journal() {
    Json records = Json::array();
    for (std::size_t i = 0; i < services::power_adjustment::MAX_RECORDS; ++i) {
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
    return jsonutil::dump_state(records);
}

struct Journals {
    bench::ScratchDir dir;
    std::unique_ptr<platform::Platform> platform = bench::make_host_platform();
    std::vector<std::pair<std::string, std::size_t>> files;  // path, reader's byte limit

    Journals() {
        put(services::power_adjustment::JOURNAL_FILE, power_journal(), storage::MAX_STATE_BYTES);
        put(services::user_adjustment_journal::MANUAL_FILE, adjustments_journal(), storage::MAX_STATE_BYTES);
        put(services::cpu_power::JOURNAL_FILE, cpu_journal(), services::cpu_power::MAX_JOURNAL_BYTES);
        put(services::session_tweaks::PROFILE_FILE, bench::session_journal_near_limit(),
            services::session_tweaks::MAX_BYTES);
    }
    void put(const std::string& name, const std::string& bytes, std::size_t limit) {
        const std::string path = dir.file(name);
        storage::atomic_write_bytes(*platform, path, bytes, limit);
        files.emplace_back(path, limit);
    }
};

void pending_snapshot(benchmark::State& state) {
    Journals j;
    SettingsStore settings(*j.platform, j.dir.file("settings.json"));
    BridgeOptions options;
    options.data_dir = j.dir.path();
    options.assets_dir = j.dir.path();
    DesktopAPI api(*j.platform, settings, options);
    const Json first = api.pending_snapshot();
    // The power record, then the session experiment, processor power's five and the Windows one.
    if (first["power"].is_null() || first["settings"].size() != 7) {
        throw std::runtime_error("unexpected snapshot: " + first.dump());
    }
    for (auto _ : state) {
        const Json snapshot = api.pending_snapshot();
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetLabel("baseline=plain_read_parse");
}

void plain_read_parse(benchmark::State& state) {
    Journals j;
    for (auto _ : state) {
        for (const auto& [path, limit] : j.files) {
            const Json document = jsonutil::parse(j.platform->fs().read_file(path, limit));
            benchmark::DoNotOptimize(document);
        }
    }
}

BENCHMARK(plain_read_parse)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(pending_snapshot)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
