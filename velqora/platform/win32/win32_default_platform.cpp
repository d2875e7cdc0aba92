#include <windows.h>

#include "velqora/platform/default_platform.hpp"
#include "velqora/platform/win32/win32_platform.hpp"

namespace velqora::platform {

namespace win32 {

std::string windows_version_text() {
    // GetVersionExW answers what the manifest claims; the kernel's RtlGetVersion tells the truth.
    struct VersionInfo {
        ULONG size;
        ULONG major;
        ULONG minor;
        ULONG build;
        ULONG platform;
        WCHAR service_pack[128];
    };
    using RtlGetVersionFn = LONG(WINAPI*)(VersionInfo*);
    VersionInfo info{};
    info.size = sizeof(info);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (fn && fn(&info) == 0) {
            return "Windows " + std::to_string(info.major) + "." + std::to_string(info.minor) + "." +
                   std::to_string(info.build);
        }
    }
    return "Windows";
}

}  // namespace win32

std::unique_ptr<Platform> make_default_platform(const Environment& env, const std::string& data_dir) {
    // The real machine needs no folder of its own.
    (void)env;
    (void)data_dir;
    return std::make_unique<win32::Win32Platform>();
}

std::string describe(const Platform& platform) {
    (void)platform;
    return win32::windows_version_text() + " (Win32)";
}

}  // namespace velqora::platform
