#include "velqora/host/browser.hpp"

#include <windows.h>

#include <stdexcept>

#include "velqora/base/command_line.hpp"
#include "velqora/host/win32/wide.hpp"

namespace velqora::browser {

namespace {

using host::win32::narrow;
using host::win32::wide;

bool is_file(const std::wstring& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

class Win32Child final : public Child {
public:
    explicit Win32Child(HANDLE process) : process_(process) {}
    ~Win32Child() override { CloseHandle(process_); }
    void wait() override { WaitForSingleObject(process_, INFINITE); }
    void release() override {}
    void stop() override { TerminateProcess(process_, 0); }
    void kill() override { TerminateProcess(process_, 0); }

private:
    HANDLE process_;
};

}  // namespace

const char* default_opener() { return "explorer"; }

std::optional<std::string> find_on_path(const std::string& name) {
    if (program_stem(name) == "explorer") {
        // The default-browser opener: the Windows folder comes from the system, not from a variable.
        wchar_t buf[MAX_PATH];
        const UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return std::nullopt;
        const std::wstring candidate = std::wstring(buf, n) + L"\\explorer.exe";
        if (is_file(candidate)) return narrow(candidate);
        return std::nullopt;
    }
    const auto base = wide(name);
    if (!base || base->empty()) return std::nullopt;
    const std::wstring wname = *base + (program_stem(name) == name ? L".exe" : L"");
    wchar_t found[MAX_PATH];
    const DWORD n = SearchPathW(nullptr, wname.c_str(), nullptr, MAX_PATH, found, nullptr);
    if (n > 0 && n < MAX_PATH) return narrow(std::wstring(found, n));
    return std::nullopt;
}

std::optional<std::string> program_files_location(const std::string& name) {
    if (name == "msedge") return std::string("Microsoft\\Edge\\Application\\msedge.exe");
    if (name == "chrome") return std::string("Google\\Chrome\\Application\\chrome.exe");
    return std::nullopt;
}

bool desktop_available() { return true; }
bool running_as_root() { return false; }

void set_web_view_background(const std::string& argb) {
    if (const auto value = wide(argb)) SetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", value->c_str());
}

std::unique_ptr<Child> Child::start(const std::string& program, const std::vector<std::string>& args) {
    const auto wprogram = wide(program);
    std::vector<std::wstring> wargs;
    bool valid = wprogram.has_value();
    for (const auto& a : args) {
        auto w = wide(a);
        valid = valid && w.has_value();
        wargs.push_back(w.value_or(std::wstring()));
    }
    if (!valid) throw std::runtime_error("CreateProcessW recusado: texto inválido no comando");
    std::wstring line = command_line::build(std::wstring_view(*wprogram), wargs);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wprogram->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
        throw std::runtime_error("CreateProcessW falhou (" + std::to_string(GetLastError()) + ")");
    }
    CloseHandle(pi.hThread);
    return std::make_unique<Win32Child>(pi.hProcess);
}

}  // namespace velqora::browser
