#include <windows.h>

#include "velqora/platform/default_platform.hpp"
#include "velqora/platform/win32/win32_platform.hpp"

namespace velqora::platform {

namespace win32 {

std::string windows_version_text() {
    const auto version = kernel_version();
    return version ? "Windows " + version_number(*version) : "Windows";
}

std::string Win32Platform::description() const { return windows_version_text() + " (Win32)"; }

}  // namespace win32

std::unique_ptr<Platform> make_default_platform(const Environment& env, const std::string& data_dir) {
    // The real machine needs no folder of its own.
    (void)env;
    (void)data_dir;
    return std::make_unique<win32::Win32Platform>();
}

}  // namespace velqora::platform
