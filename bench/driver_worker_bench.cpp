// One driver worker round trip (Velqora-Driver started and recorded, one read of an NVIDIA
// setting through the fake library of tests/fakes, the reply parsed, the process ended) against
// a bare spawn and exit of the same executable (Velqora-Driver without its role's flag ends at
// once with 2): what the request, the vendor library and the reply add to starting the program.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/diagnostics/driver_backend.hpp"
#include "velqora/services/diagnostics/nvidia_settings.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace {

using namespace velqora;
namespace driver_backend = services::driver_backend;

struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<services::WriterTracking> tracking;
    std::string worker;

    Machine() {
        const std::string folder = dir.path() + "/machine";
        sim = platform::sim::SimPlatform::open(folder, "gaming-desktop");
        // The worker opens this same machine and reads the fake's model.
        ::setenv("VELQORA_SIM_DIR", folder.c_str(), 1);
        const std::string model = dir.file("nvapi.json");
        std::ofstream(model, std::ios::binary) << R"({"settings": {}})";
        ::setenv("VELQORA_FAKE_NVAPI", model.c_str(), 1);
        const std::string library = sim->host_path(platform::path::join(
            services::winutil::system32_directory(*sim), services::nvidia_settings::LIBRARY));
        std::filesystem::create_directories(std::filesystem::path(library).parent_path());
        std::filesystem::copy_file(VELQORA_FAKE_NVAPI_LIBRARY, library);
        const std::string data = "C:\\VelqoraBench";
        sim->fs().create_directories(data);
        tracking = std::make_unique<services::WriterTracking>(*sim, data);
        worker = (std::filesystem::path(VELQORA_PROGRAM).parent_path() / driver_backend::WORKER_STEM).string();
    }
};

Machine& machine() {
    static Machine m;
    return m;
}

void bare_spawn_exit(benchmark::State& state) {
    Machine& m = machine();
    platform::SpawnRequest request;
    request.executable = m.worker;
    request.timeout_seconds = 30;
    for (auto _ : state) {
        const platform::SpawnResult r = m.sim->processes().run(request);
        if (r.exit_code != 2) throw std::runtime_error("Velqora-Driver without its flag did not end with 2: " + r.err);
    }
}

void worker_round_trip(benchmark::State& state) {
    Machine& m = machine();
    driver_backend::Options options;
    options.executable = VELQORA_PROGRAM;
    options.tracking = m.tracking.get();
    driver_backend::DriverBackend nvidia(*m.sim, "nvidia", options);
    for (auto _ : state) benchmark::DoNotOptimize(nvidia.read("power"));
    state.SetLabel("baseline=bare_spawn_exit");
}

}  // namespace

BENCHMARK(bare_spawn_exit)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(worker_round_trip)->UseRealTime()->Unit(benchmark::kMillisecond);
