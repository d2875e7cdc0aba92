#pragma once
// Windows PowerShell helpers on the simulated machine. A request is carried out by the handler
// registered under its name, which reads and changes the machine through the context and answers
// with the exit code and output (in the form the real script prints) the real script gives. The
// helper runs as a simulated powershell.exe in the process table for as long as it takes.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "velqora/platform/scripts.hpp"
#include "velqora/platform/sim/store.hpp"
#include "velqora/platform/sim/tools.hpp"

namespace velqora::platform::sim {

// Returns what the script would have done; `started` and `pid` are set by the caller.
using ScriptHandler = std::function<SpawnResult(SimContext& context, const ScriptRequest& request)>;

class ScriptTable {
public:
    // Names compare exactly: they are the program's own stable names.
    void add(const std::string& name, ScriptHandler handler);
    // Null when no handler has that name. The handler stays valid while the table lives.
    const ScriptHandler* find(const std::string& name) const;
    std::vector<std::string> names() const;  // in order

private:
    mutable std::mutex mutex_;
    std::map<std::string, ScriptHandler> handlers_;
};

// The scripts every simulated machine knows. Built once, on first use.
const ScriptTable& builtin_scripts();
// Adds each built-in script to `table`; every module that owns scripts has one line here.
void register_builtin_scripts(ScriptTable& table);
// The session experiments' helpers (experiment_scripts.cpp).
void register_experiment_scripts(ScriptTable& table);
// The crash watcher's detached start (launch_scripts.cpp).
void register_launch_scripts(ScriptTable& table);
// The machine policies' compare-and-set and Notepad query (policy_scripts.cpp).
void register_policy_scripts(ScriptTable& table);
// The DNS and network adapter helpers (network_scripts.cpp).
void register_network_scripts(ScriptTable& table);
// The Windows choices' services, tasks and feature helpers (choice_scripts.cpp).
void register_choice_scripts(ScriptTable& table);

class SimPlatform;
// What the managed-machine prelude of the elevated writers finds: a domain join (or a join state
// that cannot be read), a subkey of CloudDomainJoin\JoinInfo, or a device-management state other
// than "not registered" (policy_scripts.cpp).
bool managed_machine(SimPlatform& machine);

class SimProcesses;

class SimScripts : public Scripts {
public:
    SimScripts(Store& store, SimPlatform& machine, SimProcesses& processes, const ScriptTable& own_scripts)
        : store_(store), machine_(machine), processes_(processes), own_scripts_(own_scripts) {}

    // Refuses (not started) a name no handler knows and a text that does not carry its data. A
    // "time_out" fault aimed at "powershell.exe" or at "script:<name>" makes the run time out.
    SpawnResult run(const ScriptRequest& request) override;
    // Records the request in the state's "detached_scripts" (name, text, data): it is carried out
    // by SimPlatform::run_detached_scripts, as the real helper runs once this program has ended.
    // A "fail_run" fault aimed at "script:<name>" refuses the start.
    DetachedStart start_detached(const ScriptRequest& request) override;

private:
    Store& store_;
    SimPlatform& machine_;
    SimProcesses& processes_;
    const ScriptTable& own_scripts_;
};

}  // namespace velqora::platform::sim
