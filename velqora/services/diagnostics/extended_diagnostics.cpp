/*
 * Collects drivers, devices with a problem code and temperatures on Windows, and brings them into
 * one bounded JSON report. collect() runs the inventory script through run_object(), appends the
 * NVIDIA sensor rows and passes the result to normalize(), which filters, limits and renames the
 * fields. cpu_temperature() takes a lighter path: a script that reads only the monitoring
 * programs' sensors, the same normalize(), then highest_cpu_temperature(). A failed script does
 * not end in an exception; it shows as an entry in errors or as an absent temperature.
 */
#include "velqora/services/diagnostics/extended_diagnostics.hpp"

#include <cmath>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/calendar.hpp"
#include "velqora/base/call_steps.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/nvidia_sensors.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::extended_diagnostics {

namespace {

auto logger() { return logging::get("velqora.diagnosis"); }

// The monitoring programs' temperature sensors, shared by both scripts. A namespace that is
// missing or fails is skipped without a trace.
#define VELQORA_MONITOR_SENSORS                                                                                       \
    "$sensors = [Collections.Generic.List[object]]::new()\n"                                                          \
    "foreach ($namespace in @($query.namespaces)) {\n"                                                                \
    "    try {\n"                                                                                                     \
    "        foreach ($sensor in @(CimCmdlets\\Get-CimInstance -Namespace $namespace -ClassName Sensor | "             \
    "Microsoft.PowerShell.Core\\Where-Object { [string]$_.SensorType -eq 'Temperature' })) {\n"                       \
    "            $sensors.Add([pscustomobject]@{ name = [string]$sensor.Name; id = [string]$sensor.Identifier; "      \
    "value = $sensor.Value; source = [string]$namespace; kind = 'component' })\n"                                    \
    "        }\n"                                                                                                     \
    "    } catch { }\n"                                                                                               \
    "}\n"

// After the shared prelude. Remove-TypeData keeps Windows PowerShell 5.1 from writing a list
// inside an object as {"value", "Count"}; every list is built with @() so that one element stays
// a list. DriverDate is a CIM datetime, which ConvertTo-Json writes as "\/Date(ms)\/".
constexpr std::string_view INVENTORY_TEXT =
    "Microsoft.PowerShell.Utility\\Remove-TypeData System.Array -ErrorAction SilentlyContinue\n"
    "$query = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | "
    "Microsoft.PowerShell.Utility\\ConvertFrom-Json\n"
    "$errors = [Collections.Generic.List[string]]::new()\n"
    "$drivers = @()\n"
    "$devices = @()\n"
    "try {\n"
    "    $drivers = @(CimCmdlets\\Get-CimInstance -ClassName Win32_PnPSignedDriver | "
    "Microsoft.PowerShell.Core\\ForEach-Object {\n"
    "        [pscustomobject]@{ DeviceName = $_.DeviceName; DeviceClass = $_.DeviceClass; DriverVersion = "
    "$_.DriverVersion; DriverDate = $_.DriverDate; DriverProviderName = $_.DriverProviderName; IsSigned = "
    "$_.IsSigned }\n"
    "    })\n"
    "} catch { $errors.Add('drivers') }\n"
    "try {\n"
    "    $devices = @(CimCmdlets\\Get-CimInstance -ClassName Win32_PnPEntity -Filter 'ConfigManagerErrorCode <> 0' | "
    "Microsoft.PowerShell.Core\\ForEach-Object {\n"
    "        [pscustomobject]@{ Name = $_.Name; ConfigManagerErrorCode = $_.ConfigManagerErrorCode }\n"
    "    })\n"
    "} catch { $errors.Add('devices') }\n" VELQORA_MONITOR_SENSORS
    "try {\n"
    "    foreach ($zone in @(CimCmdlets\\Get-CimInstance -Namespace 'root/wmi' -ClassName "
    "MSAcpi_ThermalZoneTemperature)) {\n"
    "        $sensors.Add([pscustomobject]@{ name = [string]$zone.InstanceName; id = [string]$zone.InstanceName; "
    "value = $zone.CurrentTemperature / 10 - 273.15; source = 'ACPI'; kind = 'zone' })\n"
    "    }\n"
    "} catch { }\n"
    "Microsoft.PowerShell.Utility\\ConvertTo-Json -Depth 5 -Compress -InputObject ([pscustomobject]@{ drivers = "
    "$drivers; devices = $devices; sensors = @($sensors); errors = @($errors) })\n";

// The light version for cpu_temperature(): it shares the sensor loop with the inventory but leaves
// out drivers, devices and ACPI zones. Its output has no errors member, so a failing namespace
// simply yields fewer sensors.
constexpr std::string_view CPU_SENSORS_TEXT =
    "Microsoft.PowerShell.Utility\\Remove-TypeData System.Array -ErrorAction SilentlyContinue\n"
    "$query = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | "
    "Microsoft.PowerShell.Utility\\ConvertFrom-Json\n" VELQORA_MONITOR_SENSORS
    "Microsoft.PowerShell.Utility\\ConvertTo-Json -Depth 4 -Compress -InputObject ([pscustomobject]@{ sensors = "
    "@($sensors) })\n";

#undef VELQORA_MONITOR_SENSORS

const Json& namespaces() {
    // A function-local static is built on first use, so the list is ready even if a request is
    // built while other static objects are still being initialised.
    static const Json list = Json::array({"root/LibreHardwareMonitor", "root/OpenHardwareMonitor"});
    return list;
}

// Registers a function that builds the request with the same inventory_request() that collect()
// uses, so the registered script and the one that runs cannot drift apart.
const platform::ScriptRegistration INVENTORY_REGISTRATION(INVENTORY_SCRIPT,
                                                          [] { return std::vector{inventory_request()}; });
const platform::ScriptRegistration CPU_SENSORS_REGISTRATION(CPU_SENSORS_SCRIPT,
                                                            [] { return std::vector{cpu_sensors_request()}; });

// A value as the report shows it: absent or null as "", a text as itself, anything else in its
// text form; at most MAX_TEXT characters.
std::string clean(const Json& object, const char* name) {
    const auto it = object.find(name);
    std::string out;
    if (it == object.end() || it->is_null()) {
        out = "";
    } else if (it->is_string()) {
        out = it->get<std::string>();
    } else if (it->is_boolean()) {
        // Spelled with a capital, as PowerShell prints booleans, not as JSON writes them.
        out = it->get<bool>() ? "True" : "False";
    } else if (it->is_number_float()) {
        const double v = it->get<double>();
        // Only finite numbers go through format_double(); the rest fall back on the JSON library's
        // own text form.
        out = std::isfinite(v) ? jsonutil::format_double(v) : it->dump();
    } else {
        // Whole numbers, and also arrays or objects that turn up where a text was expected, appear
        // as their JSON text. The cut below limits these too.
        out = it->dump();
    }
    return text::cut_characters(out, MAX_TEXT);
}

// Returns a reference into object, or to a static empty array when the member is missing or is not
// an array. Callers can loop without checking, but object has to stay alive while the result is in
// use.
const Json& list_member(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    if (!object.is_object()) return EMPTY;
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

// Stands in for the script's output when it failed: the NVIDIA readings do not depend on that
// script, so they are still reported beside the query_failed mark.
Json failed_with_nvidia(platform::Platform& platform) {
    return Json{{"sensors", nvidia_sensors::collect(platform)}, {"errors", Json::array({"query_failed"})}};
}

// Runs `request` and decodes its JSON object; nothing on any failure.
std::optional<Json> run_object(platform::Platform& platform, WriterTracking& tracking,
                               const platform::ScriptRequest& request, std::size_t max_characters) {
    try {
        const auto r = winutil::run_script(platform, tracking, request);
        // The output is captured with room beyond the limit, so an oversized result is noticed
        // here and rejected whole instead of being parsed as a truncated text. This path and the
        // exit code leave no log line; only exceptions do.
        if (r.exit_code != 0 || text::characters(r.output) > max_characters) return std::nullopt;
        jsonutil::ParseOptions options;
        // The parser counts bytes while the limit counts characters, and a UTF-8 character takes
        // at most four bytes.
        options.max_bytes = max_characters * 4;
        // A byte order mark in front of the output is not part of the JSON text, so it is removed
        // before parsing.
        Json decoded = jsonutil::parse(text::strip_bom(r.output), options);
        // The callers look up members by name, so a bare list or a single value is treated as a
        // failure.
        if (!decoded.is_object()) return std::nullopt;
        return decoded;
    } catch (const std::exception& e) {
        logger()->debug("Consulta {} falhou ({}).", request.name, diagnosis::error_kind(e));
        return std::nullopt;
    }
}

}  // namespace

platform::ScriptRequest inventory_request() {
    // The namespaces travel as JSON data that the script decodes from base64, not as pieces of
    // script text.
    auto request = platform::script_request(INVENTORY_SCRIPT, INVENTORY_TEXT, Json{{"namespaces", namespaces()}});
    request.timeout_seconds = INVENTORY_TIMEOUT_S;
    // One byte past what MAX_INVENTORY_OUTPUT characters can take, so a longer output is seen.
    request.max_output_bytes = MAX_INVENTORY_OUTPUT * 4 + 4;
    return request;
}

platform::ScriptRequest cpu_sensors_request() {
    auto request = platform::script_request(CPU_SENSORS_SCRIPT, CPU_SENSORS_TEXT, Json{{"namespaces", namespaces()}});
    request.timeout_seconds = CPU_SENSORS_TIMEOUT_S;
    request.max_output_bytes = MAX_CPU_SENSORS_OUTPUT * 4 + 4;
    return request;
}

// Accepts any JSON shape: missing or mistyped lists count as empty and unusable rows are skipped.
// The caps apply to input positions, not to accepted rows, so a skipped row still uses up a place.
// Both the full inventory and the CPU-only path go through here, which keeps their range checks
// and rounding the same.
Json normalize(const Json& decoded, std::chrono::system_clock::time_point now) {
    Json errors = Json::array();
    const Json& input_errors = list_member(decoded, "errors");
    for (std::size_t i = 0; i < input_errors.size() && i < MAX_ERRORS; ++i) {
        if (input_errors[i].is_string()) errors.push_back(text::cut_characters(input_errors[i].get<std::string>(), MAX_TEXT));
    }

    const Json& input_drivers = list_member(decoded, "drivers");
    // Only drivers announce that they were cut; devices and sensors past their caps are dropped
    // silently. This mark is added after the input errors were limited, so errors can hold
    // MAX_ERRORS + 1 entries.
    if (input_drivers.size() > MAX_DRIVERS) errors.push_back("driver_limit");
    Json drivers = Json::array();
    for (std::size_t i = 0; i < input_drivers.size() && i < MAX_DRIVERS; ++i) {
        const Json& d = input_drivers[i];
        if (!d.is_object()) continue;
        const auto is_signed = d.find("IsSigned");
        // The date is passed on as text in whatever form the script's JSON gave it; nothing here
        // converts it. A signed value that is not a boolean becomes null, which keeps unknown
        // apart from unsigned.
        drivers.push_back(Json{{"name", clean(d, "DeviceName")},
                               {"category", clean(d, "DeviceClass")},
                               {"version", clean(d, "DriverVersion")},
                               {"date", clean(d, "DriverDate")},
                               {"provider", clean(d, "DriverProviderName")},
                               {"signed", is_signed != d.end() && is_signed->is_boolean() ? *is_signed : Json()}});
    }

    Json devices = Json::array();
    const Json& input_devices = list_member(decoded, "devices");
    for (std::size_t i = 0; i < input_devices.size() && i < MAX_DEVICES; ++i) {
        const Json& d = input_devices[i];
        if (!d.is_object()) continue;
        const auto code = d.find("ConfigManagerErrorCode");
        const auto n = code == d.end() ? std::nullopt : diagnosis::whole_up_to(*code, 0xFFFFFFFFu);
        // Code 0 means that the device works. The script already filters it out, but normalize()
        // also takes input from elsewhere, so the rule is applied again here.
        if (!n || *n == 0) continue;
        devices.push_back(Json{{"name", clean(d, "Name")}, {"code", *n}});
    }

    Json temperatures = Json::array();
    std::set<std::pair<std::string, std::string>> seen;
    const Json& input_sensors = list_member(decoded, "sensors");
    for (std::size_t i = 0; i < input_sensors.size() && i < MAX_TEMPERATURES; ++i) {
        const Json& s = input_sensors[i];
        if (!s.is_object()) continue;
        const auto value = s.find("value");
        if (value == s.end() || !value->is_number()) continue;
        const double v = value->get<double>();
        // Both ends are excluded. A thermal zone that reports a raw 0 comes out of the script as
        // -273.15 and is dropped here, as is a sensor stuck at 0.
        if (!std::isfinite(v) || !(v > 0.0 && v < 125.0)) continue;
        const std::string source = clean(s, "source");
        const std::string id = clean(s, "id");
        // The first usable reading of a source and id pair wins. Since this follows the range
        // check, an implausible first reading does not block a later good one with the same id.
        if (!seen.insert({source, id}).second) continue;
        const auto kind = s.find("kind");
        // Anything not marked exactly as zone is reported as component, including rows without a
        // kind.
        const bool zone = kind != s.end() && kind->is_string() && kind->get<std::string>() == "zone";
        // The value is rounded to one decimal after the range check: 64.37 becomes 64.4, and
        // 124.97 passes the check and is shown as 125.0.
        temperatures.push_back(Json{{"name", clean(s, "name")},
                                    {"celsius", std::round(v * 10.0) / 10.0},
                                    {"source", source},
                                    {"kind", zone ? "zone" : "component"},
                                    {"id", id}});
    }

    // driver_update_checked is constant, because this code lists installed drivers and does not
    // look for newer ones.
    return Json{{"drivers", std::move(drivers)},
                {"devices", std::move(devices)},
                {"temperatures", std::move(temperatures)},
                {"errors", std::move(errors)},
                {"checked_at", calendar::utc_stamp(now)},
                {"driver_update_checked", false},
                {"notice", std::string(NOTICE)}};
}

Json normalize(const Json& decoded, platform::Clock& clock) { return normalize(decoded, clock.utc_now()); }

// Returns a complete report in every branch. Outside Windows neither the script nor the NVIDIA
// reading runs, and the report holds only the windows_only error.
Json collect(platform::Platform& platform, WriterTracking& tracking) {
    const call_steps::Step step;
    if (!platform.system_info().is_windows()) {
        return normalize(Json{{"errors", Json::array({"windows_only"})}}, platform.clock());
    }
    auto decoded = run_object(platform, tracking, inventory_request(), MAX_INVENTORY_OUTPUT);
    if (!decoded) return normalize(failed_with_nvidia(platform), platform.clock());
    // operator[] adds a null member when sensors is missing, and the next line turns it, or any
    // other non-list, into an array. The reference points into decoded, so the rows pushed below
    // are part of what normalize() receives.
    Json& sensors = (*decoded)["sensors"];
    if (!sensors.is_array()) sensors = Json::array();
    // The NVIDIA rows come last, so they are the first to be lost when the script alone fills
    // MAX_TEMPERATURES.
    for (auto& row : nvidia_sensors::collect(platform)) sensors.push_back(std::move(row));
    return normalize(*decoded, platform.clock());
}

// Expects a report as normalize() writes it, with kind and id as texts. Zones are left out because
// they do not name a processor; the CPU is recognised by a segment of the sensor id. With
// /intelcpu/0/temperature/0 at 61.5 and /gpu-nvidia/0/temperature/0 at 70, the result is 61.5.
// Without a CPU row it is empty, not zero.
std::optional<double> highest_cpu_temperature(const Json& report) {
    std::optional<double> highest;
    for (const auto& row : list_member(report, "temperatures")) {
        if (!row.is_object() || row.value("kind", "") != "component") continue;
        const std::string id = text::fold_ascii(row.value("id", ""));
        if (id.find("/intelcpu/") == std::string::npos && id.find("/amdcpu/") == std::string::npos &&
            id.find("/cpu/") == std::string::npos) {
            continue;
        }
        const auto celsius = row.find("celsius");
        if (celsius == row.end() || !celsius->is_number()) continue;
        if (!highest || celsius->get<double>() > *highest) highest = celsius->get<double>();
    }
    return highest;
}

// Gives nothing on any failure: another system, a failed script, no CPU sensor or a standard
// exception. Callers cannot tell these cases apart; the log keeps only the kind of an exception.
std::optional<double> cpu_temperature(platform::Platform& platform, WriterTracking& tracking) {
    const call_steps::Step step;
    try {
        if (!platform.system_info().is_windows()) return std::nullopt;
        const auto decoded = run_object(platform, tracking, cpu_sensors_request(), MAX_CPU_SENSORS_OUTPUT);
        if (!decoded) return std::nullopt;
        // Only the sensor list is passed on, so the other parts of the report stay empty and just
        // the range check, the duplicate check and the rounding matter here.
        return highest_cpu_temperature(normalize(Json{{"sensors", list_member(*decoded, "sensors")}}, platform.clock()));
    } catch (const std::exception& e) {
        logger()->debug("Temperatura da CPU não lida ({}).", diagnosis::error_kind(e));
        return std::nullopt;
    }
}

}  // namespace velqora::services::extended_diagnostics
