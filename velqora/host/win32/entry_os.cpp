/*
 * Gives the program's entry code its Windows services: message boxes, console output, the system
 * version and UTF-8 arguments. The functions share no state and can be called separately, but
 * connect_standard_streams has to run before output that should reach the parent's console.
 * Version lookup combines two sources, the version call for the numeric fields and kernel32.dll's
 * own file data for the text. When a system call fails they fall back or return early, and do not
 * throw an error of their own.
 */
#include "velqora/host/entry_os.hpp"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "velqora/host/win32/wide.hpp"

namespace velqora::entry_os {

namespace {

using host::win32::narrow;
using host::win32::wide_text;

// "major.minor.build" of kernel32.dll in the system folder, through version.dll loaded from the
// system folder only.
std::string kernel_file_version() {
    using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, not a length written, so the buffer holds
    // no usable path then.
    if (n == 0 || n >= MAX_PATH) return {};
    const std::wstring kernel = std::wstring(system, n) + L"\\kernel32.dll";
    HMODULE version = LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (version == nullptr) return {};
    std::string out;
    auto size_fn = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(GetProcAddress(version, "GetFileVersionInfoSizeW")));
    auto info_fn = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(GetProcAddress(version, "GetFileVersionInfoW")));
    auto query_fn = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(version, "VerQueryValueW")));
    // The three functions are looked up at run time, and the version is read only when all of them
    // were found.
    if (size_fn && info_fn && query_fn) {
        DWORD ignored = 0;
        const DWORD size = size_fn(kernel.c_str(), &ignored);
        if (size > 0) {
            std::vector<unsigned char> data(size);
            // Points into data once the query succeeds, so it must be read while that buffer
            // lives.
            VS_FIXEDFILEINFO* fixed = nullptr;
            UINT len = 0;
            if (info_fn(kernel.c_str(), 0, size, data.data()) &&
                query_fn(data.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len) && fixed != nullptr &&
                len >= sizeof(VS_FIXEDFILEINFO)) {
                // Each 32-bit field packs two numbers. With MS 0x000A0000 and LS 0x4A610001 this
                // gives 10, 0 and 19041, so "10.0.19041"; the low half of LS is left out.
                out = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                      std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                      std::to_string(HIWORD(fixed->dwProductVersionLS));
            }
        }
    }
    FreeLibrary(version);
    return out;
}
}  // namespace

// Blocks the calling thread until the user closes the box. The fallback flag has no effect here,
// since message boxes exist on this system.
void message_box(BoxKind kind, const std::string& title, const std::string& text, bool fallback_to_stderr) {
    (void)fallback_to_stderr;
    const UINT flags = MB_OK | (kind == BoxKind::error ? MB_ICONERROR : 0u);
    MessageBoxW(nullptr, wide_text(text).c_str(), wide_text(title).c_str(), flags);
}

bool has_message_boxes() { return true; }

void connect_standard_streams() {
    // A console handle from the parent is not kept: only a process attached to that console may
    // write to it, so those streams are opened again on the console once attached.
    const auto handed_over = [](DWORD which) {
        HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
        const DWORD type = GetFileType(h);
        // A console is a character device, so it does not count as handed over; a file or pipe
        // does. With output sent to a file and errors left on the console, only standard error is
        // reopened below.
        return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
    };
    const bool out_kept = handed_over(STD_OUTPUT_HANDLE);
    const bool err_kept = handed_over(STD_ERROR_HANDLE);
    if (out_kept && err_kept) return;
    // A process that already has a console window skips the attach, which would fail for it. With
    // no parent console to join, the streams stay as they were.
    if (GetConsoleWindow() == nullptr && !AttachConsole(ATTACH_PARENT_PROCESS)) return;
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) return;
    // The C runtime's stream too: the log's own copy to standard error writes through it.
    const auto reopen = [console](DWORD which, std::FILE* stream) {
        SetStdHandle(which, console);
        // Failing, the stream stays unconnected as before: nothing to do about it.
        static_cast<void>(std::freopen("CONOUT$", "w", stream));
    };
    if (!out_kept) reopen(STD_OUTPUT_HANDLE, stdout);
    if (!err_kept) reopen(STD_ERROR_HANDLE, stderr);
}

// GetVersionExW may report an older system to a program whose manifest does not declare support
// for the running one. So real_version comes from kernel32.dll's file, and repeats the reported
// numbers only when that file can't be read.
OsVersion os_version() {
    OsVersion v;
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
    if (v.real_version.empty()) {
        v.real_version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    }
    return v;
}

// Ignores argv, which the C runtime converts to the ANSI code page and may lose characters; the
// wide command line is split instead. The program's own name at index 0 is skipped, and a failed
// split gives an empty list.
std::vector<std::string> process_arguments(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wargv == nullptr) return out;
    for (int i = 1; i < count; ++i) out.push_back(narrow(wargv[i]));
    LocalFree(wargv);
    return out;
}

}  // namespace velqora::entry_os
