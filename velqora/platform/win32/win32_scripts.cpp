// Windows PowerShell helpers: the request's text, encoded, run hidden from System32.
#include <windows.h>

#include "velqora/base/command_line.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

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

DetachedStart Win32Scripts::start_detached(const ScriptRequest& request) {
    const auto system32 = fs_.known_folder(KnownFolder::system32);
    if (!system32) return {false, 0, "the system did not name its System32 folder"};
    const auto executable = to_wide(path::join(*system32, "WindowsPowerShell\\v1.0\\powershell.exe"));
    if (!executable) return {false, 0, "System32 is not valid text"};
    std::vector<std::wstring> arguments;
    for (const auto& argument : script_arguments(request)) {
        const auto w = to_wide(argument);
        if (!w) return {false, 0, "an argument is not valid text"};
        arguments.push_back(*w);
    }
    std::wstring line = command_line::build(std::wstring_view(*executable), arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // No handle is inherited, so the helper has no standard streams of ours; out of our job when
    // the job allows it, so that it outlives this program.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    BOOL made = CreateProcessW(executable->c_str(), line.data(), nullptr, nullptr, FALSE,
                               flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &info);
    if (!made && GetLastError() == ERROR_ACCESS_DENIED) {
        made = CreateProcessW(executable->c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                              &startup, &info);
    }
    if (!made) return {false, 0, error_text(GetLastError())};
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {true, info.dwProcessId, {}};
}

}  // namespace velqora::platform::win32
