/*
 * Answers the entry's first questions to the host: it shows a message, reads the system version
 * and collects the arguments. Each function picks its Windows or other branch at compile time. On
 * Windows text crosses between UTF-8 and UTF-16 through wide and narrow, and os_version sets the
 * version told to the process beside the one read from kernel32.dll. Elsewhere a message can go to
 * standard error and the version numbers stay zero.
 */
#include "velqora/host/entry_os.hpp"

#include "velqora/host/host_io.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace velqora::entry_os {

namespace {

#ifdef _WIN32
// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted; a failed measurement gives an empty string.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* w) {
    if (w == nullptr || *w == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // With length -1 the count includes the terminator: "ab" gives n = 3 and a string of 2, whose
    // own closing null takes the third byte.
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// "major.minor.build" of kernel32.dll in the system folder, through version.dll loaded from the
// system folder only.
std::string kernel_file_version() {
    using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // On success n is the length without the terminator; a value of MAX_PATH or more is the size
    // needed, and the buffer holds no path.
    if (n == 0 || n >= MAX_PATH) return {};
    const std::wstring kernel = std::wstring(system, n) + L"\\kernel32.dll";
    HMODULE version = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (version == nullptr) return {};
    std::string out;
    auto size_fn = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(GetProcAddress(version, "GetFileVersionInfoSizeW")));
    auto info_fn = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(GetProcAddress(version, "GetFileVersionInfoW")));
    auto query_fn = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(version, "VerQueryValueW")));
    if (size_fn && info_fn && query_fn) {
        DWORD ignored = 0;
        const DWORD size = size_fn(kernel.c_str(), &ignored);
        if (size > 0) {
            // VerQueryValueW returns a pointer into this block, so it must outlive the reading of
            // fixed.
            std::vector<unsigned char> data(size);
            VS_FIXEDFILEINFO* fixed = nullptr;
            UINT len = 0;
            if (info_fn(kernel.c_str(), 0, size, data.data()) &&
                query_fn(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len) && fixed != nullptr &&
                len >= sizeof(VS_FIXEDFILEINFO)) {
                // Each 32-bit field packs two 16-bit numbers: MS 0x000A0000 with 19045 in the high
                // half of LS gives "10.0.19045".
                out = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                      std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                      std::to_string(HIWORD(fixed->dwProductVersionLS));
            }
        }
    }
    FreeLibrary(version);
    return out;
}
#endif

}  // namespace

void message_box(BoxKind kind, const std::string& title, const std::string& text, bool fallback_to_stderr) {
#ifdef _WIN32
    (void)fallback_to_stderr;
    const UINT flags = MB_OK | (kind == BoxKind::error ? MB_ICONERROR : 0u);
    MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), flags);
#else
    (void)kind;
    if (fallback_to_stderr && host_io::has_stderr()) host_io::write_stderr(title + ": " + text + "\n");
#endif
}

OsVersion os_version() {
    OsVersion v;
#ifdef _WIN32
    v.windows = true;
    v.platform_name = "win32";
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (GetVersionExW(&info)) {
        v.major = info.dwMajorVersion;
        v.minor = info.dwMinorVersion;
        v.build = info.dwBuildNumber;
    }
    v.real_version = kernel_file_version();
    // When the library's version cannot be read, the reported numbers stand in, so real_version is
    // still filled on Windows.
    if (v.real_version.empty()) {
        v.real_version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    }
#elif defined(__linux__)
    v.platform_name = "linux";
#elif defined(__APPLE__)
    v.platform_name = "darwin";
#else
    v.platform_name = "unknown";
#endif
    return v;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &count);
    // A command line that cannot be split gives an empty list, the same as no arguments.
    if (wargv == nullptr) return out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
#else
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

}  // namespace velqora::entry_os
