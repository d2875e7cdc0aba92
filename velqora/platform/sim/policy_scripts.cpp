// The helpers behind the managed-machine prelude on the simulated machine: the machine
// policies', the gaming registry experiments' and the elevated Chrome policy write.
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
// gaming_registry.compare_and_set (run elevated): the same prelude, then the data's {path, value,
// expected, target, category} in HKLM's 64-bit view: 21 when the key is missing (it is never
// created), for a value of another type, when `category` is set and the key's "Scheduling
// Category" is not the REG_SZ "Medium" exactly, or when the value is no longer `expected`; 20 when
// the registry refuses; 0 once the value is written (a null target deletes it).
//
// chrome_policy_permissions.write (run elevated): the data's {sid, value, expected, target}. 21
// for a managed machine (as above); 22 when HKLM\Software\Policies\Google\Chrome holds the value
// (a machine policy owns it), when the user's value is not a DWORD or is no longer `expected`; 23
// when HKEY_USERS has no key of the SID (the account's hive is not loaded); 24 for malformed data
// or a registry refusal; 0 once written (a null target deletes the value where the key exists;
// a number creates the key when it is missing).
//
// chrome_policy_permissions.user_sid: the image's `user.sid` and a line break, as the one-line
// query of the current identity prints it; `user_sid_query.exit_code` makes it fail with that code.
//
// machine_policies.notepad_version: the `version` of every `windows_applications` entry whose
// `name` is Microsoft.WindowsNotepad, as one compressed JSON list of strings (the script's
// ConvertTo-Json -InputObject of an @() array; Version is a string property).
#include <string>
#include <utility>

#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/system_info.hpp"

namespace velqora::platform::sim {

namespace {

constexpr const char* JOIN_INFO = "SYSTEM\\CurrentControlSet\\Control\\CloudDomainJoin\\JoinInfo";
constexpr const char* CHROME_POLICIES = "Software\\Policies\\Google\\Chrome";
constexpr const char* SCHEDULING_CATEGORY = "Scheduling Category";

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

bool whole(const Json& v) { return v.is_number_unsigned() || v.is_number_integer(); }

// The value read as the helpers read it: null when absent, the number of a DWORD; nothing for
// another type (`other_type`) or a registry failure.
struct Current {
    Json value;
    bool other_type = false;
    bool failed = false;
};

Current current_dword(Registry& registry, Hive hive, const std::string& path, const std::string& name) {
    Current c;
    const RegRead r = registry.get(hive, RegView::key64, path, name);
    if (r.ok()) {
        if (r.value.type != RegType::dword) {
            c.other_type = true;
        } else {
            c.value = Json(r.value.number);
        }
    } else if (r.status != RegStatus::key_missing && r.status != RegStatus::value_missing) {
        c.failed = true;
    }
    return c;
}

RegStatus write_dword(Registry& registry, Hive hive, const std::string& path, const std::string& name,
                      const Json& target) {
    if (target.is_null()) {
        const RegStatus s = registry.remove_value(hive, RegView::key64, path, name);
        return s == RegStatus::value_missing || s == RegStatus::key_missing ? RegStatus::ok : s;
    }
    return registry.set(hive, RegView::key64, path, name,
                        RegValue::dword(static_cast<std::uint32_t>(target.get<std::int64_t>())));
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
    const Json target = data.value("target", Json());
    auto& registry = context.machine.registry();
    const Current current = current_dword(registry, Hive::hklm, path, name);
    if (current.failed) return finished(20);
    if (current.other_type || current.value != data.value("expected", Json())) return finished(21);
    if (!target.is_null() && !whole(target)) return finished(20);
    if (!target.is_null() && registry.create_key(Hive::hklm, RegView::key64, path) != RegStatus::ok) return finished(20);
    return finished(write_dword(registry, Hive::hklm, path, name, target) == RegStatus::ok ? 0 : 20);
}

SpawnResult gaming_compare_and_set(SimContext& context, const ScriptRequest& request) {
    const Json& data = request.data;
    if (!data.is_object() || !data.contains("path") || !data["path"].is_string() || !data.contains("value") ||
        !data["value"].is_string()) {
        return finished(20);
    }
    if (managed(context.machine)) return finished(21);
    const std::string path = data["path"].get<std::string>();
    const std::string name = data["value"].get<std::string>();
    const Json target = data.value("target", Json());
    if (!target.is_null() && !whole(target)) return finished(20);
    auto& registry = context.machine.registry();
    const RegStatus exists = registry.key_exists(Hive::hklm, RegView::key64, path);
    if (exists == RegStatus::key_missing) return finished(21);
    if (exists != RegStatus::ok) return finished(20);
    const Current current = current_dword(registry, Hive::hklm, path, name);
    if (current.failed) return finished(20);
    if (current.other_type) return finished(21);
    if (data.value("category", false) == true) {
        const RegRead category = registry.get(Hive::hklm, RegView::key64, path, SCHEDULING_CATEGORY);
        if (!category.ok() || category.value.type != RegType::sz || category.value.text != "Medium") return finished(21);
    }
    if (current.value != data.value("expected", Json())) return finished(21);
    return finished(write_dword(registry, Hive::hklm, path, name, target) == RegStatus::ok ? 0 : 20);
}

SpawnResult chrome_policy_write(SimContext& context, const ScriptRequest& request) {
    const Json& data = request.data;
    if (!data.is_object() || !data.contains("sid") || !data["sid"].is_string() || !data.contains("value") ||
        !data["value"].is_string()) {
        return finished(24);
    }
    const Json target = data.value("target", Json());
    if (!target.is_null() && !whole(target)) return finished(24);
    if (managed(context.machine)) return finished(21);
    const std::string sid = data["sid"].get<std::string>();
    const std::string name = data["value"].get<std::string>();
    auto& registry = context.machine.registry();
    const Current machine = current_dword(registry, Hive::hklm, CHROME_POLICIES, name);
    if (machine.failed) return finished(24);
    if (machine.other_type || !machine.value.is_null()) return finished(22);
    const RegStatus hive = registry.key_exists(Hive::hku, RegView::key64, sid);
    if (hive == RegStatus::key_missing) return finished(23);
    if (hive != RegStatus::ok) return finished(24);
    const std::string path = sid + "\\" + CHROME_POLICIES;
    const Current current = current_dword(registry, Hive::hku, path, name);
    if (current.failed) return finished(24);
    if (current.other_type || current.value != data.value("expected", Json())) return finished(22);
    if (!target.is_null() && registry.create_key(Hive::hku, RegView::key64, path) != RegStatus::ok) return finished(24);
    return finished(write_dword(registry, Hive::hku, path, name, target) == RegStatus::ok ? 0 : 24);
}

SpawnResult user_sid(SimContext& context, const ScriptRequest&) {
    const auto [code, sid] = peek_state(context.machine, [](const Json& state) {
        const auto failure = whole_member(section(state, "user_sid_query"), "exit_code").value_or(0);
        return std::make_pair(static_cast<int>(failure), section(state, "user").value("sid", std::string()));
    });
    if (code != 0) return finished(code);
    return finished(0, sid + "\r\n");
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

bool managed_machine(SimPlatform& machine) { return managed(machine); }

void register_policy_scripts(ScriptTable& table) {
    table.add("machine_policies.compare_and_set", compare_and_set);
    table.add("machine_policies.notepad_version", notepad_version);
    table.add("gaming_registry.compare_and_set", gaming_compare_and_set);
    table.add("chrome_policy_permissions.write", chrome_policy_write);
    table.add("chrome_policy_permissions.user_sid", user_sid);
}

}  // namespace velqora::platform::sim
