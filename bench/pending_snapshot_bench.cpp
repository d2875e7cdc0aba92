// The pending snapshot the exit, the crash watcher and the start-up recovery take, over the
// journals of the owners built so far each filled near its limits (support/owner_journals), each
// with its pending records; against reading and parsing the same files with no check at all.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/host_platform.hpp"
#include "support/owner_journals.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/state/storage.hpp"

namespace {

using namespace velqora;

struct Journals {
    bench::ScratchDir dir;
    std::unique_ptr<platform::Platform> platform = bench::make_host_platform();
    std::vector<std::pair<std::string, std::size_t>> files;  // path, reader's byte limit

    Journals() {
        for (const auto& file : bench::owner_journals_near_limits()) put(file.name, file.bytes, file.limit);
    }
    void put(const std::string& name, const std::string& bytes, std::size_t limit) {
        const std::string path = dir.file(name);
        storage::atomic_write_bytes(*platform, path, bytes, limit);
        files.emplace_back(path, limit);
    }
};

void pending_snapshot(benchmark::State& state) {
    Journals j;
    SettingsStore settings(*j.platform, j.dir.file("settings.json"));
    BridgeOptions options;
    options.data_dir = j.dir.path();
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
