#pragma once
// The machine's power source: the system's own power-status call and, when that gives nothing,
// the battery as a metrics facility sees it. Read-only, one reading per call and no cache, since
// every change gated on mains power reads it again right before it writes.
#include <cstdint>
#include <memory>
#include <optional>

namespace velqora::platform {

// GetSystemPowerStatus's SYSTEM_POWER_STATUS, field by field (255 and 0xFFFFFFFF: not reported;
// bit 128 of battery_flag: no system battery).
struct SystemPowerStatus {
    std::uint8_t ac_line_status = 255;
    std::uint8_t battery_flag = 255;
    std::uint8_t battery_life_percent = 255;
    std::uint8_t system_status_flag = 0;
    std::uint32_t battery_life_time = 0xFFFFFFFFu;
    std::uint32_t battery_full_life_time = 0xFFFFFFFFu;
};

// The battery as a metrics facility reports it when the system call gives nothing.
struct BatteryReading {
    double percent = 0.0;
    std::optional<bool> plugged;
    std::int64_t seconds_left = -1;  // negative: unlimited or not reported
};

class Power {
public:
    virtual ~Power() = default;

    // Nothing when the call fails or cannot be made.
    virtual std::optional<SystemPowerStatus> system_power_status() = 0;
    // Nothing when the facility sees no battery.
    virtual std::optional<BatteryReading> battery() = 0;
};

// Platform::power(): the system's own on Windows, the image's on the simulated machine.

}  // namespace velqora::platform
