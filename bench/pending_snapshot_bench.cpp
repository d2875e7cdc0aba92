// The pending snapshot the exit, the crash watcher and the start-up recovery take, over the
// journals of the owners built so far each filled near its limits (support/owner_journals), each
// with its pending records; against reading and parsing the same files with no check at all. Both
// read through the simulated gaming desktop's file system, on whose machine the bridge is built.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/host_platform.hpp"
#include "support/owner_journals.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/state/storage.hpp"

namespace {

using namespace velqora;

constexpr const char* DATA = "C:\\VelqoraBench";

struct Journals {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> platform;
    std::vector<std::pair<std::string, std::size_t>> files;  // path, reader's byte limit

    Journals() {
        platform = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        platform->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
        for (const auto& file : bench::owner_journals_near_limits()) {
            const std::string path = std::string(DATA) + "\\" + file.name;
            storage::atomic_write_bytes(*platform, path, file.bytes, file.limit);
            files.emplace_back(path, file.limit);
        }
    }
};

void pending_snapshot(benchmark::State& state) {
    Journals j;
    SettingsStore settings(*j.platform, std::string(DATA) + "\\settings.json");
    BridgeOptions options;
    options.data_dir = DATA;
    options.assets_dir = j.dir.path();
    DesktopAPI api(*j.platform, settings, options);
    const Json first = api.pending_snapshot();
    // The power record, then the session experiment, processor power's five and the Windows one.
    if (first["power"].is_null() || first["settings"].size() != 7) {
        throw std::runtime_error("unexpected snapshot: " + first.dump());
    }
    for (auto _ : state) {
        const Json snapshot = api.pending_snapshot();
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetLabel("baseline=plain_read_parse");
}

void plain_read_parse(benchmark::State& state) {
    Journals j;
    for (auto _ : state) {
        for (const auto& [path, limit] : j.files) {
            const Json document = jsonutil::parse(j.platform->fs().read_file(path, limit));
            benchmark::DoNotOptimize(document);
        }
    }
}

BENCHMARK(plain_read_parse)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(pending_snapshot)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
