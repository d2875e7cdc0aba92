#pragma once
// The simulated machine's inventory sources: the PowerShell queries of the machine inventory
// (answered from the image's gpus and storage sections) and what the adapters and metrics read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"

namespace velqora::platform::sim {

// "diagnosis.gpu_names", "gpu_diagnostics.drivers" and "storage_inventory.query".
void register_inventory_scripts(ScriptTable& table);

// Runs `read` on the machine state under its lock without copying it; nothing is written.
template <class F>
auto peek_state(SimPlatform& machine, F&& read) {
    using Result = decltype(read(std::declval<const Json&>()));
    std::optional<Result> out;
    machine.update_state([&](Json& state) {
        out.emplace(read(static_cast<const Json&>(state)));
        return false;
    });
    return std::move(*out);
}

// A section of the state, or an empty object (or the given default) when it is missing.
const Json& section(const Json& state, std::string_view name);

// "0x10DE" (or "10DE") as a number; nothing when it is not hexadecimal.
std::optional<std::uint32_t> hex_number(const Json& text);

// A whole number of a member, or nothing.
std::optional<std::uint64_t> whole_member(const Json& object, std::string_view name);

// The machine's storage as the classes of root/Microsoft/Windows/Storage hold it, each value in
// the JSON type ConvertTo-Json gives the raw CIM property: {"MSFT_Disk": [{Number, UniqueId, Size,
// BusType, FriendlyName}], "MSFT_PhysicalDisk": [{UniqueId, Size, MediaType, FriendlyName}],
// "MSFT_Partition": [{DriveLetter (one character, NUL without a letter), DiskNumber}]}.
Json storage_instances(const Json& state);
// What the Storage module's script properties show instead of the raw numbers of
// MSFT_PhysicalDisk.MediaType ("SSD", "HDD", "SCM", "Unspecified") and MSFT_Disk.BusType ("NVMe"…).
std::string rendered_media_type(std::uint64_t raw);
std::string rendered_bus_type(std::uint64_t raw);

// A date of the image ("2024-08-14") as the /Date(ms)/ form ConvertTo-Json gives a .NET DateTime
// of that local midnight (the simulated machine counts its local time as UTC); empty when it is
// not a date.
std::string cim_date(const std::string& date);
// `value` as Windows PowerShell 5.1's ConvertTo-Json -Compress writes it: compact, non-ASCII as
// itself, the slashes of the date form escapes ("\/Date(ms)\/"), and a line break at the end.
std::string powershell_json(const Json& value);

// "load_snapshot.wmi", "extended_diagnostics.inventory" and "extended_diagnostics.cpu_sensors"
// (sensor_scripts.cpp).
void register_sensor_scripts(ScriptTable& table);

// "bios_analysis.inventory" and "advanced_preparation.native" (preparation_scripts.cpp).
void register_preparation_scripts(ScriptTable& table);

// Whether the machine's interface language is Portuguese.
bool portuguese_ui(const Json& state);

}  // namespace velqora::platform::sim
