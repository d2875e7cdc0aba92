// The session experiments' PowerShell helpers on the simulated machine. Each answers from the
// image in the form Windows PowerShell 5.1 writes (compact JSON, UTF-8 without a byte-order mark,
// a line break at the end), every value in the JSON type ConvertTo-Json gives the object the
// real script prints, as noted beside each answer.
//
// Image data they read: gpus[].pnp_device_id and interrupt_support (DEVPKEY_PciDevice_
// InterruptSupport: 1 line-based, 2 MSI, 4 MSI-X; missing: the property is not there);
// network.adapters[].guid, pnp_device_id, interrupt_support, status and gateway; "pagefile"
// ({"automatic": true} when absent; else "settings": [{name, initial, maximum}]).
//
// Faults: "fail_write" of "pagefile:create" with op the page file's name in lower case makes
// that creation fail, as New-CimInstance fails, halfway through a layout.
#include <algorithm>
#include <optional>
#include <string>

#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/network_model.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

SpawnResult finished(int code, const std::string& out = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    r.out = out;
    return r;
}

std::string printed(const Json& value) { return value.dump() + "\r\n"; }

const Json& list_of(const Json& object, const char* name) {
    static const Json EMPTY = Json::array();
    const auto it = object.find(name);
    return it != object.end() && it->is_array() ? *it : EMPTY;
}

