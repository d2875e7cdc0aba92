// A cold program-installations scan of the gaming desktop (registered choices, App Paths, the
// process list and every folder pattern) against a plain listing of the same search bases and of
// the first folder of every pattern under them, in the same run: the ratio is what matching,
// the link guard and the executable rule add to reading the folders.
#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/discovery/executable_search.hpp"
#include "velqora/services/discovery/program_installations.hpp"

namespace {

using namespace velqora;
namespace installations = services::program_installations;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
};

void plain_listing(benchmark::State& state) {
    Machine m;
    auto& fs = m.sim->fs();
    for (auto _ : state) {
        std::size_t entries = 0;
        for (const auto& base : services::executable_search::search_bases(fs)) {
            entries += fs.list(base, services::executable_search::MAX_LISTING).entries.size();
            for (const auto& program : installations::DISCOVERY_PROGRAMS()) {
                for (const auto pattern : program.patterns) {
                    const std::string first(pattern.substr(0, pattern.find('/')));
                    try {
                        entries += fs.list(platform::path::join(base, first), services::executable_search::MAX_LISTING).entries.size();
                    } catch (const std::exception&) {
                        // most programs are not there
                    }
                }
            }
        }
        benchmark::DoNotOptimize(entries);
    }
}

void cold_scan(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        installations::ProgramInstallations probe(*m.sim, std::nullopt);
        benchmark::DoNotOptimize(probe.scan(true));
    }
    state.SetLabel("baseline=plain_listing");
}

BENCHMARK(plain_listing)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(cold_scan)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
