// The crash watcher's start-up and the saved game process's search, each against the part it
// cannot avoid. `begin` after a crash in another boot (a power journal grown near its record limit
// by apply and restore cycles, one switch still applied) against the pending snapshot alone:
// what the session record, the notice and the boot identity add. `find` over 2,048 processes that
// all carry the target's name (each one inspected) against the bare enumeration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/recovery/session_resume.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/state/storage.hpp"

namespace {

using namespace velqora;

// The plan that the applies in journal_machine switch to, kept as a std::string so that it
// converts straight to Json.
const std::string SAVER(services::diagnosis::GUID_POWER_SAVER);

// Members are destroyed in reverse order: the api goes before the settings and the simulator it
// was built from, and the scratch folder goes last because the machine's files lie inside it.
struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::string data = "C:\\VelqoraBench";
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<DesktopAPI> api;

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        sim->fs().create_directories(data);
        settings = std::make_unique<SettingsStore>(*sim, data + "\\settings.json");
        BridgeOptions options;
        options.data_dir = data;
        options.assets_dir = dir.path();
        api = std::make_unique<DesktopAPI>(*sim, *settings, options);
    }
};

// Built on the first call and then shared, so the snapshot and the guard are measured over the
// same journal. Callers fetch it before their loops, which keeps the slow growth out of the
// timings.
Machine& journal_machine() {
    static Machine m;
    static const bool grown = [](Machine& built) {
        auto& power = built.api->power();
        // For a limit of N this makes N - 2 apply and restore cycles, and the apply after the loop
        // is left unrestored. Adding 2 to i, not subtracting it from the limit, avoids unsigned
        // wrap-around for a tiny limit.
        for (std::size_t i = 0; i + 2 < services::power_adjustment::MAX_RECORDS; ++i) {
            (void)power.apply(power.preview(Json(SAVER)));
            (void)power.restore();
        }
        (void)power.apply(power.preview(Json(SAVER)));
        return true;
    }(m);
    (void)grown;
    return m;
}

void pending_snapshot_alone(benchmark::State& state) {
    Machine& m = journal_machine();
    for (auto _ : state) benchmark::DoNotOptimize(m.api->pending_snapshot());
}

void guard_begin(benchmark::State& state) {
    Machine& m = journal_machine();
    const std::string record = m.data + "\\" + session_guard::RECORD_FILE;
    for (auto _ : state) {
        // Writing the record and building the guard are set-up and stay untimed. The record is
        // rewritten on every pass so that begin does not start from what the previous pass left.
        state.PauseTiming();
        // A crash in another boot: everything is kept, with the notice.
        storage::atomic_write_json(*m.sim, record,
                                   Json{{"token", std::string(64, 'a')}, {"state", "active"}, {"boot", "1"},
                                        {"restore_on_termination", true}, {"pid", 7}, {"created", 1.0}});
        session_guard::GuardOptions options;
        options.executable = "C:\\Velqora\\Velqora.exe";
        // Stands in for starting a process: it returns 1 and launches nothing.
        options.launch = [](const std::vector<std::string>&, const std::string&, const Json&) { return 1u; };
        // The guard lives until the end of the pass, after timing has resumed, so its destruction
        // is measured together with begin.
        session_guard::SessionGuard guard(*m.api, options);
        state.ResumeTiming();
        guard.begin();
    }
    if (!m.api->recovery_notice()) throw std::runtime_error("begin left no notice");
    state.SetLabel("baseline=pending_snapshot_alone");
}

// A machine of its own, so the large process table does not weigh on the journal benchmarks.
platform::sim::SimPlatform& process_machine() {
    static Machine m;
    static const bool listed = [](Machine& built) {
        built.sim->update_state([](Json& s) {
            Json table = Json::array();
            // With 2,048 entries the pids run from 10000 to 12047 and the folders from Copy0 to
            // Copy2047; name and user are the same throughout.
            for (std::uint32_t i = 0; i < services::session_resume::MAX_PROCESSES; ++i) {
                table.push_back(Json{{"pid", 10000 + i},
                                     {"name", "game.exe"},
                                     {"image_path", "C:\\Games\\Copy" + std::to_string(i) + "\\game.exe"},
                                     {"creation_time", 133500000000000000ULL + i},
                                     {"user", "PC\\jogador"},
                                     {"arguments", "game.exe"}});
            }
            s["processes"] = table;
            return true;
        });
        return true;
    }(m);
    (void)listed;
    return *m.sim;
}

void enumeration_alone(benchmark::State& state) {
    auto& sim = process_machine();
    for (auto _ : state) benchmark::DoNotOptimize(sim.metrics().processes(services::session_resume::MAX_PROCESSES));
}

void resume_find(benchmark::State& state) {
    auto& sim = process_machine();
    // Shares name and user with the whole table but neither pid nor path: 1 is below 10000 and no
    // entry lies in Other.
    const Json target{{"pid", 1}, {"created", 1.0}, {"name", "game.exe"}, {"exe", "C:\\Games\\Other\\game.exe"},
                      {"user", "PC\\jogador"}};
    for (auto _ : state) benchmark::DoNotOptimize(services::session_resume::find(sim, target));
    state.SetLabel("baseline=enumeration_alone");
}

}  // namespace

BENCHMARK(pending_snapshot_alone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(guard_begin)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(enumeration_alone)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(resume_find)->UseRealTime()->Unit(benchmark::kMillisecond);
