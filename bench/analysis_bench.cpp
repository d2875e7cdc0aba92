// The PC analysis on the gaming desktop, cold against warm. Cold: a bridge just built, so the
// static inventory, the storage report and the load evidence (three samples, without the pauses
// between them) are all read; warm: the same request again on a bridge that keeps them. The ratio is what the caches save an analysis
// repeated within their lifetime.
// The cold profiled analysis as the user meets it, the load sampling with its half-second pauses,
// against that sampling alone on the same machine: the sampling runs beside the analysis's other
// reads, so the ratio tells what the rest adds to its second.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/sim_desktop.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/state/settings.hpp"

namespace {

using namespace velqora;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim = bench::open_still_machine(dir);
    std::string data = "C:\\VelqoraBench";
    std::unique_ptr<SettingsStore> settings = std::make_unique<SettingsStore>(*sim, data + "\\settings.json");

    std::unique_ptr<DesktopAPI> bridge(bool pauses = false) {
        BridgeOptions options;
        options.data_dir = data;
        options.assets_dir = dir.path();
        if (!pauses) options.analysis.load = bench::load_without_pauses(*sim);
        return std::make_unique<DesktopAPI>(*sim, *settings, options);
    }
};

void analyze(DesktopAPI& api) {
    const Json reply = api.call("analyze", Json::array({"competitive"}));
    if (reply.value("ok", false) != true) throw std::runtime_error("the analysis failed: " + reply.dump());
    benchmark::DoNotOptimize(reply);
}

void analysis_warm(benchmark::State& state) {
    Machine m;
    auto api = m.bridge();
    analyze(*api);
    for (auto _ : state) analyze(*api);
}

void analysis_cold(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        state.PauseTiming();
        auto api = m.bridge();
        state.ResumeTiming();
        analyze(*api);
        state.PauseTiming();
        api.reset();
        state.ResumeTiming();
    }
    state.SetLabel("baseline=analysis_warm");
}

void load_sampling_alone(benchmark::State& state) {
    Machine m;
    const services::load_evidence::LoadEvidence evidence(m.sim->metrics(), m.sim->clock(),
                                                         services::load_evidence::sleeping_pause());
    for (auto _ : state) benchmark::DoNotOptimize(evidence.analyze());
}

void analysis_cold_profiled(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        state.PauseTiming();
        auto api = m.bridge(true);
        state.ResumeTiming();
        analyze(*api);
        state.PauseTiming();
        api.reset();
        state.ResumeTiming();
    }
    state.SetLabel("baseline=load_sampling_alone");
}

}  // namespace

BENCHMARK(load_sampling_alone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(analysis_cold_profiled)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(analysis_warm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(analysis_cold)->UseRealTime()->Unit(benchmark::kMillisecond);
