#pragma once
// The simulated machine's SystemParametersInfoW store. The state's "system_parameters" section
// holds each parameter under the name of its read action ("SPI_GETMENUSHOWDELAY": 400); a
// parameter the section does not list reads as the Windows default. The accessibility keys are
// kept as their dwFlags ("SPI_GETSTICKYKEYS": 510), FILTERKEYS as {"dwFlags", "iWaitMSec",
// "iDelayMSec", "iRepeatMSec", "iBounceMSec"} and SPI_GETMOUSE as its three integers ([6, 10, 1]);
// a record that is not of that form reads as a failed call. Settings-change broadcasts
// are appended to the state's "setting_change_broadcasts" list (their wParams, the most recent
// MAX_SETTING_BROADCASTS kept). Faults, by action name:
//   fail_read  "system_parameters:SPI_GET…"  the read is refused
//   fail_write "system_parameters:SPI_SET…"  the change is refused and nothing is stored
//   change_after_read "system_parameters:SPI_GET…" with a whole `value`: right after the read
//                                             the parameter becomes that value
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/system_parameters.hpp"

namespace velqora::platform::sim {

inline constexpr const char* SYSTEM_PARAMETERS_SECTION = "system_parameters";
inline constexpr const char* SETTING_BROADCASTS = "setting_change_broadcasts";
inline constexpr std::size_t MAX_SETTING_BROADCASTS = 64;
inline constexpr const char* SYSTEM_PARAMETERS_FAULT_PREFIX = "system_parameters:";

// The name a parameter is kept under ("SPI_GETANIMATION") for its read or change action;
// empty for an action the simulation does not know.
std::string_view system_parameter_name(std::uint32_t action);
// The action's own name ("SPI_SETANIMATION"), as fault targets use it; empty when unknown.
std::string_view system_parameter_action_name(std::uint32_t action);

// The value a read of the parameter would give now (the image's, or the Windows default),
// without taking any fault; nothing when the stored value is not a whole number.
std::optional<std::int64_t> system_parameter(SimPlatform& machine, std::uint32_t action);
// Stores `value` for the parameter as it is (tests use it for values Windows would not keep).
void set_system_parameter(SimPlatform& machine, std::uint32_t action, std::int64_t value);
// The stored form of any parameter as the state holds it (the default when not listed).
Json system_parameter_record(SimPlatform& machine, std::uint32_t action);
// The wParams of the recorded broadcasts, oldest first.
std::vector<std::uint64_t> setting_broadcasts(SimPlatform& machine);

}  // namespace velqora::platform::sim
