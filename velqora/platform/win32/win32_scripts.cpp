// Windows PowerShell helpers: the request's text, encoded, run hidden from System32.
#include <windows.h>

#include "velqora/platform/win32/win32_platform.hpp"

namespace velqora::platform::win32 {

SpawnResult Win32Scripts::run(const ScriptRequest& request) {
    SpawnResult r;
    // The system's own folder: never a PowerShell that the environment points at.
    const auto system32 = fs_.known_folder(KnownFolder::system32);
    if (!system32) {
        r.error = "the system did not name its System32 folder";
        return r;
    }
    SpawnRequest spawn;
    spawn.executable = path::join(*system32, "WindowsPowerShell\\v1.0\\powershell.exe");
    spawn.arguments = script_arguments(request);
    spawn.timeout_seconds = request.timeout_seconds;
    spawn.max_output_bytes = request.max_output_bytes;
    spawn.on_started = request.on_started;
    spawn.on_finished = request.on_finished;
    return processes_.run(spawn);
}

}  // namespace velqora::platform::win32
