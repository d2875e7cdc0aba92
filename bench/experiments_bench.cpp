// Every power row of the session experiments read inside one analysis against the same reads
// outside one, on the simulated gaming desktop with a fixed cost added to each powercfg run (the
// real tool takes tens of milliseconds to start). Inside an analysis the active plan and its
// listing are asked for once; outside, every row asks for both again.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/host_platform.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/recovery/session_backend.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"

namespace {

using namespace velqora;

constexpr auto POWERCFG_COST = std::chrono::milliseconds(5);

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<services::WriterTracking> tracking;
    std::unique_ptr<platform::sim::SimElevatedScripts> elevated;
    std::unique_ptr<services::session_backend::Native> native;

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        std::filesystem::create_directories(dir.path() + "/data");
        tracking = std::make_unique<services::WriterTracking>(*sim, dir.path() + "/data");
        elevated = std::make_unique<platform::sim::SimElevatedScripts>(*sim);
        native = std::make_unique<services::session_backend::Native>(*sim, *elevated, *tracking);
        const platform::sim::ToolHandler* powercfg = platform::sim::builtin_tools().find("powercfg.exe");
        sim->add_tool("powercfg.exe", [powercfg](platform::sim::SimContext& c, const platform::SpawnRequest& r) {
            std::this_thread::sleep_for(POWERCFG_COST);
            return (*powercfg)(c, r);
        });
    }

    void read_every_power_row() {
        for (const auto& [key, row] : services::session_tweaks::POWER()) {
            const Json snapshot = native->read(key);
            if (!snapshot.contains("value")) throw std::runtime_error("no index for " + key);
            benchmark::DoNotOptimize(snapshot);
        }
    }
};

void power_reads_one_by_one(benchmark::State& state) {
    Machine m;
    for (auto _ : state) m.read_every_power_row();
}

void power_reads_in_one_analysis(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        auto scope = m.native->analysis_snapshot();
        m.read_every_power_row();
    }
    state.SetLabel("baseline=power_reads_one_by_one");
}

}  // namespace

BENCHMARK(power_reads_one_by_one)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(power_reads_in_one_analysis)->UseRealTime()->Unit(benchmark::kMillisecond);
