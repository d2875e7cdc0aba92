// The machine policies' PowerShell helpers on the simulated machine.
//
// machine_policies.compare_and_set (run elevated): the managed-machine prelude, carried out
// against the image's join and management state: 21 when Win32_ComputerSystem says PartOfDomain
// (the join state is a domain, or cannot be read), when
// HKLM\SYSTEM\CurrentControlSet\Control\CloudDomainJoin\JoinInfo has a subkey, or when the
// device-management check does not answer "not registered" (`windows.managed.mdm_enrolled`
// exactly false); then the compare-and-set of the data's {path, value, expected, target} in
// HKLM's 64-bit view: 21 for a value of another type or one that is no longer `expected`, 20 when
// the registry refuses, 0 once the value is written (a null target deletes it; the key is created
// for a number).
//
// machine_policies.notepad_version: the `version` of every `windows_applications` entry whose
// `name` is Microsoft.WindowsNotepad, as one compressed JSON list of strings (the script's
// ConvertTo-Json -InputObject of an @() array; Version is a string property).
#include <string>

#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/system_info.hpp"

namespace velqora::platform::sim {

namespace {

constexpr const char* JOIN_INFO = "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";

SpawnResult finished(int code, const std::string& out = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    r.out = out;
    return r;
}

bool managed(SimPlatform& machine) {
    auto& system = machine.system_info();
    const JoinInformation join = system.join_information();
    if (join.result != 0 || join.status == static_cast<std::uint32_t>(JoinStatus::domain)) return true;
    Listing<std::string> joins;
    const RegStatus status = machine.registry().subkeys(Hive::hklm, RegView::key64, JOIN_INFO, joins, 1);
    if (status == RegStatus::ok && !joins.entries.empty()) return true;
    if (status != RegStatus::ok && status != RegStatus::key_missing) return true;  // the script stops: exit 20 or 21
    return system.mdm_registered() != false;
}

SpawnResult compare_and_set(SimContext& context, const ScriptRequest& request) {
    const Json& data = request.data;
    if (!data.is_object() || !data.contains("path") || !data["path"].is_string() || !data.contains("value") ||
        !data["value"].is_string()) {
        return finished(20);
    }
    if (managed(context.machine)) return finished(21);
    const std::string path = data["path"].get<std::string>();
    const std::string name = data["value"].get<std::string>();
    const Json expected = data.value("expected", Json());
    const Json target = data.value("target", Json());
    auto& registry = context.machine.registry();
    const RegRead r = registry.get(Hive::hklm, RegView::key64, path, name);
    Json current;
    if (r.ok()) {
        if (r.value.type != RegType::dword) return finished(21);
        current = Json(r.value.number);
    } else if (r.status != RegStatus::key_missing && r.status != RegStatus::value_missing) {
        return finished(20);
    }
    if (current != expected) return finished(21);
    RegStatus s = RegStatus::ok;
    if (target.is_null()) {
        s = registry.remove_value(Hive::hklm, RegView::key64, path, name);
        if (s == RegStatus::value_missing || s == RegStatus::key_missing) s = RegStatus::ok;
    } else if (!target.is_number_unsigned() && !target.is_number_integer()) {
        return finished(20);
    } else {
        s = registry.create_key(Hive::hklm, RegView::key64, path);
        if (s == RegStatus::ok) {
            s = registry.set(Hive::hklm, RegView::key64, path, name,
                             RegValue::dword(static_cast<std::uint32_t>(target.get<std::int64_t>())));
        }
    }
    return finished(s == RegStatus::ok ? 0 : 20);
}

SpawnResult notepad_version(SimContext& context, const ScriptRequest&) {
    const Json versions = peek_state(context.machine, [](const Json& state) {
        Json out = Json::array();
        const auto apps = state.find("windows_applications");
        if (apps == state.end() || !apps->is_array()) return out;
        for (const Json& app : *apps) {
            if (app.is_object() && app.value("name", "") == "Microsoft.WindowsNotepad" && app.contains("version")) {
                out.push_back(app["version"].is_string() ? app["version"] : Json(app["version"].dump()));
            }
        }
        return out;
    });
    return finished(0, versions.dump() + "\r\n");
}

}  // namespace

void register_policy_scripts(ScriptTable& table) {
    table.add("machine_policies.compare_and_set", compare_and_set);
    table.add("machine_policies.notepad_version", notepad_version);
}

}  // namespace velqora::platform::sim
