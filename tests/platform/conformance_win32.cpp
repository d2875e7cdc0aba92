// The conformance suite on the real machine (Windows, or Wine).
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include "conformance.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::conformance {

using namespace velqora::platform;
using win32::to_wide;

namespace {

std::wstring wide(const std::string& s) {
    auto w = to_wide(s);
    if (!w) throw std::runtime_error("not valid text: " + s);
    return *w;
}

std::wstring normalized(const std::string& p) {
    std::wstring w = wide(p);
    for (auto& c : w) {
        if (c == L'/') c = L'\\';
    }
    while (w.size() > 3 && w.back() == L'\\') w.pop_back();
    return w;
}

// The layout FSCTL_SET_REPARSE_POINT takes for a mount point (junction).
struct MountPointBuffer {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    // Offsets and lengths are in bytes, and the offsets count from the start of paths, not of the
    // buffer. The lengths leave out the terminating nulls.
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    wchar_t paths[1];
};

// The method and access parts are both 0, so this works out as (9 << 16) | (41 << 2) = 0x900A4.
constexpr DWORD SET_REPARSE_POINT = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 41, METHOD_BUFFERED, FILE_SPECIAL_ACCESS);

// INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
// for a reparse point.
bool is_reparse_entry(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string make_junction(const std::wstring& link, const std::wstring& target) {
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(target.c_str(), MAX_PATH * 4, full, nullptr);
    if (n == 0 || n >= MAX_PATH * 4) return "no full path for the junction's target";
    const std::wstring substitute = L"\\??\\" + std::wstring(full, n);
    const std::wstring print(full, n);
    if (!CreateDirectoryW(link.c_str(), nullptr)) return "junction folder: " + win32::error_text(GetLastError());
    // Backup semantics are needed to open a folder at all, and the reparse flag opens the folder
    // entry itself. Share mode 0 means the folder can't be removed while this handle is open.
    win32::Handle dir(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir) {
        RemoveDirectoryW(link.c_str());
        return "junction open: " + win32::error_text(GetLastError());
    }
    // For the target C:\t the substitute name has 8 characters and the print name 4, so path_bytes
    // is (8 + 1 + 4 + 1) * 2 = 28 and the storage takes 16 + 28 = 44 bytes.
    const std::size_t path_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> storage(offsetof(MountPointBuffer, paths) + path_bytes, 0);
    auto* buffer = reinterpret_cast<MountPointBuffer*>(storage.data());
    buffer->tag = IO_REPARSE_TAG_MOUNT_POINT;
    // Counts what follows the 8-byte header of tag, length and reserved word: the four offset and
    // length fields, 8 bytes, plus the names. With the target C:\t this is 36, and print_offset is
    // (8 + 1) * 2 = 18.
    buffer->data_length = static_cast<WORD>(8 + path_bytes);
    buffer->substitute_offset = 0;
    buffer->substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    buffer->print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));
    buffer->print_length = static_cast<WORD>(print.size() * sizeof(wchar_t));
    std::memcpy(buffer->paths, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer->paths + substitute.size() + 1, print.c_str(), (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(dir.get(), SET_REPARSE_POINT, storage.data(), static_cast<DWORD>(storage.size()),
                                    nullptr, 0, &returned, nullptr);
    // The error is saved before the handle is closed, since closing may overwrite it. The close
    // must come before the folder can be removed below.
    const DWORD error = GetLastError();
    dir.reset();
    // A successful call isn't proof enough, so the attributes are read too. On failure the plain
    // folder is removed, which leaves the name free for make_host_link.
    if (!ok || !is_reparse_entry(link)) {
        RemoveDirectoryW(link.c_str());
        return "junction: " + (ok ? std::string("no reparse point was made") : win32::error_text(error));
    }
    return {};
}

// Wine has neither symbolic links nor junctions of its own, but shows a host link to a folder
// as a reparse point; under Wine such a link is made with the host's own ln.
std::string make_host_link(win32::Win32Platform& machine, const std::wstring& link, const std::wstring& target,
                           std::string& host_link) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return "not running under Wine";
    using UnixNameFn = char*(CDECL*)(LPCWSTR);
    auto unix_name = reinterpret_cast<UnixNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name) return "Wine gives no host file names";
    auto host = [&](const std::wstring& p) {
        char* raw = unix_name(p.c_str());
        std::string out = raw ? raw : "";
        if (raw) HeapFree(GetProcessHeap(), 0, raw);
        return out;
    };
    const std::string l = host(link);
    const std::string t = host(target);
    if (l.empty() || t.empty()) return "no host names for the link";
    SpawnRequest ln;
    ln.executable = "Z:\\bin\\ln";
    // The double dash ends the options, so a name that starts with a dash is still taken as a
    // path. ln expects the target first.
    ln.arguments = {"-s", "--", t, l};
    ln.timeout_seconds = 30;
    const SpawnResult r = machine.processes().run(ln);
    if (!r.started) return "host ln: " + r.error;
    // Set before the check below, so that make_link records the link for removal even if it
    // doesn't show as a reparse point. The exit code of ln isn't looked at; that check decides.
    host_link = l;
    if (!is_reparse_entry(link)) return "the host link is not shown as a reparse point";
    return {};
}

