// The sensor, driver and thermal-zone queries on the simulated machine, answered from the image:
//   hardware_monitors    namespace ("root/LibreHardwareMonitor", "root/OpenHardwareMonitor") →
//                        list of {name, identifier, sensor_type, value}; a namespace that is not
//                        there is a monitoring program that is not running (Get-CimInstance fails)
//   pnp_signed_drivers   list of {device_name, device_class, driver_version, driver_date
//                        ("2024-05-10"), provider, signed}
//   problem_devices      list of {name, error_code} (Win32_PnPEntity.ConfigManagerErrorCode)
//   acpi_thermal_zones   list of {instance_name, current_temperature} (tenths of kelvin)
// Faults "fail_read" of "wmi:drivers", "wmi:devices" or "wmi:<namespace>" ("wmi:root/wmi" for the
// thermal zones) make that read fail inside the script, which the script then handles as the
// real one does.
//
// JSON types, as ConvertTo-Json writes what the real scripts read:
//   Sensor (LibreHardwareMonitor/OpenHardwareMonitor)  Name, Identifier → [string] text; Value
//                        Single → number; source → text of the namespace; kind → text
//   Win32_PnPSignedDriver  DeviceName, DeviceClass, DriverVersion, DriverProviderName string →
//                        text, null when missing; DriverDate datetime → "\/Date(ms)\/", null when
//                        missing; IsSigned boolean → true/false, null when missing
//   Win32_PnPEntity      Name string → text (null when missing); ConfigManagerErrorCode uint32 →
//                        integer
//   MSAcpi_ThermalZoneTemperature  InstanceName → [string] text; CurrentTemperature uint32 / 10
//                        - 273.15 → number (a fraction)
//   errors               List[string] → list of text
// Every list is written as a list, one element or none included.
#include <functional>
#include <regex>
#include <string>

#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

const Json& list_in(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

Json member_or_null(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? Json() : *it;
}

std::string text_of(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::vector<std::string> namespaces_of(const ScriptRequest& request) {
    std::vector<std::string> out;
    if (!request.data.is_object()) return out;
    for (const auto& n : list_in(request.data, "namespaces")) {
        if (n.is_string()) out.push_back(n.get<std::string>());
    }
    return out;
}

bool failed(SimContext& context, const std::string& what) {
    return context.machine.consume_fault("fail_read", "wmi:" + what).has_value();
}

// The sensors of the running monitoring programs of `type` whose identity `keep` accepts, at
// most `limit` per namespace, in the scripts' shape.
Json monitor_sensors(SimContext& context, const ScriptRequest& request, const std::string& type,
                     const std::function<bool(const std::string& id)>& keep, std::size_t limit, bool with_kind) {
    const Json monitors = peek_state(context.machine, [](const Json& state) { return section(state, "hardware_monitors"); });
    Json out = Json::array();
    for (const auto& ns : namespaces_of(request)) {
        const auto it = monitors.find(ns);
        if (it == monitors.end() || !it->is_array() || failed(context, ns)) continue;
        std::size_t kept = 0;
        for (const auto& s : *it) {
            if (kept >= limit) break;
            if (!s.is_object() || !iequals(text_of(s, "sensor_type"), type)) continue;
            const std::string id = text_of(s, "identifier");
            if (!keep(id)) continue;
            ++kept;
            Json row = Json{{"name", text_of(s, "name")}, {"id", id}, {"value", member_or_null(s, "value")}, {"source", ns}};
            if (with_kind) row["kind"] = "component";
            out.push_back(std::move(row));
        }
    }
    return out;
}

SpawnResult answer(const Json& value) {
    SpawnResult r;
    r.exit_code = 0;
    r.out = powershell_json(value);
    return r;
}

// load_snapshot.wmi: the load sensors whose identity matches the request's pattern (as -match
// does: anywhere, without regard to case), at most the request's limit per namespace.
SpawnResult load_sensors(SimContext& context, const ScriptRequest& request) {
    const std::string pattern = request.data.is_object() ? request.data.value("pattern", "") : "";
    const std::size_t limit = static_cast<std::size_t>(whole_member(request.data, "limit").value_or(16));
    const std::regex matcher(pattern, std::regex::ECMAScript | std::regex::icase);
    return answer(monitor_sensors(
        context, request, "Load", [&](const std::string& id) { return std::regex_search(id, matcher); }, limit, false));
}

Json temperature_sensors(SimContext& context, const ScriptRequest& request) {
    return monitor_sensors(
        context, request, "Temperature", [](const std::string&) { return true; }, static_cast<std::size_t>(-1), true);
}

SpawnResult inventory(SimContext& context, const ScriptRequest& request) {
    const Json state = peek_state(context.machine, [](const Json& s) {
        return Json{{"drivers", list_in(s, "pnp_signed_drivers")},
                    {"devices", list_in(s, "problem_devices")},
                    {"zones", list_in(s, "acpi_thermal_zones")}};
    });
    Json errors = Json::array();
    Json drivers = Json::array();
    if (failed(context, "drivers")) {
        errors.push_back("drivers");
    } else {
        for (const auto& d : state["drivers"]) {
            if (!d.is_object()) continue;
            const std::string date = cim_date(text_of(d, "driver_date"));
            const Json is_signed = member_or_null(d, "signed");
            drivers.push_back(Json{{"DeviceName", member_or_null(d, "device_name")},
                                   {"DeviceClass", member_or_null(d, "device_class")},
                                   {"DriverVersion", member_or_null(d, "driver_version")},
                                   {"DriverDate", date.empty() ? Json() : Json(date)},
                                   {"DriverProviderName", member_or_null(d, "provider")},
                                   {"IsSigned", is_signed.is_boolean() ? is_signed : Json()}});
        }
    }
    Json devices = Json::array();
    if (failed(context, "devices")) {
        errors.push_back("devices");
    } else {
        for (const auto& d : state["devices"]) {
            const auto code = whole_member(d, "error_code");
            if (!d.is_object() || !code || *code == 0) continue;
            devices.push_back(Json{{"Name", member_or_null(d, "name")}, {"ConfigManagerErrorCode", *code}});
        }
    }
    Json sensors = temperature_sensors(context, request);
    if (!failed(context, "root/wmi")) {
        for (const auto& z : state["zones"]) {
            const auto tenths = whole_member(z, "current_temperature");
            if (!z.is_object() || !tenths) continue;
            const std::string name = text_of(z, "instance_name");
            sensors.push_back(Json{{"name", name},
                                   {"id", name},
                                   {"value", static_cast<double>(*tenths) / 10.0 - 273.15},
                                   {"source", "ACPI"},
                                   {"kind", "zone"}});
        }
    }
    return answer(Json{{"drivers", std::move(drivers)},
                       {"devices", std::move(devices)},
                       {"sensors", std::move(sensors)},
                       {"errors", std::move(errors)}});
}

SpawnResult cpu_sensors(SimContext& context, const ScriptRequest& request) {
    return answer(Json{{"sensors", temperature_sensors(context, request)}});
}

}  // namespace

void register_sensor_scripts(ScriptTable& table) {
    table.add("load_snapshot.wmi", load_sensors);
    table.add("extended_diagnostics.inventory", inventory);
    table.add("extended_diagnostics.cpu_sensors", cpu_sensors);
}

}  // namespace velqora::platform::sim
