#pragma once
#include "velqora/platform/processes.hpp"

namespace velqora::platform::sim {

// Runs a host program: no shell, no PATH lookup, its own process group, standard input written
// and closed, both outputs collected (bounded), killed with its whole group and reaped after
// the time-out.
SpawnResult spawn_host(const SpawnRequest& request);

}  // namespace velqora::platform::sim
