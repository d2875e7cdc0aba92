#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "velqora/base/logging.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/sim/faults.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/restore_points.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_processes.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

void ScriptTable::add(const std::string& name, ScriptHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_[name] = std::move(handler);
}

const ScriptHandler* ScriptTable::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(name);
    // std::map nodes never move, so the pointer outlives the lock.
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> ScriptTable::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, handler] : handlers_) out.push_back(name);
    return out;
}

const ScriptTable& builtin_scripts() {
    static const ScriptTable* table = [] {
        auto* t = new ScriptTable;  // never destroyed: handlers may run while the program exits
        register_builtin_scripts(*t);
        return t;
    }();
    return *table;
}

void register_builtin_scripts(ScriptTable& table) {
    // Each module with PowerShell helpers adds its scripts here, e.g. register_power_scripts(table).
    register_inventory_scripts(table);
    register_sensor_scripts(table);
    register_preparation_scripts(table);
    register_experiment_scripts(table);
    register_restart_scripts(table);
    register_restore_point_scripts(table);
    register_launch_scripts(table);
    register_update_scripts(table);
    register_policy_scripts(table);
    register_network_scripts(table);
    register_choice_scripts(table);
    table.add("dns_cache.flush", dns_flush_script);
}

// The longest a held helper waits for its release.
constexpr int HOLD_LIMIT_S = 120;

SpawnResult SimScripts::run(const ScriptRequest& request) {
    SpawnResult r;
    const ScriptHandler* handler = own_scripts_.find(request.name);
    if (!handler) handler = builtin_scripts().find(request.name);
    if (!handler) {
        r.error = "the simulated machine knows no script named \"" + request.name + "\"";
        return r;
    }
    // The real helper sees only its text: a request whose text lost its data would behave
    // differently there than here.
    if (!request.data.is_null() && request.text.find(data_literal(request.data)) == std::string::npos) {
        r.error = "the text of script \"" + request.name + "\" does not carry its data";
        return r;
    }
    const auto [powershell, timed_out] = store_.with_state([&](Json& state, bool& dirty) {
        std::string system32 = "C:\\Windows\\System32";
        if (auto k = state.find("known_folders"); k != state.end() && k->is_object()) {
            system32 = k->value("System32", system32);
        }
        dirty = take_fault(state, "time_out", [&](const Fault& f) {
                    return iequals(f.target, "powershell.exe") || f.target == "script:" + request.name;
                }).has_value();
        return std::make_pair(path::join(system32, "WindowsPowerShell\\v1.0\\powershell.exe"), dirty);
    });
    // A held helper starts only once the host file the fault names exists (a bounded wait).
    const auto hold = store_.with_state([&](Json& state, bool& dirty) -> std::optional<std::string> {
        const auto f = take_fault(state, "hold", [&](const Fault& f) {
            return iequals(f.target, "powershell.exe") || f.target == "script:" + request.name;
        });
        if (!f) return std::nullopt;
        dirty = true;
        return f->value.is_string() ? f->value.get<std::string>() : std::string();
    });
    if (hold) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(HOLD_LIMIT_S);
        while (!std::filesystem::exists(*hold) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::vector<std::string> argv = {powershell};
    for (auto& a : script_arguments(request)) argv.push_back(std::move(a));
    SimulatedChild child(store_, argv, processes_.now_filetime());
    store_.note_started("script:" + request.name);
    if (request.on_started) request.on_started(child.pid());
    if (timed_out) {
        r.timed_out = true;
    } else {
        try {
            SimContext context{machine_};
            r = (*handler)(context, request);
        } catch (const std::exception& e) {
            // A terminating error ends Windows PowerShell with exit code 1 and the message.
            logging::get("velqora.sim")->error("simulated script {} failed: {}", request.name, e.what());
            r = SpawnResult{};
            r.exit_code = 1;
            r.err = e.what();
        }
    }
    if (r.timed_out) r.exit_code = -1;
    if (r.out.size() > request.max_output_bytes) r.out.resize(request.max_output_bytes);
    if (r.err.size() > request.max_output_bytes) r.err.resize(request.max_output_bytes);
    r.started = true;
    r.pid = child.pid();
    r.error.clear();
    child.end();
    if (request.on_finished) request.on_finished(r.pid);
    return r;
}

DetachedStart SimScripts::start_detached(const ScriptRequest& request) {
    if (!own_scripts_.find(request.name) && !builtin_scripts().find(request.name)) {
        return {false, 0, "the simulated machine knows no script named \"" + request.name + "\""};
    }
    if (!request.data.is_null() && request.text.find(data_literal(request.data)) == std::string::npos) {
        return {false, 0, "the text of script \"" + request.name + "\" does not carry its data"};
    }
    return store_.with_state([&](Json& state, bool& dirty) -> DetachedStart {
        dirty = true;
        if (take_fault(state, "fail_run", [&](const Fault& f) { return f.target == "script:" + request.name; })) {
            return {false, 0, "the system refused to start Windows PowerShell"};
        }
        Json& started = state["detached_scripts"];
        if (!started.is_array()) started = Json::array();
        started.push_back(Json{{"name", request.name}, {"text", request.text}, {"data", request.data}});
        return {true, 0, {}};
    });
}

}  // namespace velqora::platform::sim
