// Opening Windows programs for the user: ShellExecuteW, or CreateProcessW without waiting; a file
// opened by the desktop's own shell as the signed-in user; and the shell's redraw of its icons.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <exdisp.h>
#include <shldisp.h>
#include <shlguid.h>
#include <oleauto.h>

#include "velqora/platform/shell.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform {

namespace {

using win32::to_wide;

// Converts UTF-8 text for a Windows call, or throws FsError with invalid_path. Callers convert all
// their strings before they start anything, so bad text ends the call with no program launched.
std::wstring wide(const std::string& s) {
    auto w = to_wide(s);
    if (!w) throw FsError(FsErrc::invalid_path, s, "not valid text");
    return *w;
}

// Holds no state between calls: the COM scope, handles and loaded library of a method live and end
// within that one call.
class Win32Shell : public Shell {
public:
    // Reports how ShellExecuteW went instead of throwing; only text that does not convert throws.
    // By the API's convention a result above 32 means success, and smaller values are error codes,
    // so the caller has to compare the number.
    Outcome open(const std::string& verb, const std::string& file, const std::string& parameters,
                 const std::string& directory) override {
        const std::wstring v = wide(verb);
        const std::wstring f = wide(file);
        const std::wstring p = wide(parameters);
        const std::wstring d = wide(directory);
        win32::ComScope com;
        // Cleared first, so that a stale error from earlier work on this thread is not reported as
        // this call's.
        SetLastError(0);
        // An empty string becomes a null pointer, which the API treats as not given: a null verb
        // asks for the file type's default action, and a null directory leaves the current one.
        const HINSTANCE r = ShellExecuteW(nullptr, verb.empty() ? nullptr : v.c_str(), f.c_str(),
                                          parameters.empty() ? nullptr : p.c_str(),
                                          directory.empty() ? nullptr : d.c_str(), SW_SHOWNORMAL);
        Outcome out;
        // The HINSTANCE is no real module handle, just a number in a pointer's type, so it is kept
        // as an integer.
        out.result = reinterpret_cast<std::intptr_t>(r);
        out.last_error = GetLastError();
        return out;
    }

    // Same reporting as open(), but with the verb fixed to "open" and no parameters or directory.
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

    // Returns as soon as the process exists, without waiting for it or learning its exit code. A
    // failed start throws FsError, unlike open(), which hands back codes.
    void start(const std::string& program, const std::vector<std::string>& arguments) override {
        const std::wstring exe = wide(program);
        std::vector<std::wstring> args;
        for (const auto& a : arguments) args.push_back(wide(a));
        // Not const, because CreateProcessW may write into the command line buffer it is given.
        std::wstring command_line = win32::build_command_line(exe, args);
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            nullptr, nullptr, &si, &pi)) {
            // Read before any other call can replace it. A missing file and a missing folder both
            // become not_found; codes other than these and access denied become other, with the
            // system's text kept in the message.
            const DWORD error = GetLastError();
            throw FsError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FsErrc::not_found
                          : error == ERROR_ACCESS_DENIED                                 ? FsErrc::access_denied
                                                                                         : FsErrc::other,
                          program, win32::error_text(error));
        }
        // Closing the handles does not end the program; keeping them would leak two handles per
        // start.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }

    // The desktop's folder view belongs to Explorer, which runs with the signed-in user's
    // unelevated token: its Shell.Application object starts the program in Explorer's process,
    // so the program gets that token, not this elevated one.
    DesktopOpen open_as_desktop_user(const std::string& file) override {
        const std::wstring target = wide(file);
        // Declared before the interface pointers, so it is destroyed after them and COM is still
        // up while they are released.
        win32::ComScope com;
        win32::ComOwned<IShellWindows> windows;
        if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                    windows.out_void()))) {
            return DesktopOpen::no_desktop;
        }
        VARIANT location;
        VariantInit(&location);
        // The location is passed as a folder number, CSIDL_DESKTOP, in a VARIANT; root stays
        // empty.
        location.vt = VT_I4;
        location.lVal = CSIDL_DESKTOP;
        VARIANT root;
        VariantInit(&root);
        LONG window = 0;
        win32::ComOwned<IDispatch> desktop;
        // S_FALSE: no desktop window is registered with the shell.
        if (windows->FindWindowSW(&location, &root, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, desktop.out()) != S_OK ||
            !desktop) {
            return DesktopOpen::no_desktop;
        }
        win32::ComOwned<IServiceProvider> provider;
        win32::ComOwned<IShellBrowser> browser;
        win32::ComOwned<IShellView> view;
        win32::ComOwned<IDispatch> background;
        win32::ComOwned<IShellFolderViewDual> folder_view;
        win32::ComOwned<IDispatch> application;
        win32::ComOwned<IShellDispatch2> shell;
        // Each step needs the interface the one before it produced: desktop window, its browser,
        // the active view, the view's background object, and from that the Application object. The
        // || stops at the first failure, so a null pointer is never used, and no_desktop tells the
        // caller that nothing was started.
        if (FAILED(desktop->QueryInterface(IID_IServiceProvider, provider.out_void())) ||
            FAILED(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.out_void())) ||
            FAILED(browser->QueryActiveShellView(view.out())) ||
            FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out_void())) ||
            FAILED(background->QueryInterface(IID_IShellFolderViewDual, folder_view.out_void())) ||
            FAILED(folder_view->get_Application(application.out())) ||
            FAILED(application->QueryInterface(IID_IShellDispatch2, shell.out_void()))) {
            return DesktopOpen::no_desktop;
        }
        BSTR name = SysAllocString(target.c_str());
        if (name == nullptr) return DesktopOpen::failed;
        // No arguments, no working folder, the default verb: only the chosen file.
        VARIANT none;
        VariantInit(&none);
        VARIANT show;
        VariantInit(&show);
        show.vt = VT_I4;
        show.lVal = SW_SHOWNORMAL;
        // The call goes to Explorer, so success means that it took the request, not that the
        // program is running.
        const HRESULT hr = shell->ShellExecute(name, none, none, none, show);
        // The caller keeps ownership of a BSTR passed in, so it is freed here whether or not the
        // call succeeded.
        SysFreeString(name);
        return SUCCEEDED(hr) ? DesktopOpen::requested : DesktopOpen::failed;
    }

    // Loaded at run time, so a shell32 without it only leaves the icons to redraw later.
    bool notify_associations_changed() override {
        using ChangeNotifyFn = void(WINAPI*)(LONG, UINT, LPCVOID, LPCVOID);
        const win32::SystemLibrary shell32(L"shell32.dll");
        const auto change_notify = shell32.get<ChangeNotifyFn>("SHChangeNotify");
        if (!change_notify) return false;
        // With SHCNF_FLUSHNOWAIT the call does not wait for the notification to be handled. It
        // returns nothing, so true below means sent, not redrawn.
        change_notify(SHCNE_ASSOCCHANGED, SHCNF_FLUSHNOWAIT, nullptr, nullptr);
        return true;
    }
};

}  // namespace

std::unique_ptr<Shell> win32::new_shell() { return std::make_unique<Win32Shell>(); }

}  // namespace velqora::platform
