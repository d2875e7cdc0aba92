// The firmware inventory and the preparation audit's native reading on the simulated machine,
// answered from the image as Windows PowerShell 5.1 writes them: compact JSON in UTF-8 without a
// byte-order mark and a line break at the end.
//
// Image data (all optional): `firmware` {"bios_vendor", "version" (else the registry's BIOSVendor
// and BIOSVersion), "system_model" (else SystemProductName), "pc_system_type" (else 2 with a
// battery present, 1 without), "cim_fails" and "wmi_fails" (class names whose read fails
// through CIM, and through WMI as well)}; `memory.modules[]` `configured_mts` (else `speed_mts`)
// and `smbios_type` (SMBIOSMemoryType; else 26 for a `type` "DDR4", 34 for "DDR5", 0 otherwise);
// `pnp_devices[]` {"friendly_name", "class", "status"} (else one HID keyboard and one HID mouse);
// `network.adapters[].rss` {"enabled", "queues"}.
//
// Faults: "fail_read" of "cim:<class>" and "wmi:<class>" make that read fail once; "fail_read"
// of "native:<key>" (tcp, rss, advanced, disks, input, admin) makes that guard of the native
// reading fail, leaving its list empty (admin false).
#include <algorithm>
#include <cctype>
#include <string>

#include "velqora/base/text.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/network_model.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

const Json& list_of(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    if (!object.is_object()) return EMPTY;
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

Json member_or_null(const Json& object, const char* name) {
    if (!object.is_object()) return Json();
    const auto it = object.find(name);
    return it == object.end() ? Json() : *it;
}

std::size_t limit(const ScriptRequest& request, const char* name, std::size_t fallback) {
    const auto n = whole_member(request.data, name);
    return n ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, 1000)) : fallback;
}

// A REG_SZ of HKLM's 64-bit view as ConvertTo-Json writes a CIM string: text, or null.
Json registry_text(SimPlatform& machine, const std::string& key, const std::string& name) {
    const auto read = machine.registry().get(Hive::hklm, RegView::key64, key, name);
    if (read.status != RegStatus::ok || (read.value.type != RegType::sz && read.value.type != RegType::expand_sz)) return Json();
    return read.value.text;
}

bool listed(const Json& names, const std::string& name) {
    return std::any_of(names.begin(), names.end(), [&](const Json& n) { return n.is_string() && iequals(n.get<std::string>(), name); });
}

