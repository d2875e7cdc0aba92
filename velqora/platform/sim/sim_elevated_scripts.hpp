#pragma once
// Elevated Windows PowerShell helpers on the simulated machine. The consent prompt's answer, how
// long a helper runs and how it ends are part of the machine state (section "elevation_prompt"):
//
//   "consent":        "accept" (the default); "refuse" - the user declines, ShellExecuteExW fails
//                     with ERROR_CANCELLED (1223); "unanswered" - the prompt closes without an
//                     answer, ShellExecuteExW fails with ERROR_TIMEOUT (1460).
//   "helper_seconds": how long each helper runs, on the machine's clock (default 1; 0 ends it
//                     before the caller can even look at it).
//   "exit_code":      when set, every helper ends with this code without carrying out its request;
//                     otherwise the request is carried out (Scripts::run, by its name) as soon as
//                     the helper starts, and ends with that run's code.
//   "process_handle": false - Windows starts the helper but hands out no process handle.
//
// One-shot faults (kind "fail_read"): target "elevation:wait" makes the next wait fail,
// "elevation:exit_code" the next reading of an exit code.
//
// While it runs, the helper is a "powershell.exe" entry of the process table, so that the helper
// tracking and the crash watcher see it as Windows would show it.
#include <functional>

#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::platform::sim {

class SimElevatedScripts : public ElevatedScripts {
public:
    // How waiting lets time pass: by default the thread sleeps (real time), or the machine's
    // clock is advanced when a test set it by hand.
    using PassTime = std::function<void(double seconds)>;

    explicit SimElevatedScripts(SimPlatform& machine, PassTime pass_time = {});

    ElevatedStart start(const std::string& powershell, const ScriptRequest& request,
                        const std::string& working_directory) override;

    // Advances `machine`'s clock: for machines whose clock the test set by hand.
    static PassTime advance_clock_of(SimPlatform& machine);

private:
    SimPlatform& machine_;
    PassTime pass_time_;
};

// The DNS client cache flush of the simulated machine ("dns_cache.flush"): exit 0 and a flush
// recorded in the state's "network" section ("dns_cache_flushes") when the program is elevated,
// exit 20 (access denied inside the script) otherwise.
SpawnResult dns_flush_script(SimContext& context, const ScriptRequest& request);

}  // namespace velqora::platform::sim