std::string text_of(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool pci(const std::string& id) { return id.size() >= 4 && iequals(id.substr(0, 4), "PCI\\"); }

std::string unbraced(std::string guid) {
    if (!guid.empty() && guid.front() == '{') guid.erase(0, 1);
    if (!guid.empty() && guid.back() == '}') guid.pop_back();
    return guid;
}

// An adapter with an IPv4 default gateway (IPv4DefaultGateway) whose NetAdapter.Status is "Up".
bool routed(const Json& adapter) { return network::up(adapter) && !text_of(adapter, "gateway").empty(); }

// machine_experiments.display_controllers: a list (ConvertTo-Json -InputObject of an @() array)
// of {id: [string]PNPDeviceID → text, interrupts: [uint32] of the property's Data → integer, 0
// when the property is missing}.
SpawnResult display_controllers(SimContext& context, const ScriptRequest&) {
    const Json list = peek_state(context.machine, [](const Json& state) {
        Json out = Json::array();
        for (const auto& g : list_of(state, "gpus")) {
            const std::string id = text_of(g, "pnp_device_id");
            if (!pci(id)) continue;
            out.push_back(Json{{"id", id}, {"interrupts", whole_member(g, "interrupt_support").value_or(0)}});
        }
        return out;
    });
    return finished(0, printed(list));
}

// machine_experiments.network_adapter: a one-element list {id: text, interrupts: [uint32] →
// integer}; exit 20 for any other number of routes or PCI adapters and for a missing property.
SpawnResult network_adapter(SimContext& context, const ScriptRequest& request) {
    const Json device = request.data.is_object() && request.data.contains("device") ? request.data["device"] : Json();
    const Json adapters = peek_state(context.machine, [](const Json& state) {
        return network::adapters(state);
    });
    std::vector<Json> chosen;
    if (device.is_string()) {
        // -ceq: the device id as given, case included.
        for (const auto& a : adapters) {
            if (text_of(a, "pnp_device_id") == device.get<std::string>()) chosen.push_back(a);
        }
    } else {
        std::vector<Json> routes;
        for (const auto& a : adapters) {
            if (routed(a)) routes.push_back(a);
        }
        if (routes.size() != 1) return finished(20);
        for (const auto& a : adapters) {
            if (iequals(unbraced(text_of(a, "guid")), unbraced(text_of(routes[0], "guid")))) chosen.push_back(a);
        }
    }
    std::vector<Json> on_pci;
    for (const auto& a : chosen) {
        if (pci(text_of(a, "pnp_device_id"))) on_pci.push_back(a);
    }
    if (on_pci.size() != 1) return finished(20);
    const auto interrupts = whole_member(on_pci[0], "interrupt_support");
    if (!interrupts) return finished(20);
    return finished(0, printed(Json::array({Json{{"id", text_of(on_pci[0], "pnp_device_id")}, {"interrupts", *interrupts}}})));
}

// machine_experiments.active_interfaces: a list of [string]NetAdapter.InterfaceGuid → text in
// the braced, upper-case form Windows gives it.
SpawnResult active_interfaces(SimContext& context, const ScriptRequest&) {
    const Json list = peek_state(context.machine, [](const Json& state) {
        Json out = Json::array();
        for (const auto& a : network::adapters(state)) {
            if (routed(a)) out.push_back(text_of(a, "guid"));
        }
        return out;
    });
    return finished(0, printed(list));
}

struct PageFiles {
    bool automatic = true;
    Json entries = Json::array();
};

PageFiles page_files_of(const Json& state) {
    PageFiles p;
    const Json& section_ = section(state, "pagefile");
    if (const auto a = section_.find("automatic"); a != section_.end() && a->is_boolean()) p.automatic = a->get<bool>();
    for (const auto& s : list_of(section_, "settings")) {
        p.entries.push_back(Json{{"name", text_of(s, "name")},
                                 {"initial", whole_member(s, "initial").value_or(0)},
                                 {"maximum", whole_member(s, "maximum").value_or(0)}});
    }
    return p;
}

// machine_experiments.page_files: {automatic: [bool]AutomaticManagedPagefile → boolean, entries:
// @() of {name: text, initial, maximum: [uint32] → integer}} ([] while automatic).
SpawnResult page_files(SimContext& context, const ScriptRequest&) {
    const PageFiles p = peek_state(context.machine, page_files_of);
    return finished(0, printed(Json{{"automatic", p.automatic}, {"entries", p.automatic ? Json::array() : p.entries}}));
}

// machine_experiments.page_files_write: what the script does, step by step: automatic
// management, then (without it) every page file removed and the target's created; a failure on
// the way puts back the layout read first and ends with 20. Prints true.
SpawnResult page_files_write(SimContext& context, const ScriptRequest& request) {
    const Json& target = request.data;
    if (!context.machine.processes().is_elevated()) return finished(20);
    int code = 0;
    context.machine.update_state([&](Json& state) {
        const PageFiles before = page_files_of(state);
        Json& pagefile = state["pagefile"];
        if (!pagefile.is_object()) pagefile = Json::object();
        const auto put_back = [&] {
            pagefile["automatic"] = before.automatic;
            pagefile["settings"] = before.entries;
        };
        const bool automatic = target.value("automatic", true);
        pagefile["automatic"] = automatic;
        // Windows drops the explicit page files once it manages them itself.
        if (automatic) pagefile["settings"] = Json::array();
        if (!automatic) {
            pagefile["settings"] = Json::array();
            for (const auto& entry : list_of(target, "entries")) {
                const std::string name = text_of(entry, "name");
                if (take_fault(state, "fail_write", [&](const Fault& f) {
                        return f.target == "pagefile:create" && (f.op.empty() || f.op == fold(name));
                    })) {
                    put_back();
                    code = 20;
                    return true;
                }
                pagefile["settings"].push_back(entry);
            }
        }
        return true;
    });
    return finished(code, code == 0 ? printed(Json(true)) : std::string());
}

// session_tweaks.registry_write: the compare-and-set of one row of HKLM (64-bit view), run
// elevated: exit 21 when a value is not the expected one (present where absent was expected
// included) or of another kind, 20 when the registry refuses, 0 once every target is written.
SpawnResult registry_write(SimContext& context, const ScriptRequest& request) {
    const Json& data = request.data;
    if (!data.is_object() || !data.contains("path") || !data["path"].is_string()) return finished(20);
    const std::string path = data["path"].get<std::string>();
    const bool text = data.value("kind", "") == "string";
    auto& registry = context.machine.registry();
    const auto status = registry.create_key(Hive::hklm, RegView::key64, path);
    if (status != RegStatus::ok) return finished(20);
    const Json& fields = list_of(data, "fields");
    for (const auto& field : fields) {
        const std::string name = text_of(field, "name");
        const RegRead r = registry.get(Hive::hklm, RegView::key64, path, name);
        const bool present = r.ok();
        if (!present && r.status != RegStatus::value_missing && r.status != RegStatus::key_missing) return finished(20);
        const Json& expected = field.contains("expected") ? field["expected"] : Json();
        if (expected.is_null()) {
            if (present) return finished(21);
            continue;
        }
        if (!present) return finished(21);
        if (r.value.type != (text ? RegType::sz : RegType::dword)) return finished(21);
        const bool same = text ? expected.is_string() && r.value.text == expected.get<std::string>()
                               : expected.is_number_integer() && Json(r.value.number) == expected;
        if (!same) return finished(21);
    }
    for (const auto& field : fields) {
        const std::string name = text_of(field, "name");
        const Json& value = field.contains("target") ? field["target"] : Json();
        RegStatus s;
        if (value.is_null()) {
            s = registry.remove_value(Hive::hklm, RegView::key64, path, name);
            if (s == RegStatus::value_missing || s == RegStatus::key_missing) s = RegStatus::ok;
        } else if (text) {
            s = registry.set(Hive::hklm, RegView::key64, path, name, RegValue::sz(value.get<std::string>()));
        } else {
            s = registry.set(Hive::hklm, RegView::key64, path, name,
                             RegValue::dword(static_cast<std::uint32_t>(value.get<std::uint64_t>())));
        }
        if (s != RegStatus::ok) return finished(20);
    }
    return finished(0);
}

// session_tweaks.system_disk: {bus: the disk's BusType, media: @() of the MediaType of every
// physical disk with the disk's UniqueId}. The script reads them through the Storage module's
// cmdlets, whose script properties give both as text ("NVMe", "SSD"), which ConvertTo-Json
// writes as text. The system drive is the first letter of System32.
SpawnResult system_disk(SimContext& context, const ScriptRequest&) {
    const Json answer = peek_state(context.machine, [](const Json& state) -> Json {
        const std::string system32 = section(state, "known_folders").value("System32", "C:\\Windows\\System32");
        const Json instances = storage_instances(state);
        std::optional<Json> disk_number;
        for (const auto& p : instances["MSFT_Partition"]) {
            if (!system32.empty() && iequals(p["DriveLetter"].get<std::string>(), system32.substr(0, 1))) {
                disk_number = p["DiskNumber"];
            }
        }
        if (!disk_number) return Json();
        for (const auto& d : instances["MSFT_Disk"]) {
            if (d["Number"] != *disk_number) continue;
            Json media = Json::array();
            for (const auto& physical : instances["MSFT_PhysicalDisk"]) {
                const bool same = physical["UniqueId"].is_string() && d["UniqueId"].is_string()
                                      ? iequals(physical["UniqueId"].get<std::string>(), d["UniqueId"].get<std::string>())
                                      : physical["UniqueId"] == d["UniqueId"];
                if (same) media.push_back(rendered_media_type(physical["MediaType"].get<std::uint64_t>()));
            }
            return Json{{"bus", rendered_bus_type(d["BusType"].get<std::uint64_t>())}, {"media", std::move(media)}};
        }
        return Json();
    });
    // Get-Partition fails for a letter without a partition: a terminating error, exit 20.
    if (answer.is_null()) return finished(20);
    return finished(0, printed(answer));
}

}  // namespace

void register_experiment_scripts(ScriptTable& table) {
    table.add("machine_experiments.display_controllers", display_controllers);
    table.add("machine_experiments.network_adapter", network_adapter);
    table.add("machine_experiments.active_interfaces", active_interfaces);
    table.add("machine_experiments.page_files", page_files);
    table.add("machine_experiments.page_files_write", page_files_write);
    table.add("session_tweaks.registry_write", registry_write);
    table.add("session_tweaks.system_disk", system_disk);
}

}  // namespace velqora::platform::sim
