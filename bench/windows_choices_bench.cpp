// The Windows choices' analysis on the simulated gaming desktop: every one of the 66 rows checked
// and read inside one analysis scope (the adapter's preconditions, its template and program
// checks, the direct registry reads and one query for the nine services, tasks and feature rows),
// against the bare cost of what that analysis must ask Windows: each registry row's values read
// once and one run of the same query.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/recovery/session_backend.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"
#include "velqora/services/tuning/windows_choices.hpp"

namespace {

using namespace velqora;
namespace wcc = services::windows_choice_catalog;
namespace choices = services::windows_choices;

// The member order matters: the later objects are built over the simulated machine and are
// destroyed before it, and the scratch folder goes last.
struct Machine {
    bench::ScratchDir dir;
    std::unique_ptr<platform::sim::SimPlatform> sim;
    std::unique_ptr<services::WriterTracking> tracking;
    std::unique_ptr<platform::sim::SimElevatedScripts> elevated;
    std::unique_ptr<services::session_backend::Native> native;

    Machine() {
        sim = platform::sim::SimPlatform::open(dir.path() + "/machine", "gaming-desktop");
        // The data folder is made before the tracking is given its path.
        std::filesystem::create_directories(dir.path() + "/data");
        tracking = std::make_unique<services::WriterTracking>(*sim, dir.path() + "/data");
        elevated = std::make_unique<platform::sim::SimElevatedScripts>(*sim);
        native = std::make_unique<services::session_backend::Native>(*sim, *elevated, *tracking);
    }
};

void windows_choices_analysis_66(benchmark::State& state) {
    Machine m;
    auto& adapter = m.native->choices();
    for (auto _ : state) {
        // Each iteration opens its own scope and holds it to the end of the iteration, so opening
        // and closing it are part of the measured time.
        const auto scope = m.native->analysis_scope();
        std::size_t read = 0;
        services::compatibility::analysis_snapshot(*m.sim, [&] {
            for (const auto& [key, row] : wcc::FIELDS()) {
                try {
                    adapter.check(key);
                    benchmark::DoNotOptimize(adapter.read(key, nullptr));
                    // Reached only when both the check and the read went through. A row refused
                    // with AdjustmentError is passed over, while any other exception ends the
                    // benchmark.
                    ++read;
                } catch (const AdjustmentError&) {
                }
            }
            // The snapshot's callback has to return a Json; the rows' values are not needed here,
            // so it is empty.
            return Json();
        });
        // Guards the meaning of the figure: with 19 rows or fewer read, the time would be mostly
        // that of refusals.
        if (read < 20) throw std::runtime_error("the analysis read too few rows");
    }
    state.SetLabel("baseline=registry_reads_and_one_query");
}

void registry_reads_and_one_query(benchmark::State& state) {
    Machine m;
    // Collected once outside the timed loop, so the loop measures the registry reads, the building
    // of the request and the query itself.
    Json metas = Json::array();
    for (const auto& [key, row] : wcc::FIELDS()) {
        // These three kinds are answered by the one query; the registry rows are read directly in
        // the loop below.
        if (row.kind == wcc::Kind::services || row.kind == wcc::Kind::tasks || row.kind == wcc::Kind::feature) {
            metas.push_back(choices::query_meta(key, nullptr));
        }
    }
    auto& registry = m.sim->registry();
    for (auto _ : state) {
        for (const auto& [key, row] : wcc::FIELDS()) {
            if (row.kind != wcc::Kind::registry) continue;
            // Any hive other than CURRENT_USER is read from the machine's hive, always in the
            // 64-bit view.
            const auto hive = row.hive == wcc::CURRENT_USER ? platform::Hive::hkcu : platform::Hive::hklm;
            // A row can have several fields, and each is read by itself.
            for (const auto& field : row.fields) {
                benchmark::DoNotOptimize(registry.get(hive, platform::RegView::key64, row.path, field.name));
            }
        }
        const Json rows = services::machine_experiments::ps(*m.sim, *m.tracking, choices::query_request(metas),
                                                            choices::QUERY_TIMEOUT_S);
        // The query must answer with one entry for each meta asked. A shorter array would make the
        // baseline look cheaper than the work it is compared with.
        if (!rows.is_array() || rows.size() != metas.size()) throw std::runtime_error("the query lost rows");
    }
}

// The analysis benchmark names this function in its label as its baseline, so a new name here must
// be changed there too.
BENCHMARK(registry_reads_and_one_query)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(windows_choices_analysis_66)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