// Runs the suite against the operating system itself. deny_key and allow_key work as a pair on the
// access list of a key, and host_links_ carries the links made through Wine's host from make_link
// to remove_unremovable_links.
class Win32Backend : public Backend {
public:
    std::string name() const override { return "win32"; }
    Platform& platform() override { return platform_; }
    std::string self_executable() override { return platform_.processes().own_executable(); }
    std::string locator() override { return "win32"; }
    std::string child_view(const std::string& path) override { return path; }

    bool same_path(const std::string& a, const std::string& b) override {
        const std::wstring x = normalized(a);
        const std::wstring y = normalized(b);
        // The comparison ignores case and looks at spelling alone, so two links to one file count
        // as different paths.
        return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                    TRUE) == CSTR_EQUAL;
    }

    // Tries a symbolic link first, then for folders a junction, and last a host link under Wine.
    // If none works, the reasons are joined into one text.
    Link make_link(const std::string& link, const std::string& target, bool directory) override {
        const std::wstring l = normalized(link);
        const std::wstring t = normalized(target);
        const DWORD kind = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
        std::string why;
        // Unprivileged creation needs developer mode on Windows 10; older systems reject the flag.
        if (CreateSymbolicLinkW(l.c_str(), t.c_str(), kind | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
            CreateSymbolicLinkW(l.c_str(), t.c_str(), kind)) {
            if (is_reparse_entry(l)) return {};
            why = "CreateSymbolicLinkW reported success but made no link";
        } else {
            why = "CreateSymbolicLinkW: " + win32::error_text(GetLastError());
        }
        // Whatever the failed call left behind is not a link.
        const DWORD a = GetFileAttributesW(l.c_str());
        // This also clears the way for the junction, since CreateDirectoryW fails on a name that
        // exists.
        if (a != INVALID_FILE_ATTRIBUTES) {
            if (a & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(l.c_str());
            } else {
                DeleteFileW(l.c_str());
            }
        }
        if (!directory) return {why};
        const std::string junction = make_junction(l, t);
        if (junction.empty()) return {};
        // Wine deletes a host link's target instead of the link: such a link is not removable.
        std::string host_link;
        const std::string host = make_host_link(platform_, l, t, host_link);
        if (!host_link.empty()) host_links_.push_back(host_link);
        if (host.empty()) return {"", false};
        return {why + "; " + junction + "; " + host};
    }

    std::string deny_key(Hive hive, const std::string& key) override {
        if (hive != Hive::hkcu) return "only keys of HKCU are denied here";
        const std::wstring k = wide(key);
        // Everyone is refused reading while keeping the right to give the key back.
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        PSID everyone = nullptr;
        if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
            return "no Everyone SID";
        }
        // For the 12-byte Everyone SID this gives 8 + 2 * (12 + 12) = 56 bytes, somewhat more than
        // needed, since each ACE structure already counts the first four bytes of its SID.
        const DWORD acl_size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(everyone));
        std::vector<unsigned char> acl_storage(acl_size);
        auto* acl = reinterpret_cast<PACL>(acl_storage.data());
        SECURITY_DESCRIPTOR sd;
        // Entries are weighed in order, so the refusal must come before the full grant. WRITE_DAC
        // isn't among the refused rights, which lets allow_key open the key afterwards. The
        // descriptor only points to the ACL, so acl_storage must live until RegSetKeySecurity has
        // run.
        const bool built =
            InitializeAcl(acl, acl_size, ACL_REVISION) &&
            AddAccessDeniedAce(acl, ACL_REVISION, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY, everyone) &&
            AddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, everyone) &&
            InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
        FreeSid(everyone);
        if (!built) return "security descriptor: " + win32::error_text(GetLastError());
        win32::RegKey handle;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, k.c_str(), 0, WRITE_DAC | KEY_WOW64_64KEY, handle.out());
        if (rc != ERROR_SUCCESS) return "open for WRITE_DAC: " + win32::error_text(static_cast<DWORD>(rc));
        rc = RegSetKeySecurity(handle.get(), DACL_SECURITY_INFORMATION, &sd);
        if (rc != ERROR_SUCCESS) return "RegSetKeySecurity: " + win32::error_text(static_cast<DWORD>(rc));
        win32::RegKey probe;
        // The refusal is tried out rather than assumed: if the key still opens for reading, the
        // change is undone and the reason returned.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, k.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, probe.out()) ==
            ERROR_SUCCESS) {
            allow_key(hive, key);
            return "this machine does not enforce registry key security";
        }
        return {};
    }

    void remove_unremovable_links() override {
        for (const auto& link : host_links_) {
            SpawnRequest rm;
            rm.executable = "Z:\\bin\\rm";
            rm.arguments = {"-f", "--", link};
            rm.timeout_seconds = 30;
            (void)platform_.processes().run(rm);  // best effort: a link left behind only wastes a name
        }
        host_links_.clear();
    }

    void allow_key(Hive hive, const std::string& key) override {
        if (hive != Hive::hkcu) return;
        const std::wstring k = wide(key);
        SECURITY_DESCRIPTOR sd;
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);  // no DACL: open to all, until it is deleted
        win32::RegKey handle;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, k.c_str(), 0, WRITE_DAC | KEY_WOW64_64KEY, handle.out()) == ERROR_SUCCESS) {
            RegSetKeySecurity(handle.get(), DACL_SECURITY_INFORMATION, &sd);
        }
    }

    void set_environment(const std::string& name, const std::optional<std::string>& value) override {
        const std::wstring n = wide(name);
        if (value) {
            SetEnvironmentVariableW(n.c_str(), wide(*value).c_str());
        } else {
            SetEnvironmentVariableW(n.c_str(), nullptr);
        }
    }
    void set_child_environment(const std::string& name, const std::optional<std::string>& value) override {
        set_environment(name, value);
    }

    // The build lays this suite and the fakes out in tests/ below the program's folder.
    BuiltProgram built_program() override {
        // For a suite at C:\b\tests\suite.exe, the fake library is expected in C:\b\tests and the
        // program in C:\b itself.
        const std::string suite = path::parent(platform_.processes().own_executable());
        return {path::join(path::parent(suite), VELQORA_PROGRAM_NAME), path::join(suite, VELQORA_FAKE_NVAPI_NAME)};
    }

    std::uint64_t open_window(const std::string& title, bool visible) override {
        static const wchar_t* const CLASS_NAME = L"VelqoraConformanceWindow";
        // A class name can be registered only once per module while it stays registered, so the
        // static initializer does it on the first call and later calls reuse the result.
        static const ATOM registered = [] {
            WNDCLASSW cls{};
            cls.lpfnWndProc = DefWindowProcW;  // WM_CLOSE destroys the window
            cls.hInstance = GetModuleHandleW(nullptr);
            cls.lpszClassName = CLASS_NAME;
            return RegisterClassW(&cls);
        }();
        if (!registered) throw std::runtime_error("RegisterClassW: " + win32::error_text(GetLastError()));
        HWND window = CreateWindowExW(0, CLASS_NAME, wide(title).c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 200, 120,
                                      nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!window) throw std::runtime_error("CreateWindowExW: " + win32::error_text(GetLastError()));
        if (visible) ShowWindow(window, SW_SHOWNOACTIVATE);
        handle_window_messages();
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(window));
    }

    void minimise_window(std::uint64_t handle) override {
        ShowWindow(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle)), SW_SHOWMINNOACTIVE);
        handle_window_messages();
    }

    // Drains the calling thread's queue without waiting. Posted messages go to the thread that
    // created the window, so this must run on the thread that called open_window.
    void handle_window_messages() override {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

private:
    win32::Win32Platform platform_;
    std::vector<std::string> host_links_;
};

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<Win32Backend>(); }

std::unique_ptr<Platform> open_child_platform(const std::string& locator) {
    (void)locator;
    return std::make_unique<win32::Win32Platform>();
}

}  // namespace velqora::conformance
