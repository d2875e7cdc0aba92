// The helper processes (PowerShell helpers and Windows tools) each request starts on the
// simulated gaming desktop with Power saver active, reported beside its time as the counter
// "helpers" (starts per request): a cold and a warm PC analysis of a guided profile, the apply
// of its preselection with the Balanced offer, the restoration page's read over what that apply
// recorded, and the restoration of everything. The load sampling runs without its pauses, which
// would only measure the sleep. Everything between the timed requests is untimed.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/sim_desktop.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/state/settings.hpp"

namespace {

using namespace velqora;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim = bench::open_still_machine(dir);
    std::string data = "C:\\VelqoraBench";
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<DesktopAPI> api;

    Machine() {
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
        options.analysis.load = bench::load_without_pauses(*sim);
        api = std::make_unique<DesktopAPI>(*sim, *settings, options);
    }

    std::size_t starts() const { return sim->started_programs().size(); }

    Json call(const std::string& name, const Json& args = Json::array()) {
        const Json reply = api->call(name, args);
        if (reply.value("ok", false) != true) throw std::runtime_error(name + " failed: " + reply.dump());
        return reply["data"];
    }
    Json analyze() { return call("analyze", Json::array({"competitive"})); }

    // A review of the competitive profile with a point bound to it; the apply of its
    // preselection with the Balanced offer.
    Json review() {
        const Json data = analyze();
        if (!data["preview"].is_object()) throw std::runtime_error("no power offer");
        auto& offers = api->offers();
        offers.point_verified_at = sim->clock().monotonic();
        offers.review_security =
            Json{{"id", data["settings_id"]}, {"mode", "point"}, {"point_at", *offers.point_verified_at}};
        return Json::array({data["preview"]["id"], data["settings_id"], data["automatic_plan"]["selected"], true, true});
    }
    void apply() { (void)call("apply_optimizations", review()); }
    void restore_all() { (void)call("restore", Json::array({true})); }
};

// Times `request` once per iteration between the untimed `before` and `after`, and reports the
// helper processes it started per request as the counter "helpers".
void count_helpers(benchmark::State& state, Machine& m, const std::function<void()>& before,
                   const std::function<void()>& request, const std::function<void()>& after) {
    std::size_t started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (before) before();
        const std::size_t from = m.starts();
        state.ResumeTiming();
        request();
        state.PauseTiming();
        started += m.starts() - from;
        if (after) after();
        state.ResumeTiming();
    }
    state.counters["helpers"] = benchmark::Counter(static_cast<double>(started), benchmark::Counter::kAvgIterations);
}

void helpers_analysis_warm(benchmark::State& state) {
    Machine m;
    (void)m.analyze();
    count_helpers(state, m, nullptr, [&] { benchmark::DoNotOptimize(m.analyze()); }, nullptr);
}

void helpers_analysis_cold(benchmark::State& state) {
    Machine m;
    count_helpers(state, m, [&] { m.rebuild(); }, [&] { benchmark::DoNotOptimize(m.analyze()); }, nullptr);
}

void helpers_apply_preselection(benchmark::State& state) {
    Machine m;
    Json args;
    count_helpers(state, m, [&] { args = m.review(); },
                  [&] { benchmark::DoNotOptimize(m.call("apply_optimizations", args)); }, [&] { m.restore_all(); });
}

void helpers_inspect_restore(benchmark::State& state) {
    Machine m;
    m.apply();
    count_helpers(state, m, nullptr, [&] { benchmark::DoNotOptimize(m.call("inspect_restore")); }, nullptr);
}

void helpers_restore(benchmark::State& state) {
    Machine m;
    count_helpers(state, m, [&] { m.apply(); }, [&] { m.restore_all(); }, nullptr);
}

}  // namespace

BENCHMARK(helpers_analysis_cold)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_analysis_warm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_apply_preselection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_inspect_restore)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(helpers_restore)->UseRealTime()->Unit(benchmark::kMillisecond);