// bios_analysis.inventory reads six classes, each through CimCmdlets\Get-CimInstance and else
// Microsoft.PowerShell.Management\Get-WmiObject, and writes:
//   bios_vendor, version          Win32_BIOS Manufacturer, SMBIOSBIOSVersion: string → text
//   manufacturer, board           Win32_BaseBoard Manufacturer, Product: string → text
//   memory                        Win32_PhysicalMemory, first `modules`: Capacity uint64,
//                                 ConfiguredClockSpeed uint32, Speed uint32, SMBIOSMemoryType
//                                 uint16 → integers, as {capacity_bytes, configured_mhz,
//                                 reported_mhz, memory_type}
//   cpu, cpu_physical, cpu_logical Win32_Processor Name → text, NumberOfCores and
//                                 NumberOfLogicalProcessors uint32 → integers
//   gpus                          Win32_VideoController Name, first `gpus` → list of text
//   system_model, system_type     Win32_ComputerSystem Model → text, PCSystemType uint16 → integer
//   missing                       the classes neither read → list of text
// A class that was not read leaves its members null (its lists empty).
SpawnResult bios_inventory(SimContext& context, const ScriptRequest& request) {
    auto& machine = context.machine;
    const Json state = machine.read_state();
    const Json firmware = section(state, "firmware");
    const Json cim_fails = list_of(firmware, "cim_fails");
    const Json wmi_fails = list_of(firmware, "wmi_fails");
    const auto read = [&](const std::string& cls) {
        const bool cim = !listed(cim_fails, cls) && !machine.consume_fault("fail_read", "cim:" + cls).has_value();
        if (cim) return true;
        return !listed(wmi_fails, cls) && !machine.consume_fault("fail_read", "wmi:" + cls).has_value();
    };
    const std::string bios_key = "HARDWARE\\DESCRIPTION\\System\\BIOS";
    Json out = Json::object();
    Json missing = Json::array();
    for (const char* key : {"bios_vendor", "version", "manufacturer", "board", "cpu", "cpu_physical", "cpu_logical",
                            "system_model", "system_type"}) {
        out[key] = nullptr;
    }
    out["memory"] = Json::array();
    out["gpus"] = Json::array();
    if (read("Win32_BIOS")) {
        out["bios_vendor"] = firmware.contains("bios_vendor") ? firmware["bios_vendor"] : registry_text(machine, bios_key, "BIOSVendor");
        out["version"] = firmware.contains("version") ? firmware["version"] : registry_text(machine, bios_key, "BIOSVersion");
    } else {
        missing.push_back("Win32_BIOS");
    }
    if (read("Win32_BaseBoard")) {
        out["manufacturer"] = registry_text(machine, bios_key, "BaseBoardManufacturer");
        out["board"] = registry_text(machine, bios_key, "BaseBoardProduct");
    } else {
        missing.push_back("Win32_BaseBoard");
    }
    if (read("Win32_PhysicalMemory")) {
        const Json& memory = section(state, "memory");
        const std::string kind = memory.contains("type") && memory["type"].is_string() ? memory["type"].get<std::string>() : "";
        for (const auto& m : list_of(memory, "modules")) {
            if (out["memory"].size() >= limit(request, "modules", 16)) break;
            const Json speed = member_or_null(m, "speed_mts");
            Json type = member_or_null(m, "smbios_type");
            if (type.is_null()) type = iequals(kind, "DDR5") ? 34 : iequals(kind, "DDR4") ? 26 : 0;
            out["memory"].push_back(Json{{"capacity_bytes", member_or_null(m, "capacity_bytes")},
                                         {"configured_mhz", m.contains("configured_mts") ? m["configured_mts"] : speed},
                                         {"reported_mhz", speed},
                                         {"memory_type", type}});
        }
    } else {
        missing.push_back("Win32_PhysicalMemory");
    }
    if (read("Win32_Processor")) {
        const Json& cpu = section(state, "cpu");
        out["cpu"] = member_or_null(cpu, "name");
        out["cpu_physical"] = member_or_null(cpu, "cores");
        out["cpu_logical"] = member_or_null(cpu, "threads");
    } else {
        missing.push_back("Win32_Processor");
    }
    if (read("Win32_VideoController")) {
        for (const auto& g : list_of(state, "gpus")) {
            if (out["gpus"].size() >= limit(request, "gpus", 8)) break;
            out["gpus"].push_back(member_or_null(g, "name"));
        }
    } else {
        missing.push_back("Win32_VideoController");
    }
    if (read("Win32_ComputerSystem")) {
        out["system_model"] = firmware.contains("system_model") ? firmware["system_model"]
                                                                : registry_text(machine, bios_key, "SystemProductName");
        const Json& battery = section(section(state, "power"), "battery");
        out["system_type"] = firmware.contains("pc_system_type") ? firmware["pc_system_type"]
                                                                 : Json(battery.value("present", false) ? 2 : 1);
    } else {
        missing.push_back("Win32_ComputerSystem");
    }
    out["missing"] = std::move(missing);
    SpawnResult r;
    r.exit_code = 0;
    r.out = powershell_json(out);
    return r;
}

bool keyword_kept(const std::string& keyword) {
    const std::string k = text::fold_ascii(keyword);
    for (const char* part : {"eee", "greenethernet", "interruptmoderation", "rss"}) {
        if (k.find(part) != std::string::npos) return true;
    }
    return false;
}

