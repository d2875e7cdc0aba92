#pragma once
// One restore point that Windows made an hour ago on the simulated machine: the session's point
// once the gate looks it up, so that an analysis binds it.
#include <chrono>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/sim/restore_points.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::testing {

inline void put_recent_restore_point(platform::sim::SimPlatform& sim) {
    sim.update_state([&](Json& s) {
        s["system_restore"]["enabled"] = true;
        s["system_restore"]["points"] = Json::array(
            {{{"sequence", 7},
              {"description", "Windows Update"},
              {"type", "APPLICATION_INSTALL"},
              {"creation_time", platform::sim::wmi_date(sim.clock().utc_now() - std::chrono::seconds(3600))}}});
        return true;
    });
}

}  // namespace velqora::testing
