#pragma once
// A simulated machine for the benchmarks that go through the bridge: opened in the scratch
// folder with its clock standing still (nothing a bridge keeps expires between iterations), and
// the load sampling without its half-second pauses, which would only measure the sleep.
#include <functional>
#include <memory>
#include <string>

#include "support/host_platform.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::bench {

std::unique_ptr<platform::sim::SimPlatform> open_still_machine(const ScratchDir& dir,
                                                               const std::string& image = "gaming-desktop");

std::function<Json(const std::function<bool()>& cancelled)> load_without_pauses(platform::sim::SimPlatform& sim);

}  // namespace velqora::bench
