// The helper processes (PowerShell helpers and Windows tools) each request starts on the
// simulated gaming desktop with Power saver active, reported beside its time as the counter
// "helpers" (starts per request): a cold and a warm PC analysis of a guided profile, the apply
// of its preselection with the Balanced offer, the restoration page's read over what that apply
// recorded, and the restoration of everything. The load sampling runs without its pauses, which
// would only measure the sleep. Everything between the timed requests is untimed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/state/settings.hpp"

namespace {

using namespace velqora;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::string data = "C:\\VelqoraBench";
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<DesktopAPI> api;

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        sim->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
        sim->update_state([](Json& s) {
            s["power"]["active_plan"] = std::string(services::diagnosis::GUID_POWER_SAVER);
            return true;
        });
        settings = std::make_unique<SettingsStore>(*sim, data + "\\settings.json");
        rebuild();
    }

    void rebuild() {
        api.reset();
        BridgeOptions options;
        options.data_dir = data;
        options.assets_dir = dir.path();
        options.analysis.load = [this](const std::function<bool()>& cancelled) {
            const services::load_evidence::LoadEvidence evidence(sim->metrics(), sim->clock(), [](double) {});
            return evidence.analyze(cancelled);
        };
        api = std::make_unique<DesktopAPI>(*sim, *settings, options);
    }

    std::size_t starts() const { return sim->started_programs().size(); }

    Json call(const std::string& name, const Json& args = Json::array()) {
        const Json reply = api->call(name, args);
        if (reply.value("ok", false) != true) throw std::runtime_error(name + " failed: " + reply.dump());
        return reply["data"];
    }

    // A review of the competitive profile with a point bound to it; the apply of its
    // preselection with the Balanced offer.
    Json review() {
        const Json data = call("analyze", Json::array({"competitive"}));
        if (!data["preview"].is_object()) throw std::runtime_error("no power offer");
        auto& offers = api->offers();
        offers.point_verified_at = sim->clock().monotonic();
        offers.review_security =
            Json{{"id", data["settings_id"]}, {"mode", "point"}, {"point_at", *offers.point_verified_at}};
        return Json::array({data["preview"]["id"], data["settings_id"], data["automatic_plan"]["selected"], true, true});
    }
    void restore_all() { (void)call("restore", Json::array({true})); }
};

// Starts per timed request.
void report(benchmark::State& state, std::size_t started) {
    state.counters["helpers"] =
        benchmark::Counter(static_cast<double>(started), benchmark::Counter::kAvgIterations);
}

void helpers_analysis_warm(benchmark::State& state) {
    Machine m;
    (void)m.call("analyze", Json::array({"competitive"}));
    std::size_t started = 0;
    for (auto _ : state) {
        const std::size_t before = m.starts();
        benchmark::DoNotOptimize(m.call("analyze", Json::array({"competitive"})));
        started += m.starts() - before;
    }
    report(state, started);
}

void helpers_analysis_cold(benchmark::State& state) {
    Machine m;
    std::size_t started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        m.rebuild();
        const std::size_t before = m.starts();
        state.ResumeTiming();
        benchmark::DoNotOptimize(m.call("analyze", Json::array({"competitive"})));
        state.PauseTiming();
        started += m.starts() - before;
        state.ResumeTiming();
    }
    report(state, started);
}

void helpers_apply_preselection(benchmark::State& state) {
    Machine m;
    std::size_t started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Json args = m.review();
        const std::size_t before = m.starts();
        state.ResumeTiming();
        benchmark::DoNotOptimize(m.call("apply_optimizations", args));
        state.PauseTiming();
        started += m.starts() - before;
        m.restore_all();
        state.ResumeTiming();
    }
    report(state, started);
}

void helpers_inspect_restore(benchmark::State& state) {
    Machine m;
    (void)m.call("apply_optimizations", m.review());
    std::size_t started = 0;
    for (auto _ : state) {
        const std::size_t before = m.starts();
        benchmark::DoNotOptimize(m.call("inspect_restore"));
        started += m.starts() - before;
    }
    report(state, started);
}

void helpers_restore(benchmark::State& state) {
    Machine m;
    std::size_t started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)m.call("apply_optimizations", m.review());
        const std::size_t before = m.starts();
        state.ResumeTiming();
        m.restore_all();
        state.PauseTiming();
        started += m.starts() - before;
        state.ResumeTiming();
    }
    report(state, started);
}

}  // namespace

BENCHMARK(helpers_analysis_cold)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_analysis_warm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_apply_preselection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_inspect_restore)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_restore)->UseRealTime()->Unit(benchmark::kMillisecond);
