// The target list at its bounds on a simulated desktop of 2,048 processes and 500 windows, most
// of them another account's (read and skipped without making a row), the user's own 40
// applications last, against a plain enumeration of the same windows and processes: what the
// listing adds on top of the two readings it cannot avoid.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "support/sim_desktop.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_top_windows.hpp"
#include "velqora/platform/top_windows.hpp"
#include "velqora/services/discovery/game_targets.hpp"

namespace {

using velqora::Json;
namespace sim = velqora::platform::sim;

constexpr std::size_t PROCESSES = 2048;
constexpr std::size_t WINDOWS = 500;
constexpr std::size_t OWN_APPS = 40;
constexpr std::uint64_t CREATED = 133691768771234567ull;

struct Desktop {
    Desktop();
    velqora::bench::ScratchDir dir;
    std::unique_ptr<sim::SimPlatform> machine;
};

Desktop::Desktop() : machine(velqora::bench::open_still_machine(dir)) {
    machine->update_state([](Json& s) {
        Json& processes = s["processes"];
        Json& windows = s[sim::TOP_WINDOWS_SECTION];
        const std::size_t listed = processes.size();
        for (std::size_t i = 0; listed + i < PROCESSES; ++i) {
            const auto pid = static_cast<std::uint32_t>(sim::SIMULATED_PID_BASE + 40000 + 4 * i);
            const bool window = i < WINDOWS;
            const bool own = window && i >= WINDOWS - OWN_APPS;
            // Every tenth windowless process is a game of another account, found by name.
            const std::string name = window         ? "app" + std::to_string(i) + ".exe"
                                     : i % 10 == 0 ? std::string("cs2.exe")
                                                   : "svc" + std::to_string(i) + ".exe";
            processes.push_back(Json{{"pid", pid},
                                     {"parent_pid", sim::SIMULATED_PID_BASE + 7432},
                                     {"name", name},
                                     {"image_path", "C:\\Apps\\" + name},
                                     {"user", own ? "DESKTOP-7Q4M2KJ\\Lucas" : "DESKTOP-7Q4M2KJ\\Visita"},
                                     {"arguments", "\"C:\\Apps\\" + name + "\""},
                                     {"creation_time", CREATED + i}});
            if (window) {
                windows.push_back(Json{{"handle", 700000 + i}, {"pid", pid}, {"title", "Janela " + std::to_string(i)},
                                       {"visible", true}});
            }
        }
        return true;
    });
}

Desktop& desktop() {
    static Desktop d;
    return d;
}

void plain_enumeration(benchmark::State& state) {
    auto& machine = *desktop().machine;
    for (auto _ : state) {
        const auto windows = machine.top_windows().list();
        const auto processes = machine.metrics().processes(PROCESSES);
        benchmark::DoNotOptimize(windows.size() + processes.entries.size());
    }
}

void game_targets_scan(benchmark::State& state) {
    auto& machine = *desktop().machine;
    velqora::services::game_targets::GameTargets targets(machine);
    std::size_t rows = 0;
    for (auto _ : state) {
        rows = targets.scan().size();
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel("baseline=plain_enumeration rows=" + std::to_string(rows));
}

BENCHMARK(plain_enumeration)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(game_targets_scan)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
