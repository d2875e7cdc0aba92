#include <windows.h>

#include "velqora/platform/default_platform.hpp"
#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

std::optional<std::string> Win32Environment::get(const std::string& name) const {
    auto wide = to_wide(name);
    if (!wide || wide->empty() || wide->find(L'=') != std::wstring::npos) return std::nullopt;
    std::wstring value(256, L'\0');
    // The value can change between the size query and the read: retry a few times.
    for (int attempt = 0; attempt < 8; ++attempt) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            // Zero is both "empty" and "absent"; only the last error tells them apart.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return to_utf8(value);
        }
        value.assign(static_cast<std::size_t>(n) + 1, L'\0');
    }
    return std::nullopt;
}

}  // namespace velqora::platform::win32

namespace velqora::platform {

std::unique_ptr<Environment> make_process_environment() { return std::make_unique<win32::Win32Environment>(); }

}  // namespace velqora::platform
