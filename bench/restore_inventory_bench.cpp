// The restoration page's read (inspect_restore) on the simulated gaming desktop, over the journals
// of the owners built so far each filled near its limits (support/owner_journals), against reading
// and parsing the same files through the same file system with no check at all. The page's read
// also asks the simulated powercfg for the plans and reads every journal twice (the pending rows
// and the choices), so its ratio is the price of the guarded reads and the route table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::vector<std::pair<std::string, std::size_t>> files;  // path, reader's byte limit

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        sim->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
        for (const auto& file : bench::owner_journals_near_limits()) {
            const std::string path = std::string(DATA) + "\\" + file.name;
            storage::atomic_write_bytes(*sim, path, file.bytes, file.limit);
            files.emplace_back(path, file.limit);
        }
    }
};

void inspect_restore(benchmark::State& state) {
    Machine m;
    SettingsStore settings(*m.sim, std::string(DATA) + "\\settings.json");
    BridgeOptions options;
    options.data_dir = DATA;
    options.assets_dir = m.dir.path();
    DesktopAPI api(*m.sim, settings, options);
    const Json first = api.call("inspect_restore");
    // The power record, the session experiment, processor power's five and the Windows one, all read.
    const Json& data = first["data"];
    if (first.value("ok", false) != true || data["choices"].size() != 8 || data["partial"] != false) {
        throw std::runtime_error("unexpected page: " + first.dump());
    }
    for (auto _ : state) {
        const Json page = api.call("inspect_restore");
        benchmark::DoNotOptimize(page);
    }
    state.SetLabel("baseline=plain_read_parse");
}

void plain_read_parse(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        for (const auto& [path, limit] : m.files) {
            const Json document = jsonutil::parse(m.sim->fs().read_file(path, limit));
            benchmark::DoNotOptimize(document);
        }
    }
}

BENCHMARK(plain_read_parse)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(inspect_restore)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
