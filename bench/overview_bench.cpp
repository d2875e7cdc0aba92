// The optimization overview on the gaming desktop, as the home screen asks for it: the time
// from the first call to its first partial result, to its complete result, and from the moment
// a change takes the action lock to the end of the running computation, each against one plain
// Windows analysis (the user-adjustment rows the overview counts first) of the same machine.
// Every iteration builds its bridge first, untimed, so each run computes from nothing (no
// cached result) as the first call after a start does; the overview reads what the bridge's own
// sources read (the image's games once the read-only installed-games batch is one of them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/sim_desktop.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/state/settings.hpp"

namespace {

using namespace velqora;
using Clock = std::chrono::steady_clock;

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

Json data_of(const Json& reply) {
    if (reply.value("ok", false) != true) throw std::runtime_error("the overview failed: " + reply.dump());
    return reply.value("data", Json());
}

Json overview(DesktopAPI& api) { return data_of(api.call("optimization_overview", Json::array({false}))); }
Json progress(DesktopAPI& api) { return data_of(api.call("optimization_overview_progress")); }

// Polls `done` until it holds; a run that never gets there is a broken overview, not a slow one.
template <class Done>
void until(Done done, const char* what) {
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() > limit) throw std::runtime_error(std::string("the overview did not reach ") + what);
        std::this_thread::yield();
    }
}

bool is_partial(const Json& answer) { return answer.value("partial", false) == true; }
bool is_complete(const Json& reply) { return reply.value("complete", false) == true; }

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

void windows_analysis(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        auto api = m.bridge();
        const auto from = Clock::now();
        benchmark::DoNotOptimize(api->adjustments().analyze());
        state.SetIterationTime(seconds_since(from));
    }
}

void overview_first_partial(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        auto api = m.bridge();
        const auto from = Clock::now();
        Json answer = overview(*api);
        until([&] { return is_partial(answer) || is_partial(answer = overview(*api)); }, "a partial result");
        state.SetIterationTime(seconds_since(from));
        until([&] { return is_complete(progress(*api)); }, "its complete result");
    }
    state.SetLabel("baseline=windows_analysis");
}

void overview_complete(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        auto api = m.bridge();
        const auto from = Clock::now();
        overview(*api);
        until([&] { return is_complete(progress(*api)); }, "its complete result");
        state.SetIterationTime(seconds_since(from));
        if (!api->overview_cache()) throw std::runtime_error("the complete overview was not cached");
    }
    state.SetLabel("baseline=windows_analysis");
}

// The lock is taken (a change's operation has begun) once the first partial result is shown;
// timed until the computation has ended with no result.
void overview_abort(benchmark::State& state) {
    Machine m;
    double finished_first = 0;
    for (auto _ : state) {
        auto api = m.bridge();
        Json answer = overview(*api);
        until([&] { return is_partial(answer) || is_partial(answer = overview(*api)); }, "a partial result");
        // A run that ended before the lock was taken had nothing left to abort.
        if (is_complete(progress(*api))) ++finished_first;
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool released = false;
        Clock::time_point taken;
        auto change = std::async(std::launch::async, [&] {
            return api->action("apply_plan", [&] {
                std::unique_lock lock(mutex);
                taken = Clock::now();
                entered = true;
                cv.notify_all();
                cv.wait(lock, [&] { return released; });
                return Json("feito");
            });
        });
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return entered; });
        }
        // Ended: neither running nor complete, so its progress is gone.
        until([&] { return progress(*api) == Json::object(); }, "its end");
        state.SetIterationTime(seconds_since(taken));
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
        change.get();
    }
    state.counters["finished_before_lock"] = finished_first;
    state.SetLabel("baseline=windows_analysis");
}

}  // namespace

BENCHMARK(windows_analysis)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(overview_first_partial)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(overview_complete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(overview_abort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