// advanced_preparation.native writes {tcp, rss, advanced, disks, input, admin}, each list built
// with @() inside its own guard:
//   tcp       NetTCPIP\Get-NetTCPSetting, first 8: SettingName → text, AutoTuningLevelLocal
//             ([string] of the enum) → text, null for the Automatic setting
//   rss       NetAdapter\Get-NetAdapterRss, first 8: Name → text, Enabled → boolean,
//             NumberOfReceiveQueues uint32 → integer
//   advanced  NetAdapter\Get-NetAdapterAdvancedProperty whose RegistryKeyword holds EEE,
//             GreenEthernet, InterruptModeration or RSS, first 24: Name, DisplayName,
//             DisplayValue → text
//   disks     Storage\Get-PhysicalDisk, first 8: FriendlyName → text, MediaType and BusType
//             ([string] of what the Storage module shows) → text
//   input     PnpDevice\Get-PnpDevice -PresentOnly of class Keyboard or Mouse or a game
//             controller name, first 32: FriendlyName, Class, Status → text
//   admin     WindowsPrincipal.IsInRole(Administrator): the token's elevation → boolean
SpawnResult native_reading(SimContext& context, const ScriptRequest& request) {
    auto& machine = context.machine;
    const Json state = machine.read_state();
    const auto guard = [&](const char* key) { return !machine.consume_fault("fail_read", std::string("native:") + key).has_value(); };
    Json out{{"tcp", Json::array()}, {"rss", Json::array()}, {"advanced", Json::array()},
             {"disks", Json::array()}, {"input", Json::array()}, {"admin", false}};
    const Json& network = section(state, "network");
    if (guard("tcp")) {
        const Json& tcp = section(network, "tcp");
        const std::string level = tcp.contains("autotuning_level") && tcp["autotuning_level"].is_string()
                                      ? tcp["autotuning_level"].get<std::string>()
                                      : "normal";
        std::string shown = level;
        if (!shown.empty()) shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
        for (const char* name : {"Automatic", "InternetCustom", "DatacenterCustom", "Compat", "Datacenter", "Internet"}) {
            if (out["tcp"].size() >= limit(request, "tcp", 8)) break;
            out["tcp"].push_back(Json{{"SettingName", name}, {"AutoTuningLevelLocal", std::string(name) == "Automatic" ? Json() : Json(shown)}});
        }
    }
    const Json& adapters = list_of(network, "adapters");
    if (guard("rss")) {
        for (const auto& a : adapters) {
            if (out["rss"].size() >= limit(request, "rss", 8)) break;
            if (!a.contains("rss") || !a["rss"].is_object()) continue;
            out["rss"].push_back(Json{{"Name", member_or_null(a, "name")},
                                      {"Enabled", a["rss"].value("enabled", false)},
                                      {"NumberOfReceiveQueues", a["rss"].value("queues", 1)}});
        }
    }
    if (guard("advanced")) {
        for (const auto& a : adapters) {
            if (!a.contains("advanced") || !a["advanced"].is_array()) continue;
            for (const auto& p : a["advanced"]) {
                if (out["advanced"].size() >= limit(request, "advanced", 24)) break;
                if (!p.is_object() || !keyword_kept(p.value("keyword", ""))) continue;
                out["advanced"].push_back(Json{{"Name", member_or_null(a, "name")},
                                               {"DisplayName", p.value("name", "")},
                                               {"DisplayValue", network::display_value(p)}});
            }
        }
    }
    if (guard("disks")) {
        const Json instances = storage_instances(state);
        for (const auto& d : list_of(instances, "MSFT_PhysicalDisk")) {
            if (out["disks"].size() >= limit(request, "disks", 8)) break;
            const auto media = whole_member(d, "MediaType");
            std::string bus = "Unknown";
            for (const auto& disk : list_of(instances, "MSFT_Disk")) {
                if (disk["UniqueId"] == d["UniqueId"] || (disk["UniqueId"].is_string() && d["UniqueId"].is_string() &&
                                                          iequals(disk["UniqueId"].get<std::string>(), d["UniqueId"].get<std::string>()))) {
                    if (const auto b = whole_member(disk, "BusType")) bus = rendered_bus_type(*b);
                }
            }
            out["disks"].push_back(Json{{"FriendlyName", member_or_null(d, "FriendlyName")},
                                        {"MediaType", rendered_media_type(media.value_or(0))},
                                        {"BusType", bus}});
        }
    }
    if (guard("input")) {
        Json devices = list_of(state, "pnp_devices");
        if (!state.contains("pnp_devices")) {
            devices = Json::array({Json{{"friendly_name", "Dispositivo de teclado HID"}, {"class", "Keyboard"}, {"status", "OK"}},
                                   Json{{"friendly_name", "Mouse compatível com HID"}, {"class", "Mouse"}, {"status", "OK"}}});
        }
        for (const auto& d : devices) {
            if (out["input"].size() >= limit(request, "input", 32)) break;
            const std::string cls = d.value("class", "");
            const std::string name = text::fold_ascii(d.value("friendly_name", ""));
            bool kept = iequals(cls, "Keyboard") || iequals(cls, "Mouse");
            for (const char* pad : {"xbox", "dualshock", "dualsense", "playstation"}) kept = kept || name.find(pad) != std::string::npos;
            if (!kept) continue;
            out["input"].push_back(Json{{"FriendlyName", member_or_null(d, "friendly_name")}, {"Class", cls}, {"Status", member_or_null(d, "status")}});
        }
    }
    if (guard("admin")) out["admin"] = machine.processes().is_elevated();
    SpawnResult r;
    r.exit_code = 0;
    r.out = powershell_json(out);
    return r;
}

}  // namespace

void register_preparation_scripts(ScriptTable& table) {
    table.add("bios_analysis.inventory", bios_inventory);
    table.add("advanced_preparation.native", native_reading);
}

}  // namespace velqora::platform::sim
