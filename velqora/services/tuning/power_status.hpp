#pragma once
// The one reading of the machine's power source that every change gated on mains power relies
// on. Only a "plugged" of exactly true is confirmed mains power: false (on battery) and null (not
// reported) both block performance changes.
#include <cstdint>
#include <optional>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/power.hpp"

namespace velqora::services::power_status {

struct PowerStatus {
    std::string battery_state = "unknown";  // "present", "absent" or "unknown"
    std::optional<bool> plugged;            // mains, battery, or not reported
    std::optional<std::int64_t> percent;    // 0 to 100, only with a battery that reports it
    std::optional<std::int64_t> seconds;    // left on battery, only while on battery and reported
};

// {"battery_state", "plugged", "percent", "seconds"}, unknown values as null.
Json to_json(const PowerStatus& status);

// The system's power status first, then the battery facility, else all unknown. A new reading on
// every call; never fails.
PowerStatus power_status(platform::Power& power);

}  // namespace velqora::services::power_status
