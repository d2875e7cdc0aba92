#pragma once
// The extended diagnostics report, on request: the installed device drivers (versions only; no
// update is looked for), the devices Windows reports with a problem, and the temperature sensors
// other software already exposes (LibreHardwareMonitor or OpenHardwareMonitor when running, the
// ACPI thermal zones, NVIDIA's adapter temperatures). And the processor's temperature, which the
// processor power settings require before they raise any limit: only sensors whose identity
// names a processor count, so an ACPI zone or an adapter sensor never stands for it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::extended_diagnostics {

inline constexpr const char* INVENTORY_SCRIPT = "extended_diagnostics.inventory";
inline constexpr const char* CPU_SENSORS_SCRIPT = "extended_diagnostics.cpu_sensors";

inline constexpr std::size_t MAX_DRIVERS = 512;
inline constexpr std::size_t MAX_DEVICES = 128;
inline constexpr std::size_t MAX_TEMPERATURES = 256;
inline constexpr std::size_t MAX_ERRORS = 8;
inline constexpr std::size_t MAX_TEXT = 250;
inline constexpr double INVENTORY_TIMEOUT_S = 25.0;
inline constexpr std::size_t MAX_INVENTORY_OUTPUT = 2000000;  // characters
inline constexpr double CPU_SENSORS_TIMEOUT_S = 6.0;
inline constexpr std::size_t MAX_CPU_SENSORS_OUTPUT = 262144;  // characters

inline constexpr std::string_view NOTICE =
    "Drivers: versões instaladas. Temperaturas: sensores expostos pelo hardware. Zona ACPI não é CPU.";

// The four lists {drivers, devices, sensors, errors} as one JSON object, every list wrapped so
// that one element stays a list.
platform::ScriptRequest inventory_request();
// The monitoring programs' temperature sensors alone, as {sensors}.
platform::ScriptRequest cpu_sensors_request();

// The report of a decoded query answer (any value): {drivers, devices, temperatures, errors,
// checked_at, driver_update_checked, notice}. `now` stamps "checked_at".
Json normalize(const Json& decoded, std::chrono::system_clock::time_point now);
Json normalize(const Json& decoded, platform::Clock& clock);

// The report of the machine; never fails outward. A failed or oversized query still lists the
// NVIDIA temperatures, with the error "query_failed"; off Windows the only error is
// "windows_only".
Json collect(platform::Platform& platform, WriterTracking& tracking);

// The highest temperature of a processor sensor (identity holding /intelcpu/, /amdcpu/ or /cpu/)
// among the rows of a report; nothing when there is none.
std::optional<double> highest_cpu_temperature(const Json& report);

// The processor's temperature from the monitoring programs' sensors, in degrees Celsius; nothing
// off Windows, without such a sensor and on any failure.
std::optional<double> cpu_temperature(platform::Platform& platform, WriterTracking& tracking);

}  // namespace velqora::services::extended_diagnostics
