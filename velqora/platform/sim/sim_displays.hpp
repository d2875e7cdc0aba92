#pragma once
// The simulated machine's displays, from the image's "displays" list: one entry per adapter
// output (`device` "\\.\DISPLAY1"), with `adapter` (its description; the device id and registry
// key come from the `gpus` entry of that name), `primary`, `attached` (default true),
// `mirroring` (default false), `monitor` (one monitor under it, none when absent) and
// `monitor_active` (default true), `modes` and `current` (`width`, `height`, `refresh_hz`,
// `bits_per_pixel`, `interlaced` (default false); the current mode also `driver_extra`, default
// 0). The state's "remote_session" and "remote_control" are the remote-session metrics.
// A change (ChangeDisplaySettingsExW) is accepted only for a mode the entry lists; a real one
// replaces "current" and is appended to the state's "display_changes" (device, width, height,
// bits_per_pixel, refresh_hz, flags). Faults, by target "display:<device>":
//   fail_read          the current mode cannot be read
//   fail_write         the driver refuses the change (op "test" or "change" for only that kind)
//   change_after_read  with a whole `value`: right after the current mode is read, its rate
//                      becomes that value (another program changed it)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::platform::sim {

inline constexpr const char* DISPLAYS_SECTION = "displays";
inline constexpr const char* DISPLAY_CHANGES = "display_changes";
inline constexpr const char* DISPLAY_FAULT_PREFIX = "display:";

// The adapter's current rate as the state holds it; nothing for an adapter it does not list.
std::optional<std::uint32_t> display_rate(SimPlatform& machine, const std::string& device);
// Sets the adapter's current rate as another program would.
void set_display_rate(SimPlatform& machine, const std::string& device, std::uint32_t hz);
// The recorded real changes, oldest first.
std::vector<Json> display_changes(SimPlatform& machine);

}  // namespace velqora::platform::sim
