// The PC analysis on the gaming desktop, cold against warm. Cold: a bridge just built, so the
// static inventory, the storage report and the load evidence (three samples, without the pauses
// between them) are all read; warm: the same request again on a bridge that keeps them. The ratio is what the caches save an analysis
// repeated within their lifetime.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/state/settings.hpp"

namespace {

using namespace velqora;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::string data;
    std::unique_ptr<SettingsStore> settings;

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        // The clock stands still, so nothing the warm bridge keeps expires between iterations.
        sim->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
        data = "C:\\VelqoraBench";
        settings = std::make_unique<SettingsStore>(*sim, data + "\\settings.json");
    }

    std::unique_ptr<DesktopAPI> bridge() {
        BridgeOptions options;
        options.data_dir = data;
        options.assets_dir = dir.path();
        // The samples are taken without the half-second pauses between them, which would only
        // measure the sleep.
        options.analysis.load = [this](const std::function<bool()>& cancelled) {
            const services::load_evidence::LoadEvidence evidence(sim->metrics(), sim->clock(), [](double) {});
            return evidence.analyze(cancelled);
        };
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

}  // namespace

BENCHMARK(analysis_warm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(analysis_cold)->UseRealTime()->Unit(benchmark::kMillisecond);
