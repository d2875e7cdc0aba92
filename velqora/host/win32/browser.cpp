#include "velqora/host/browser.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <stdexcept>

#include "velqora/base/command_line.hpp"
#include "velqora/host/win32/wide.hpp"

namespace velqora::browser {

namespace {

using host::win32::narrow;
using host::win32::wide;

constexpr const wchar_t* EDGE_APP_PATH = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr const wchar_t* EDGE_UNDER_PROGRAM_FILES = L"Microsoft\\Edge\\Application\\msedge.exe";

bool ascii_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\...\msedge.exe" naming a plain file: not a folder, and not a link or other reparse point
// that could lead elsewhere. No step is empty, ".", "..", or ends in a dot or blank (which Windows
// would drop), and no colon past the drive's (a file's other streams).
bool edge_file(const std::wstring& path) {
    if (path.size() < 4 || !ascii_letter(path[0]) || path[1] != L':' || path[2] != L'\\') return false;
    if (path.find_first_of(L"/:", 2) != std::wstring::npos) return false;
    std::size_t start = 3;
    std::wstring step;
    for (;;) {
        const std::size_t end = path.find(L'\\', start);
        step = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (step.empty() || step.back() == L'.' || step.back() == L' ') return false;
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    if (CompareStringOrdinal(step.c_str(), -1, L"msedge.exe", -1, TRUE) != CSTR_EQUAL) return false;
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The default value of Edge's App Paths key in one view of HKLM (a key only administrators may
// change), without the quotes an installer may put around it. Only REG_SZ: an expandable value
// would take its folders from environment variables.
std::optional<std::wstring> registered_edge(REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EDGE_APP_PATH, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring value(1024, L'\0');
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    const LSTATUS status =
        RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    return value;
}

std::optional<std::wstring> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    std::optional<std::wstring> out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr && *path != L'\0') out = path;
    CoTaskMemFree(path);
    return out;
}

// The visible top-level windows of one process, minimised.
struct MinimiseOf {
    DWORD pid = 0;
    bool any = false;
};

BOOL CALLBACK minimise_window(HWND window, LPARAM param) {
    auto* of = reinterpret_cast<MinimiseOf*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == of->pid && IsWindowVisible(window) && GetWindow(window, GW_OWNER) == nullptr) {
        ShowWindow(window, SW_MINIMIZE);
        of->any = true;
    }
    return TRUE;
}

class Win32Child final : public Child {
public:
    Win32Child(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
    ~Win32Child() override { CloseHandle(process_); }
    void wait() override { WaitForSingleObject(process_, INFINITE); }
    void release() override {}
    void stop() override { TerminateProcess(process_, 0); }
    void kill() override { TerminateProcess(process_, 0); }
    bool minimise() override {
        // Only while the process runs: an ended one's id may name another process by now.
        if (WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return false;
        MinimiseOf of{pid_, false};
        EnumWindows(minimise_window, reinterpret_cast<LPARAM>(&of));
        return of.any;
    }

private:
    HANDLE process_;
    DWORD pid_;
};

}  // namespace

const char* default_opener() { return "explorer"; }

// Nothing is looked up by name on Windows (system_browser_only).
std::optional<std::string> find_on_path(const std::string&) { return std::nullopt; }

bool system_browser_only() { return true; }

std::optional<std::string> system_browser() {
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        if (auto registered = registered_edge(view)) {
            if (edge_file(*registered)) return narrow(*registered);
        }
    }
    for (const KNOWNFOLDERID* folder : {&FOLDERID_ProgramFilesX86, &FOLDERID_ProgramFiles}) {
        if (auto base = known_folder(*folder)) {
            const std::wstring candidate = *base + L"\\" + EDGE_UNDER_PROGRAM_FILES;
            if (edge_file(candidate)) return narrow(candidate);
        }
    }
    return std::nullopt;
}

bool desktop_available() { return true; }
bool can_minimise() { return true; }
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
    return std::make_unique<Win32Child>(pi.hProcess, pi.dwProcessId);
}

}  // namespace velqora::browser
