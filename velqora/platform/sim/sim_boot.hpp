#pragma once
// The simulated machine's boot: what CIM and the system's own boot time say about it, and a
// restart that changes both. Kept in the state's "windows" section:
//
//   "last_boot_up_time":  Win32_OperatingSystem.LastBootUpTime, ISO-8601 UTC with up to seven
//                         digits of a second's fraction ("2024-08-26T20:14:37.4921843Z"); when
//                         absent, "boot_time" stands for it.
//   "boot_time":          the system's boot time as the process metrics read it (whole seconds).
//   "boot_time_offsets":  whole seconds, each added to one reading of "boot_time" and then dropped
//                         (first come, first used): Windows derives that time from the uptime, so
//                         two processes of one boot may read it a second apart.
//
// Fault "fail_read" of "cim:Win32_OperatingSystem" makes the next CIM query of the class fail as
// Get-CimInstance fails (a terminating error: exit 1).
#include <chrono>

#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"

namespace velqora::platform::sim {

inline constexpr const char* CIM_OS_FAULT = "cim:Win32_OperatingSystem";

// Windows restarted at `when`: both boot times move there and pending offsets go.
void reboot(SimPlatform& machine, std::chrono::system_clock::time_point when);

// The boot time a reading of the process metrics gives now (one offset used up), or nothing.
std::optional<std::chrono::system_clock::time_point> read_boot_time(SimPlatform& machine);

// LastBootUpTime of the state as .NET ticks (100 ns since 0001-01-01 UTC), or nothing.
std::optional<std::int64_t> last_boot_ticks(const Json& state);

// "restart_tracker.last_boot" and the reopening's helpers (restart_scripts.cpp).
void register_restart_scripts(ScriptTable& table);
// The post-exit update hand-off (update_scripts.cpp).
void register_update_scripts(ScriptTable& table);

}  // namespace velqora::platform::sim
