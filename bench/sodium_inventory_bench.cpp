// The Fabric metadata inventory of a mods folder of 200 JARs (each with a few hundred entries and
// its fabric.mod.json last), read cold from every archive against served from the process's
// metadata cache: the ratio is what the cache saves an analysis that comes back to an unchanged
// folder (a stat and a path guard per JAR are left).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_platform.hpp"
#include "tests/support/jar_files.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/sodium_options.hpp"

namespace {

using namespace velqora;
namespace sodium = services::sodium_options;

constexpr int JARS = 200;
constexpr int ENTRIES = 300;

// A stored archive: `ENTRIES` class files of 256 bytes, then the metadata.
std::string jar(int n) {
    std::vector<testing::jars::Item> items;
    for (int i = 0; i < ENTRIES; ++i) {
        items.push_back({"net/mod" + std::to_string(n) + "/C" + std::to_string(i) + ".class",
                         std::string(256, static_cast<char>(i)), false});
    }
    items.push_back({"fabric.mod.json",
                     "{\"schemaVersion\":1,\"id\":\"mod" + std::to_string(n) + "\",\"version\":\"1.0." +
                         std::to_string(n) + "\",\"depends\":{\"minecraft\":\"~1.21.1\"}}",
                     false});
    return testing::jars::archive(items);
}

struct Folder {
    bench::ScratchDir dir;
    std::unique_ptr<platform::Platform> host = bench::make_host_platform();
    Folder() {
        host->fs().create_directories(dir.file("mods"));
        for (int i = 0; i < JARS; ++i) std::ofstream(dir.file("mods/mod" + std::to_string(i) + ".jar"), std::ios::binary) << jar(i);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

void check(benchmark::State& state, const Json& found) {
    if (found.at("mods").size() != static_cast<std::size_t>(JARS) || found.at("limited") == true) {
        state.SkipWithError("the inventory did not read every JAR");
    }
}

void inventory_cold(benchmark::State& state) {
    auto& f = folder();
    for (auto _ : state) {
        const Json found = sodium::inventory(*f.host, f.dir.path(), false);
        check(state, found);
        benchmark::DoNotOptimize(found);
    }
}

void inventory_cached(benchmark::State& state) {
    auto& f = folder();
    sodium::clear_metadata_cache();
    (void)sodium::inventory(*f.host, f.dir.path(), true);
    for (auto _ : state) {
        const Json found = sodium::inventory(*f.host, f.dir.path(), true);
        check(state, found);
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel("baseline=inventory_cold");
}

BENCHMARK(inventory_cold)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(inventory_cached)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
