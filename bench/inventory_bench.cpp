// The machine inventory's own price: collect_static plus collect_state on the gaming desktop,
// against the same simulated sources asked directly (the adapter-name query, powercfg, the
// registry values, the DXGI enumeration and the metrics readings). The ratio is what the layer
// adds: helper tracking, decoding, parsing and building the records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/platform/gpu.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace {

using namespace velqora;

// Members are destroyed in reverse order, so tracking goes before the simulator it was built on,
// and the scratch folder that holds both their paths goes last. The two raw pointers are borrowed
// from sim and stay usable only as long as it lives.
struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<services::WriterTracking> tracking;
    platform::Gpu* gpu = nullptr;
    platform::Metrics* metrics = nullptr;

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        std::filesystem::create_directories(dir.path() + "/data");
        tracking = std::make_unique<services::WriterTracking>(*sim, dir.path() + "/data");
        gpu = &sim->gpu();
        metrics = &sim->metrics();
    }
};

void inventory_sources_direct(benchmark::State& state) {
    Machine m;
    namespace d = services::diagnosis;
    // Resolved once before the loop, so the path lookup is not part of the measured baseline.
    const std::string powercfg = services::winutil::system32_exe(*m.sim, "powercfg.exe");
    for (auto _ : state) {
        auto& reg = m.sim->registry();
        // Reads one value from the 64-bit view of the machine hive. The result goes to
        // DoNotOptimize unchecked, so an absent value still counts as a read. With the list below,
        // each iteration makes eight such reads.
        const auto get = [&](const char* key, const char* name) {
            benchmark::DoNotOptimize(reg.get(platform::Hive::hklm, platform::RegView::key64, key, name));
        };
        get(d::PROCESSOR_KEY, "ProcessorNameString");
        get(d::BIOS_KEY, "BaseBoardManufacturer");
        get(d::BIOS_KEY, "BaseBoardProduct");
        for (const char* name : {"ProductName", "CurrentBuildNumber", "DisplayVersion", "ReleaseId", "UBR"}) {
            get(d::CURRENT_VERSION_KEY, name);
        }
        benchmark::DoNotOptimize(m.metrics->physical_cores());
        benchmark::DoNotOptimize(m.metrics->logical_cores());
        benchmark::DoNotOptimize(m.metrics->memory());
        const auto names = m.sim->scripts().run(d::gpu_names_request());
        // A failed query may cost less than a real one and would distort the ratio, so it ends the
        // run instead of being timed.
        if (names.exit_code != 0) throw std::runtime_error("the adapter query failed");
        benchmark::DoNotOptimize(m.gpu->collect());
        for (const auto& p : m.metrics->partitions(d::MAX_VOLUMES).entries) {
            benchmark::DoNotOptimize(m.metrics->disk_usage(p.mount));
        }
        // The request is built anew in each iteration, so its small construction cost belongs to
        // the baseline.
        platform::SpawnRequest request;
        request.executable = powercfg;
        request.arguments = {"/getactivescheme"};
        request.timeout_seconds = 8.0;
        const auto plan = m.sim->processes().run(request);
        if (plan.exit_code != 0) throw std::runtime_error("powercfg failed");
        benchmark::DoNotOptimize(m.metrics->system_power_status());
        benchmark::DoNotOptimize(m.metrics->boot_time());
    }
}

void inventory_static_and_state(benchmark::State& state) {
    Machine m;
    // One service serves every iteration, so its construction is untimed and whatever it holds
    // carries over from one pass to the next.
    services::diagnosis::DiagnosisService service(*m.sim, *m.tracking, *m.gpu, *m.metrics);
    for (auto _ : state) {
        const auto info = service.collect_static();
        const auto system = service.collect_state();
        // The comparison holds only if the service used the sources the baseline reads. Adapter
        // names from elsewhere, or no power plan, would mean different work, so either stops the
        // benchmark.
        if (info.gpu_source != "cim" || !system.power_plan_guid) throw std::runtime_error("a source was missed");
        benchmark::DoNotOptimize(info);
        benchmark::DoNotOptimize(system);
    }
    // The label repeats the baseline function's name as plain text, so a rename there must be made
    // here too.
    state.SetLabel("baseline=inventory_sources_direct");
}

}  // namespace

BENCHMARK(inventory_sources_direct)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(inventory_static_and_state)->UseRealTime()->Unit(benchmark::kMillisecond);
