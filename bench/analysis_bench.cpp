// The PC analysis on the gaming desktop, cold against warm. Cold: a bridge just built, so the
// static inventory, the storage report and the load evidence (three samples, without the pauses
// between them) are all read; warm: the same request again on a bridge that keeps them. The ratio is what the caches save an analysis
// repeated within their lifetime.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/sim_desktop.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/state/settings.hpp"

namespace {

using namespace velqora;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim = bench::open_still_machine(dir);
    std::string data = "C:\\VelqoraBench";
    std::unique_ptr<SettingsStore> settings = std::make_unique<SettingsStore>(*sim, data + "\\settings.json");

    std::unique_ptr<DesktopAPI> bridge() {
        BridgeOptions options;
        options.data_dir = data;
        options.assets_dir = dir.path();
        options.analysis.load = bench::load_without_pauses(*sim);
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
