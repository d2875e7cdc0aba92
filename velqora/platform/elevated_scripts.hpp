#pragma once
// Windows PowerShell helpers started elevated through the consent prompt. Unlike Scripts::run,
// the start does not wait: the caller holds the helper's process handle, polls it, and collects
// its exit code, so that a helper that outlives its wait can still be refused, collected later or
// stopped by the crash watcher.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velqora/platform/processes.hpp"
#include "velqora/platform/scripts.hpp"

namespace velqora::platform {

// A started helper's process handle; the handle is closed when the object goes.
class ElevatedProcess {
public:
    enum class [[nodiscard]] Wait { ended, running, failed };

    virtual ~ElevatedProcess() = default;
    // The process id (GetProcessId); 0 when the system does not tell.
    virtual std::uint32_t pid() = 0;
    // Waits at most `timeout_ms` (WaitForSingleObject): ended (signalled), running (timed out)
    // or failed (any other result).
    virtual Wait wait(std::uint32_t timeout_ms) = 0;
    // GetExitCodeProcess; nothing when it fails.
    [[nodiscard]] virtual std::optional<std::uint32_t> exit_code() = 0;
    // TerminateProcess with `exit_code`; false when it failed.
    [[nodiscard]] virtual bool terminate(std::uint32_t exit_code) = 0;
};

struct [[nodiscard]] ElevatedStart {
    bool launched = false;        // ShellExecuteExW returned true
    std::uint32_t last_error = 0;  // when not launched: USER_CANCELLED_CODE when the user declined
    std::unique_ptr<ElevatedProcess> process;  // null when Windows gave no process handle
};

class ElevatedScripts {
public:
    virtual ~ElevatedScripts() = default;
    // Starts Windows PowerShell at `powershell` hidden with the verb "runas" and the request's
    // arguments (script_arguments), in `working_directory` (empty: none given).
    virtual ElevatedStart start(const std::string& powershell, const ScriptRequest& request,
                                const std::string& working_directory) = 0;
};

// Platform::elevated_scripts(): the consent prompt on Windows, the simulated prompt on the
// simulated machine; elsewhere no helper starts.

}  // namespace velqora::platform
