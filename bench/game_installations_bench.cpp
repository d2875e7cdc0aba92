// A full installed-game scan of the gaming desktop, cold and then served from its cache, against
// reading the same evidence directly in the same run (the uninstall keys of both hives and views,
// the Steam library list and manifests, the Epic and Riot records, and a look at every executable
// of the tables under the folders they name): the ratio is what the link guard, the bounds and
// the installation rules add to the reads.
#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/discovery/game_version.hpp"

namespace {

using namespace velqora;
namespace installations = services::game_installations;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
};

// The folders the image's evidence names, read here without any rule.
const char* const FOLDERS[] = {
    "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Counter-Strike Global Offensive",
    "D:\\SteamLibrary\\steamapps\\common\\Apex Legends",
    "C:\\Program Files\\Epic Games\\Fortnite",
    "C:\\Riot Games\\VALORANT\\live",
    "D:\\Games\\Grand Theft Auto V",
};
const char* const FILES[] = {
    "C:\\Program Files (x86)\\Steam\\steamapps\\libraryfolders.vdf",
    "C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_730.acf",
    "D:\\SteamLibrary\\steamapps\\appmanifest_1172470.acf",
    "C:\\ProgramData\\Epic\\UnrealEngineLauncher\\LauncherInstalled.dat",
    "C:\\ProgramData\\Riot Games\\Metadata\\valorant.live\\valorant.live.product_settings.yaml",
};

void direct_reads(benchmark::State& state) {
    Machine m;
    auto& fs = m.sim->fs();
    auto& registry = m.sim->registry();
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    for (auto _ : state) {
        std::size_t seen = 0;
        for (const auto hive : {platform::Hive::hkcu, platform::Hive::hklm}) {
            for (const auto view : {platform::RegView::key64, platform::RegView::key32}) {
                platform::Listing<std::string> names;
                if (registry.subkeys(hive, view, key, names, installations::MAX_UNINSTALL_SUBKEYS) != platform::RegStatus::ok) continue;
                for (const auto& name : names.entries) {
                    seen += registry.get(hive, view, key + "\\" + name, "DisplayName").ok();
                    seen += registry.get(hive, view, key + "\\" + name, "InstallLocation").ok();
                }
            }
        }
        for (const char* file : FILES) {
            try {
                seen += fs.read_file(file, installations::MAX_EVIDENCE_BYTES).size();
            } catch (const std::exception&) {
                // a file of another image
            }
        }
        for (const char* folder : FOLDERS) {
            for (const auto& [id, relatives] : installations::executables()) {
                for (const auto relative : relatives) {
                    try {
                        seen += fs.stat_nofollow(services::game_version::join_relative(folder, relative)).exists;
                    } catch (const std::exception&) {
                        // a path the file system refuses
                    }
                }
            }
        }
        benchmark::DoNotOptimize(seen);
    }
}

void cold_scan(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        installations::GameInstallations games(*m.sim);
        benchmark::DoNotOptimize(games.scan({}, true));
    }
    state.SetLabel("baseline=direct_reads");
}

void cached_scan(benchmark::State& state) {
    Machine m;
    installations::GameInstallations games(*m.sim);
    (void)games.scan();
    for (auto _ : state) benchmark::DoNotOptimize(games.scan());
    state.SetLabel("baseline=direct_reads");
}

BENCHMARK(direct_reads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cold_scan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cached_scan)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
