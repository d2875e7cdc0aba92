// Opening Windows programs for the user: ShellExecuteW, or CreateProcessW without waiting; and
// the shell's redraw of its icons.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "velqora/platform/shell.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

using win32::to_wide;

std::wstring wide(const std::string& s) {
    auto w = to_wide(s);
    if (!w) throw FsError(FsErrc::invalid_path, s, "not valid text");
    return *w;
}

class Win32Shell : public Shell {
public:
    Outcome open(const std::string& verb, const std::string& file, const std::string& parameters,
                 const std::string& directory) override {
        const std::wstring v = wide(verb);
        const std::wstring f = wide(file);
        const std::wstring p = wide(parameters);
        const std::wstring d = wide(directory);
        win32::ComScope com;
        SetLastError(0);
        const HINSTANCE r = ShellExecuteW(nullptr, verb.empty() ? nullptr : v.c_str(), f.c_str(),
                                          parameters.empty() ? nullptr : p.c_str(),
                                          directory.empty() ? nullptr : d.c_str(), SW_SHOWNORMAL);
        Outcome out;
        out.result = reinterpret_cast<std::intptr_t>(r);
        out.last_error = GetLastError();
        return out;
    }

    Outcome open_location(const std::string& location) override {
        const std::wstring target = wide(location);
        win32::ComScope com;
        SetLastError(0);
        const HINSTANCE r = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        Outcome out;
        out.result = reinterpret_cast<std::intptr_t>(r);
        out.last_error = GetLastError();
        return out;
    }

    void start(const std::string& program, const std::vector<std::string>& arguments) override {
        const std::wstring exe = wide(program);
        std::vector<std::wstring> args;
        for (const auto& a : arguments) args.push_back(wide(a));
        std::wstring command_line = win32::build_command_line(exe, args);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            nullptr, nullptr, &si, &pi)) {
            const DWORD error = GetLastError();
            throw FsError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FsErrc::not_found
                          : error == ERROR_ACCESS_DENIED                                 ? FsErrc::access_denied
                                                                                         : FsErrc::other,
                          program, win32::error_text(error));
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }

    // Loaded at run time, so a shell32 without it only leaves the icons to redraw later.
    bool notify_associations_changed() override {
        using ChangeNotifyFn = void(WINAPI*)(LONG, UINT, LPCVOID, LPCVOID);
        const win32::SystemLibrary shell32(L"shell32.dll");
        const auto change_notify = shell32.get<ChangeNotifyFn>("SHChangeNotify");
        if (!change_notify) return false;
        change_notify(SHCNE_ASSOCCHANGED, SHCNF_FLUSHNOWAIT, nullptr, nullptr);
        return true;
    }
};

}  // namespace

std::unique_ptr<Shell> win32::new_shell() { return std::make_unique<Win32Shell>(); }

}  // namespace velqora::platform
