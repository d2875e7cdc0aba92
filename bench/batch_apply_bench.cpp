// The batch apply on the gaming desktop with Power saver active: the Balanced offer and every
// ready Windows row of a general analysis, through `apply_optimizations` with a window that turns
// each progress event into the page's statement, against the same services' applies called
// directly without events. The ratio is what validation, consumption, the batch hook and the
// events add to the writes themselves. Between iterations everything is restored, untimed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/bridge/window_event.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/settings.hpp"

namespace {

using namespace velqora;

// What the web host does with an event before it queues it.
class StatementWindow : public WindowEvents {
public:
    void dispatch(const std::string& name, const Json& detail) override {
        bytes += window_event::statement(name, detail).size();
    }
    std::size_t bytes = 0;
};

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::string data = "C:\\VelqoraBench";
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<DesktopAPI> api;
    std::shared_ptr<StatementWindow> window = std::make_shared<StatementWindow>();

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        sim->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
        sim->update_state([](Json& s) {
            s["power"]["active_plan"] = std::string(services::diagnosis::GUID_POWER_SAVER);
            return true;
        });
        settings = std::make_unique<SettingsStore>(*sim, data + "\\settings.json");
        BridgeOptions options;
        options.data_dir = data;
        options.assets_dir = dir.path();
        options.analysis.session_rows = [] { return Json::array(); };
        api = std::make_unique<DesktopAPI>(*sim, *settings, options);
        api->attach_window_events(window);
    }

    // A new review protected by a point bound to it; its ready plain rows.
    Json review() {
        const Json reply = api->call("analyze", Json::array());
        if (reply.value("ok", false) != true) throw std::runtime_error("the analysis failed: " + reply.dump());
        const Json& data = reply["data"];
        if (!data["preview"].is_object()) throw std::runtime_error("no power offer");
        auto& offers = api->offers();
        offers.point_verified_at = sim->clock().monotonic();
        offers.review_security =
            Json{{"id", data["settings_id"]}, {"mode", "point"}, {"point_at", *offers.point_verified_at}};
        Json selected = Json::array();
        for (const auto& row : data["settings"]) {
            const std::string id = row["id"];
            if (row["status"] == "ready" && id.find(':') == std::string::npos) selected.push_back(id);
        }
        if (selected.empty()) throw std::runtime_error("no ready row");
        return Json{{"settings_id", data["settings_id"]}, {"preview_id", data["preview"]["id"]}, {"selected", selected}};
    }

    void restore() {
        (void)api->adjustments().restore();
        if (!api->power().pending().is_null()) (void)api->power().restore();
    }
};

void batch_direct(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        state.PauseTiming();
        const Json r = m.review();
        const Json plan = *m.api->offers().preview;
        const Json rows = *m.api->offers().settings_offer;
        state.ResumeTiming();
        benchmark::DoNotOptimize(m.api->power().apply(plan, [] {}));
        benchmark::DoNotOptimize(m.api->profile_session().apply(rows, r["selected"]));
        state.PauseTiming();
        m.restore();
        state.ResumeTiming();
    }
}

void batch_with_events(benchmark::State& state) {
    Machine m;
    std::size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Json r = m.review();
        rows = r["selected"].size();
        state.ResumeTiming();
        const Json reply = m.api->call("apply_optimizations",
                                       Json::array({r["preview_id"], r["settings_id"], r["selected"], true, true}));
        if (reply.value("ok", false) != true) throw std::runtime_error("the batch failed: " + reply.dump());
        benchmark::DoNotOptimize(reply);
        state.PauseTiming();
        m.restore();
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetLabel("baseline=batch_direct");
}

}  // namespace

BENCHMARK(batch_direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(batch_with_events)->UseRealTime()->Unit(benchmark::kMillisecond);
