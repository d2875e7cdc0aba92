/*
 * Opens a simulated machine at a fixed time and supplies a load analysis whose waits return at
 * once.
 */
#include "support/sim_desktop.hpp"

#include <chrono>

#include "velqora/services/diagnostics/load_evidence.hpp"

namespace velqora::bench {

std::unique_ptr<platform::sim::SimPlatform> open_still_machine(const ScratchDir& dir, const std::string& image) {
    auto sim = platform::sim::SimPlatform::open(dir.path() + "/machine", image);
    sim->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
    return sim;
}

// The returned function holds `sim` by reference, so the machine must outlive it. Each call
// samples through a new LoadEvidence.
std::function<Json(const std::function<bool()>& cancelled)> load_without_pauses(platform::sim::SimPlatform& sim) {
    return [&sim](const std::function<bool()>& cancelled) {
        const services::load_evidence::LoadEvidence evidence(sim.metrics(), sim.clock(), [](double) {});
        return evidence.analyze(cancelled);
    };
}

}  // namespace velqora::bench
