// Elevated Windows PowerShell helpers: ShellExecuteExW with the verb "runas" (the consent
// prompt), hidden, keeping the process handle and finishing the launch before it returns.
#include <windows.h>
#include <shellapi.h>

#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

using win32::to_wide;

// Owns the handle of a started process; each method passes it straight to Windows and reports
// failure through its return value, without throwing.
class Win32ElevatedProcess : public ElevatedProcess {
public:
    explicit Win32ElevatedProcess(HANDLE h) : handle_(h) {}

    std::uint32_t pid() override { return GetProcessId(handle_.get()); }

    // A timeout of 0 only polls: the answer comes at once, running or ended.
    Wait wait(std::uint32_t timeout_ms) override {
        const DWORD r = WaitForSingleObject(handle_.get(), timeout_ms);
        if (r == WAIT_OBJECT_0) return Wait::ended;
        if (r == WAIT_TIMEOUT) return Wait::running;
        return Wait::failed;
    }

    std::optional<std::uint32_t> exit_code() override {
        DWORD code = 0;
        // A process that has not ended also succeeds here, with the code 259 (STILL_ACTIVE), so
        // wait() must have returned ended before the code means anything.
        if (!GetExitCodeProcess(handle_.get(), &code)) return std::nullopt;
        return code;
    }

    // True means only that termination was begun; wait() tells when the process is gone.
    bool terminate(std::uint32_t exit_code) override { return TerminateProcess(handle_.get(), exit_code) != 0; }

private:
    win32::Handle handle_;
};

class Win32ElevatedScripts : public ElevatedScripts {
public:
    ElevatedStart start(const std::string& powershell, const ScriptRequest& request,
                        const std::string& working_directory) override {
        ElevatedStart out;
        const auto file = to_wide(powershell);
        const auto directory = to_wide(working_directory);
        bool valid = file && directory;
        std::vector<std::wstring> arguments;
        for (const auto& a : script_arguments(request)) {
            auto w = to_wide(a);
            // One argument that cannot be converted spoils the whole start; dropping it would
            // shift the meaning of those after it.
            valid = valid && w;
            if (w) arguments.push_back(std::move(*w));
        }
        if (!valid) {
            out.last_error = ERROR_INVALID_PARAMETER;
            return out;
        }
        // Quoted as the C runtime splits it, like every other start of ours.
        const std::wstring parameters = win32::join_arguments(arguments);
        win32::ComScope com;
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;  // 0x140
        info.hwnd = nullptr;
        info.lpVerb = L"runas";
        // The structure only borrows these pointers, so the strings they come from must live until
        // ShellExecuteExW returns.
        info.lpFile = file->c_str();
        info.lpParameters = parameters.c_str();
        info.lpDirectory = working_directory.empty() ? nullptr : directory->c_str();
        info.nShow = SW_HIDE;
        SetLastError(0);
        if (!ShellExecuteExW(&info)) {
            // A consent prompt the user declines arrives here as ERROR_CANCELLED.
            out.last_error = GetLastError();
            return out;
        }
        out.launched = true;
        // Success does not promise a handle: Windows can launch without giving one, and then
        // launched is true while process stays unset.
        if (info.hProcess) out.process = std::make_unique<Win32ElevatedProcess>(info.hProcess);
        return out;
    }
};

}  // namespace

std::unique_ptr<ElevatedScripts> win32::new_elevated_scripts() { return std::make_unique<Win32ElevatedScripts>(); }

}  // namespace velqora::platform
